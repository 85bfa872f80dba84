#pragma once
// Tables of the destination that have no unique key and already hold rows when a run starts. A run that
// was interrupted part-way (a second Ctrl-C, a kill, a crash, the machine going down) leaves the rows it
// copied. A table with a primary or unique key refuses them when the next run copies them again; a table
// without one would take every one of them a second time, without a word. Such a table is skipped, and the
// loss logged, unless the user chooses to copy it again (the command's --copy-keyless-again, the window's
// question at the confirmation).

#include "db/database.h"

#include <string>
#include <vector>

namespace salvage {

// The destination's tables without an active unique index (a primary key or unique constraint has one) that
// hold at least one row, less those the exclusion list names (read when a file exists at exclusionFile).
// A table whose name the destination's dialect cannot write is left out: the run refuses it anyway.
// Throws the engine's error when the destination cannot be read.
std::vector<std::string> FilledKeylessTables(db::Database& destination, const std::string& exclusionFile);

// The front ends' warning before a run, naming the tables; empty for none.
std::string FilledKeylessWarning(const std::vector<std::string>& tables);
// The log line of such a table when it is skipped (an error) and when its rows are copied again (a note).
std::string FilledKeylessSkipped(const std::string& table);
std::string FilledKeylessCopiedAgain(const std::string& table);

}  // namespace salvage
