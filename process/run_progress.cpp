/*
 * Turns the run's notices (table count, expected rows, table starts and ends, rows read) into a
 * share of kWhole that Share weighs and holds.
 */
#include "process/run_progress.h"

#include <algorithm>

namespace salvage {

void RunProgress::TablesListed(std::int64_t count) { tableCount_ = std::max<std::int64_t>(count, 0); }

void RunProgress::RowsExpected(const std::string& table, std::int64_t rows) {
  // A negative figure drops any earlier one, so the table weighs as unknown again.
  if (rows < 0)
    expected_.erase(table);
  else
    expected_[table] = rows;
}

void RunProgress::TableStarted(const std::string& table) {
  inProgress_.Started(table);
  rowsInTable_ = 0;
}

void RunProgress::TableHandled(const std::string& table) {
  inProgress_.Handled(table);
  handled_.insert(table);
  rowsInTable_ = 0;
}

void RunProgress::RowsInTable(std::int64_t rows) { rowsInTable_ = std::max<std::int64_t>(rows, 0); }

int RunProgress::Share() {
  // Before the table count is known, the last share stands.
  if (tableCount_ <= 0) return held_;
  const auto handled = static_cast<std::int64_t>(handled_.size());
  if (handled >= tableCount_) return held_ = kWhole;
  // Weights in rows, each table one more than its rows: a table of none still counts, as tables do.
  long double known = 0;
  for (const auto& [table, rows] : expected_) known += static_cast<long double>(rows);
  const auto knownTables = static_cast<std::int64_t>(expected_.size());
  // An unknown table weighs the mean known figure plus one, or one when none is known, so the
  // share then counts tables.
  const long double unknownWeight = knownTables > 0 ? known / knownTables + 1 : 1;
  auto weight = [&](const std::string& table) {
    const auto it = expected_.find(table);
    return it == expected_.end() ? unknownWeight : static_cast<long double>(it->second) + 1;
  };
  // Example: A expects 100 rows and B is unknown, so each weighs 101 and the total is 202; with 50
  // of A's rows read, the share is 50 / 202 * 1000 = 247.
  const long double total =
      known + static_cast<long double>(knownTables) +
      static_cast<long double>(std::max<std::int64_t>(tableCount_ - knownTables, 0)) * unknownWeight;
  long double done = 0;
  for (const auto& table : handled_) done += weight(table);
  if (!inProgress_.empty()) {
    if (const auto it = expected_.find(inProgress_.Current()); it != expected_.end())
      done += static_cast<long double>(std::min(rowsInTable_, it->second));
  }
  const int share = total > 0 ? static_cast<int>(std::min<long double>(done / total, 1) * kWhole) : 0;
  // Kept below the whole until every table is handled, and never lowered.
  held_ = std::max(held_, std::min(share, kWhole - 1));
  return held_;
}

}  // namespace salvage
