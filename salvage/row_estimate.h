#pragma once
// How many rows each table of the source holds, estimated before the copy, so that the progress bar can
// follow rows instead of tables. The figure is the sum of the line counts of the table's data pages: the
// database is asked for its page size and, in RDB$PAGES, for each table's pointer pages; the file itself
// (opened privately, read-only, beside the engine's attachment) gives only the pointer pages and the headers
// of the data pages they list. It is an estimate: a line may hold a deleted record, an older version or a
// BLOB rather than a row. It never fails the run: whatever cannot be read makes the figure unknown.

#include "db/database.h"
#include "salvage/record_keys.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace salvage {

// The lines of the relation's data pages that its pointer pages list. A data page whose header is damaged
// counts as many lines as the relation's other data pages hold on average. nullopt when the file cannot be
// read, the page size is not one, the relation has no pointer page, or one of them is damaged.
std::optional<std::int64_t> LinesOnDataPages(const std::string& databaseFile, std::uint32_t pageSize,
                                             std::uint16_t relation, const std::vector<PointerPageRef>& pointerPages);

using RowEstimates = std::vector<std::pair<std::string, std::optional<std::int64_t>>>;

// Each of the tables, in their order, with the rows its data pages hold (LinesOnDataPages), 0 for a table
// the source does not have; nullopt where that is unknown. The source must be connected (every figure is unknown otherwise); its system tables are read on
// a transaction of the estimate's own. Never throws.
RowEstimates EstimateRows(db::Database& source, const std::vector<std::string>& tables);

}  // namespace salvage
