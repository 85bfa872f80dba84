#pragma once
// How many rows each table of the source holds, estimated before the copy, so that the progress bar can
// follow rows instead of tables. The database is asked for its page size and, in RDB$PAGES, for each table's
// pointer pages; the file itself (opened privately, read-only, beside the engine's attachment) gives those
// pointer pages and the data pages they list, one read each, whose lines are counted by their record headers:
// a row's primary version counts, a deleted row, an older version, a fragment or a BLOB does not. It is an
// estimate (a row whose writer never committed counts too, and a damaged file holds what it holds), and it
// never fails the run: whatever cannot be read makes the figure unknown.

#include "db/database.h"
#include "pages/record_keys.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace salvage {

// The rows on the relation's data pages that its pointer pages list (RecordPage::rows). A data page whose
// header is damaged counts as many rows as the relation's other data pages hold on average. nullopt when the
// file cannot be read, the page size is not one, the relation has no pointer page, or one of them is damaged.
// zeroed, when given, receives the relation's data pages whose line index ends in zeroed entries
// (RecordPage::zeroedLines).
std::optional<std::int64_t> RowsOnDataPages(const std::string& databaseFile, std::uint32_t pageSize,
                                            std::uint16_t relation, const std::vector<PointerPageRef>& pointerPages,
                                            std::vector<RecordPage>* zeroed = nullptr);

struct RowEstimate {
  std::string table;
  std::optional<std::int64_t> rows;
  // Data pages of the table whose line index ends in zeroed entries.
  std::vector<RecordPage> zeroedLineIndex;
};
using RowEstimates = std::vector<RowEstimate>;

// Each of the tables, in their order, with the rows its data pages hold (RowsOnDataPages), 0 for a table
// the source does not have; nullopt where that is unknown. The source must be connected (every figure is unknown otherwise); its system tables are read on
// a transaction of the estimate's own. Never throws.
RowEstimates EstimateRows(db::Database& source, const std::vector<std::string>& tables);

}  // namespace salvage
