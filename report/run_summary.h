#pragma once
// The run's summary per table: what the source gave, what reached the destination and what was lost, built
// from the figures the run sends at each table's end, for the command's standard error and the window's
// "Details..." table.

#include "report/reporter.h"

#include <string>
#include <vector>

namespace report {

// "1,234,567".
std::string GroupedNumber(std::int64_t n);

class RunSummary {
 public:
  // A table's figures; a table met again (copied by a later worker) adds to its entry.
  void Add(const TableFigures& figures);
  // Rows of a table taken out of the destination after its copy (Reporter::RowsRemoved): moved from its copied
  // rows to its refused ones.
  void Removed(const TableFigures& removed);

  const std::vector<TableFigures>& tables() const { return tables_; }
  TableFigures Totals() const;

  // The column titles of the table and one row of cells per table (numbers grouped in thousands).
  static std::vector<std::string> ColumnTitles();
  static std::vector<std::string> Cells(const TableFigures& figures);
  // What is to be said of one table beyond its numbers: why its read stopped short and the most frequent
  // refusal ("" when nothing is).
  static std::string Note(const TableFigures& figures);
  // For a table whose read failed and whose rows were all read in the end (readInFull), how: "all 5,000 rows
  // recovered from the file's pages".
  static std::string AllRecovered(const TableFigures& figures);

  // What a stopped run did not do, for the Finished page, the command's summary and the log (as a note):
  // "The salvage was stopped: 3 tables were not copied and the generators were not set".
  std::string StoppedLine() const;

  // The summary as text lines: a table of figures with a totals row, then the notes of the tables that lost
  // something.
  std::vector<std::string> Lines() const;

 private:
  std::vector<TableFigures> tables_;
};

}  // namespace report
