#pragma once
// What the salvage run needs to copy a table's rows from the source file's pages: the destination's column
// types (the record layout when the file's own formats are gone), and which relation of the file holds the
// table.

#include "db/transaction.h"
#include "pages/page_reader.h"
#include "pages/record_format.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace salvage::pages {

struct EngineRow;

// The table's columns as the database's system tables describe them, by field id. Empty when it has none.
std::vector<ColumnType> ReadColumnTypes(db::Database& database, db::Transaction& transaction,
                                        const std::string& tableName);

// The file's RDB$FORMATS, read once: per (relation, format number) the parsed layout.
struct FileFormats {
  std::map<std::pair<std::uint16_t, std::uint16_t>, RecordFormat> formats;
  std::uint64_t unreadable = 0;  // entries that could not be read or parsed
  static FileFormats Read(const PageReader& reader);
  bool HasRelation(std::uint16_t relation) const;
  // The relation's format of the highest number; nullptr when the file has none for it.
  const RecordFormat* Newest(std::uint16_t relation) const;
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
  std::uint8_t format = 0;  // the record's format number
  DecodedRow row;
  std::vector<std::uint32_t> otherPages;  // its fragments', back versions' and BLOBs' pages
};

// The relation's records decoded for the columns; records that fail the checks go to onLoss with the reason.
ReadCounts ReadTableRows(const PageReader& reader, std::uint16_t relation, const std::vector<ColumnType>& columns,
                         const TableLayouts& layouts, const std::function<bool(PageRow&)>& onRow,
                         const std::function<void(const RecordLoss&)>& onLoss);

// The source file read from its pages for a whole run: opened and walked once, on first use.
class PageSource {
 public:
  explicit PageSource(std::string path) : path_(std::move(path)) {}

  // The reader, or nullptr when the file cannot be read this way (why() says so).
  const PageReader* Reader();
  const std::string& why() const { return why_; }
  const FileFormats& Formats();
  // The reader's lines for the log (a damaged header page, an untrusted inventory), once.
  std::vector<std::string> TakeNotes() {
    if (notesTaken_ || !reader_) return {};
    notesTaken_ = true;
    return reader_->Notes();
  }

  // A generator's current value read from the file's pages; nullopt when it cannot be read.
  std::optional<std::int64_t> GeneratorValue(const std::string& name);

  // The relation that holds a table of these columns, when the engine cannot say: the one relation whose
  // newest format in the file is the columns' layout, or (the file's formats gone) whose records decode with
  // it. A match is only taken when it is unique both ways: no other relation of the file and no other table
  // of the destination (otherTables, the destination's other tables' columns) has the layout. nullopt with
  // the reason when none or several do.
  std::optional<std::uint16_t> FindRelation(const std::vector<ColumnType>& columns,
                                            const std::vector<std::vector<ColumnType>>& otherTables, std::string& why);

  struct TableResult {
    std::uint64_t rows = 0;     // rows handed to insert
    std::uint64_t losses = 0;   // records that could not be read or failed the checks
    bool read = false;          // the table's pages were read (not only counted)
    std::string refused;        // why the relation was not read at all: its layout is not proven
    std::uint64_t held = 0;     // the relation's records on the pages (those the engine delivered too)
  };
  // Reads the relation's rows whose record numbers are not in alreadyRead (ascending), when the engine
  // refused the table or the file holds more rows than the engine delivered. Nothing is read unless the
  // layout is proven first (salvage/page_proof.h) against the rows the engine delivered (engineRows) and
  // the checks every record must pass.
  TableResult ReadMissingRows(std::uint16_t relation, const std::vector<ColumnType>& columns,
                              const std::vector<std::uint64_t>& alreadyRead, const std::vector<EngineRow>& engineRows,
                              bool engineRefused, const std::function<void(const PageRow&)>& insert,
                              const std::function<void(const RecordLoss&)>& onLoss);

 private:
  std::string path_;
  std::unique_ptr<PageReader> reader_;
  std::optional<FileFormats> formats_;
  std::optional<std::map<std::string, std::int64_t>> generators_;
  bool tried_ = false;
  bool notesTaken_ = false;
  std::string why_;
};

}  // namespace salvage::pages
