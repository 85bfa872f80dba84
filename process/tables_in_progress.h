#pragma once
// The tables whose own work has begun and is not over yet, innermost last: a table's masters are copied
// inside its work, so their work begins after it and ends before it.

#include <string>
#include <vector>

namespace salvage {

class TablesInProgress {
 public:
  void Started(const std::string& table) { tables_.push_back(table); }
  // The table's work is over, and with it that of every table started after it: a master whose preparation
  // failed inside its detail's work is never handled itself. A table not in progress changes nothing.
  void Handled(const std::string& table);
  bool empty() const { return tables_.empty(); }
  // The table whose work runs now (the innermost); only when not empty.
  const std::string& Current() const { return tables_.back(); }
  const std::vector<std::string>& tables() const { return tables_; }

 private:
  std::vector<std::string> tables_;
};

}  // namespace salvage
