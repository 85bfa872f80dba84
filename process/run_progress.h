#pragma once
// How far the run has come, as a share of its work, for the window's progress bar and the command's status
// line. Each table of the work list weighs the rows it is expected to hold (Reporter::RowsExpected, an
// estimate), and its share grows with the rows read from it; a table whose figure is unknown weighs as much
// as the tables with one do on average and counts only once handled (by tables); with no figure known at all
// the share counts tables. Since the figures are estimates, the share is held: it never goes back, stays
// below the whole until every table of the work list is handled, and is the whole then.

#include "process/tables_in_progress.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace salvage {

class RunProgress {
 public:
  static constexpr int kWhole = 1000;

  void TablesListed(std::int64_t count);
  // rows < 0: unknown.
  void RowsExpected(const std::string& table, std::int64_t rows);
  void TableStarted(const std::string& table);
  void TableHandled(const std::string& table);
  // The rows read so far from the table in progress (copied and refused).
  void RowsInTable(std::int64_t rows);

  // 0 to kWhole.
  int Share();
  // Whole percent, rounded down.
  int Percent() { return Share() * 100 / kWhole; }
  bool Listed() const { return tableCount_ > 0; }
  // A table's own work runs now (not between tables).
  bool InTable() const { return !inProgress_.empty(); }

 private:
  std::int64_t tableCount_ = 0;
  std::map<std::string, std::int64_t> expected_;  // the known figures
  std::set<std::string> handled_;
  TablesInProgress inProgress_;
  std::int64_t rowsInTable_ = 0;
  int held_ = 0;
};

}  // namespace salvage
