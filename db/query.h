#pragma once
// A statement that reads rows (or changes them) on a connection and transaction.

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

class Query : public Dataset {
 public:
  // forwardOnly: rows are fetched one at a time on demand; otherwise Open fetches every row at once.
  Query(Database& database, Transaction& transaction, std::string componentName, bool forwardOnly = true);
  ~Query() override;

  // Setting the text closes the query and drops its prepared statement.
  void SetSQL(std::string sql);
  // The dialect the text is written in; 0 (the default) means the database's own (Database::SqlDialect).
  // Dialect 3 on a dialect-1 database gives 64-bit generator values. Drops the prepared statement.
  void SetSQLDialect(int dialect);
  const std::string& SQL() const { return sql_; }
  // A named parameter written :Name in the text, matched without regard to case. Text goes with exactly the
  // value's length. In EXECUTE BLOCK and in trigger or procedure DDL, :Name is a PSQL variable, not a parameter.
  void SetParam(std::string_view paramName, Value value);

  void Open();  // executes and fetches the first row
  bool Eof() const { return eof_; }
  void Next();  // fetches exactly one more row
  void ExecSQL();  // executes a statement that returns no rows

  // Read-ahead, for forward-only queries, set while closed: from the second row on, a thread of the query's
  // own fetches the rows ahead of the caller, so that the database reads them while the caller works on the
  // rows it has. Rows, the end of the data and a failed fetch reach the caller in order, as without it. The
  // thread fetches no row past the one AllowReadAheadTo names (counted from 1 in the order of the rows), and
  // with each row it reads the BLOBs and ARRAYs of the columns ReadAheadBlobs names, in that order (one that
  // cannot be read fails when its value is asked for, as without read-ahead); the caller reads no others.
  // A caller that finds no row ready twice in a row waits for a run of rows (up to 128, or 2 ms), so that a
  // database slower than the caller does not cost the two threads a wake-up for every row.
  void SetReadAhead(bool on);
  void AllowReadAheadTo(std::uint64_t row);
  void ReadAheadBlobs(std::vector<std::size_t> columns);
  // Whether the read-ahead thread now holds all it may (at its row limit, or its BLOB bytes) and waits to be
  // let on: a test waits for this, not for a time, before it checks that the thread went no further.
  bool ReadAheadWaiting() const;

  // Column names in column order, upper case as the server reports them (their alias where one is given).
  std::vector<std::string> FieldNames() const;
  std::size_t FieldCount() const;
  // Index of a column by name, without regard to case; -1 when absent.
  int FieldIndex(std::string_view fieldName) const;
  // The current row's value; a BLOB or ARRAY is read whole on first access (a damaged BLOB fails here).
  const Value& Field(std::size_t index);
  // "<name>: Field '<fieldName>' not found" when absent.
  const Value& FieldByName(std::string_view fieldName);

 protected:
  void DoClose() noexcept override;

 private:
  // One fetched row; a BLOB column holds its id until its value is first asked for.
  struct Row {
    std::vector<Value> values;
    std::vector<ISC_QUAD> blobIds;
    std::vector<ReadResult> pending;  // Blob: not read yet; Damaged: cannot be read
    std::vector<std::exception_ptr> blobErrors;  // read ahead: why a column's BLOB or ARRAY could not be read
  };
  void Prepare();
  void BindParams();
  bool FetchInto(Row& row);
  Row& CurrentRow();
  struct ReadAhead;
  void StartReadAhead();
  void StopReadAhead() noexcept;
  // The next row into rows_[0] from the read-ahead thread (started by the first call); false at the end;
  // rethrows a failed fetch.
  bool TakeReadAhead();
  // Reads the BLOB or ARRAY of a row's column.
  void ReadPendingValue(Row& row, std::size_t index);
  void Unprepare() noexcept override;
  std::string sql_;
  int dialect_ = 0;
  bool forwardOnly_;
  bool eof_ = true;
  std::unique_ptr<Statement> statement_;
  std::vector<std::string> paramNames_;   // in statement order, upper case
  std::vector<std::string> columnNames_;  // as the server reports them, kept while prepared
  std::vector<std::pair<std::string, Value>> params_;
  std::vector<Row> rows_;  // the current row; every row in buffered mode
  std::vector<std::optional<ArrayData>> arrayShapes_;  // per ARRAY column, once looked up
  std::size_t rowPos_ = 0;
  bool readAheadWanted_ = false;
  std::uint64_t readAheadLimit_ = 0;
  std::vector<std::size_t> readAheadBlobs_;
  std::unique_ptr<ReadAhead> readAhead_;  // while open with read-ahead
};

}  // namespace db
