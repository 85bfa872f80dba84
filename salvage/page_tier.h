#pragma once
// What the salvage run needs to copy a table's rows from the source file's pages: the destination's column
// types (the record layout when the file's own formats are gone), and which relation of the file holds the
// table.

#include "db/database.h"
#include "salvage/page_reader.h"
#include "salvage/record_format.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace salvage::pages {

// The table's columns as the database's system tables describe them, by field id. Empty when it has none.
std::vector<ColumnType> ReadColumnTypes(db::Database& database, db::Transaction& transaction,
                                        const std::string& tableName);

// The file's RDB$FORMATS, read once: per (relation, format number) the parsed layout.
struct FileFormats {
  std::map<std::pair<std::uint16_t, std::uint16_t>, RecordFormat> formats;
  std::uint64_t unreadable = 0;  // entries that could not be read or parsed
  static FileFormats Read(const PageReader& reader);
  bool HasRelation(std::uint16_t relation) const;
};

// The layouts a table's records are decoded with: the file's own for each record's format number; the
// destination's columns' for every record when the file has none for the relation (its RDB$FORMATS is
// gone), or for a format number the file lacks when the destination's layout is the file's newest one.
class TableLayouts {
 public:
  TableLayouts(const FileFormats& file, std::uint16_t relation, const std::vector<ColumnType>& columns);
  // nullptr: no layout is known for records of this format.
  const RecordFormat* For(std::uint8_t formatNumber) const;
  bool FromFile() const { return !own_.empty(); }

 private:
  std::map<std::uint8_t, RecordFormat> own_;
  RecordFormat destination_;
  bool destinationFits_ = false;
};

struct PageRow {
  RecordLocation at;
  DecodedRow row;
  bool assumed = false;  // the newest version, its writer's fate unknown
  std::vector<std::uint32_t> otherPages;  // its fragments' and back versions' pages
};

// The relation's records decoded for the columns; records that fail the checks go to onLoss with the reason.
ReadCounts ReadTableRows(const PageReader& reader, std::uint16_t relation, const std::vector<ColumnType>& columns,
                         const TableLayouts& layouts, const std::function<bool(PageRow&)>& onRow,
                         const std::function<void(const RecordLoss&)>& onLoss);

}  // namespace salvage::pages
