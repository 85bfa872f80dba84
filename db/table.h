#pragma once
// The destination table that receives rows, one INSERT per posted row or one per group of rows.

#include "db/dataset.h"
#include "db/value.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace db {

// The destination table: one field per column, a pending row, and one INSERT per posted row.
class Table : public Dataset {
 public:
  Table(Database& database, Transaction& transaction, std::string componentName);
  ~Table() override;

  void SetTableName(std::string tableName);  // only while closed
  const std::string& TableName() const { return tableName_; }

  // One field per column in column order, named as the server reports it. An ARRAY column's field takes an
  // array of its element type and bounds; COMPUTED BY columns get a field that accepts a value and is never
  // written.
  void Open();
  void Insert();  // a new pending row, every field NULL
  std::size_t FieldCount() const;
  const std::string& FieldName(std::size_t index) const;
  // Applies the value rules of the destination column (db/conversion.h): text by characters in the column's
  // character set, exact scaled numbers, fractional values rounded into integer columns, numbers and dates
  // written into text columns as text; "%g is not a valid value for field '%s'. The allowed range is %g to
  // %g" and "Invalid value for field '%s'" otherwise. An empty text stays an empty text.
  void SetFieldValue(std::size_t index, const Value& value);
  void ClearField(std::size_t index);
  // The pending row's value of a field as written (NULL when none was).
  const Value& PendingValue(std::size_t index) const;
  // Checks NOT NULL columns ("Field '%s' must have a value", nothing sent), then executes one INSERT. A
  // failed Post leaves the row pending; the transaction is not rolled back.
  void Post();
  void Cancel();  // drops the pending row
  bool Editing() const { return editing_; }

  // Batches: rows that go in together, with one statement (an EXECUTE BLOCK of one INSERT per row).
  // Stage takes the pending row as Post would, but holds it; PostStaged then inserts held rows in the order
  // staged. Stage returns false and holds nothing when the row would fail Post's own NULL check, or when this
  // table's rows cannot go in batches (an ARRAY column, a row too wide for one statement, a statement the
  // database would not prepare): the row stays pending for Post.
  bool Stage();
  std::size_t StagedRows() const { return stagedCount_; }
  // The bytes of the staged rows' texts and BLOBs.
  std::size_t StagedBytes() const { return stagedBytes_; }
  // The most rows one statement of this table takes (0: no batches); known once the table is open.
  std::size_t MostRowsPerBatch();
  // Inserts the staged rows [first, first + count) with one statement: every row or none. Throws the
  // database's error when one of them is refused (none went in); the transaction is not rolled back.
  void PostStaged(std::size_t first, std::size_t count);
  // Makes staged row index the pending row again, its values as they were staged, for a Post of its own (after
  // its group was refused); the staged row is not to be posted again.
  void Unstage(std::size_t index);
  void DropStaged();

 protected:
  void DoClose() noexcept override;

 private:
  struct Column;
  struct Prepared;
  struct StagedRow {
    std::vector<Value> values;
    std::vector<char> written;
  };
  void ReadColumns();
  // The INSERT of one row (prepared on first use), and what a batch statement needs to know of it.
  Prepared& PreparedInsert();
  const Value& WrittenValue(const std::vector<Value>& values, const std::vector<char>& written,
                            std::size_t index) const;
  // The first NOT NULL column the pending row leaves without a value, or none.
  const Column* MissingValue() const;
  void Unprepare() noexcept override;
  std::string tableName_;
  std::string columnsOf_;  // the table whose columns columns_ holds
  std::vector<Column> columns_;
  // The pending row: row_[i] counts only when written_[i] is set (the values keep their buffers between rows).
  std::vector<Value> row_;
  std::vector<char> written_;
  bool editing_ = false;
  // The INSERT is prepared once per table name and kept across the close and re-open of a hard commit.
  std::unique_ptr<Prepared> prepared_;
  std::vector<StagedRow> staged_;  // the first stagedCount_ are held; the rest keep their buffers
  std::size_t stagedCount_ = 0;
  std::size_t stagedBytes_ = 0;
};

}  // namespace db
