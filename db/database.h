#pragma once
// The component layer over the client library: a database connection, its transactions, queries and a
// table that receives rows. Every client handle is owned by exactly one object here; destructors never throw.
// Lifetimes: a Transaction must not outlive its Database, a Query or Table must not outlive its Database and
// Transaction. Every statement is prepared, executed and fetched in its database's own SQL dialect (see
// Database::SqlDialect), unless a query is told otherwise.

#include "db/value.h"

#include <ibase.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace db {

class Transaction;
class Dataset;

class Database {
 public:
  // Loads the client library (throws its not-found Error) so a missing library surfaces at creation.
  explicit Database(std::string componentName = "Database");
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& name() const { return name_; }

  // The path exactly as given, not trimmed. Only while disconnected.
  void SetDatabaseName(std::string path);
  const std::string& DatabaseName() const { return path_; }
  // The attach parameters sent: user_name and password, the no-linger option (the file is let go at the detach,
  // whatever LINGER the database has set), and the options below that are set.
  void SetCredentials(std::string userName, std::string password);
  // Attach with the no-garbage-collect option and no background collector for the file, so reading a damaged
  // file does not make the engine rewrite it.
  void SetNoGarbageCollect(bool on) { noGarbageCollect_ = on; }
  // Attach without firing the database's own triggers (on connect, on transaction start and the like). A
  // user the engine does not let do that attaches with them instead.
  void SetNoDatabaseTriggers(bool on) { noDatabaseTriggers_ = on; }
  // Attach setting the database's forced writes on or off (it stays so after the detach); unset: unchanged.
  void SetForcedWrites(std::optional<bool> on) { forcedWrites_ = on; }

  void Connect();
  // No-op when not connected. Otherwise closes every dataset bound to this connection, ends each open
  // transaction with a commit (rolled back, silently, if the commit fails), then detaches. Never throws.
  void Disconnect() noexcept;
  // Drops the attachment without committing anything (the engine rolls back what was open); for an
  // attachment the engine has given up on. Never throws.
  void Abandon() noexcept;
  bool Connected() const { return handle_ != 0; }

  // Names of the user tables (not views, not system tables), trailing blanks removed, ascending as the server
  // sorts them. Runs on a private transaction of this connection, which it commits.
  std::vector<std::string> TableNames();
  // The external tables (their rows live in a file outside the database), each with its file's name as the
  // database holds it; trailing blanks removed. Runs like TableNames.
  std::vector<std::pair<std::string, std::string>> ExternalTables();

  // Creates a new dialect-1 database file (for tests, the benchmark and the demo).
  static void Create(const std::string& path, const std::string& userName, const std::string& password,
                     int pageSize = 4096);

  isc_db_handle* handle() { return &handle_; }
  // Throws "Cannot perform operation -- DB is not open" when not connected.
  void CheckConnected() const;
  // The database's own SQL dialect, asked for after attaching (0 before the first attachment).
  int DatabaseDialect() const { return databaseDialect_; }
  // The dialect its statements are written in: 3 for a dialect-3 database, 1 otherwise. Names go into a
  // statement through SqlName (db/sql_name.h) with this dialect.
  int SqlDialect() const { return databaseDialect_ >= 3 ? 3 : 1; }
  // Whether the database writes every page through to the disk as it is written (its header's setting).
  bool ForcedWrites();

 private:
  friend class Transaction;
  friend class Dataset;
  std::string name_;
  std::string path_;
  std::string userName_;
  std::string password_;
  bool noGarbageCollect_ = false;
  bool noDatabaseTriggers_ = false;
  std::optional<bool> forcedWrites_;
  isc_db_handle handle_ = 0;
  int databaseDialect_ = 0;
  std::vector<Transaction*> transactions_;
  std::vector<Dataset*> datasets_;
};

class Transaction {
 public:
  Transaction(Database& database, std::string componentName);
  ~Transaction();  // rolls back silently if still active
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  const std::string& name() const { return name_; }
  Database& database() { return database_; }

  void StartTransaction();  // default transaction parameters
  // Closes every dataset bound to this transaction, then commits. "Transaction is not active" when inactive.
  void Commit();
  void CommitRetaining();
  void Rollback();
  bool InTransaction() const { return handle_ != 0; }

  isc_tr_handle* handle() { return &handle_; }

 private:
  friend class Database;
  friend class Dataset;
  // Ends the transaction without raising: commit, and roll back if that fails.
  void EndQuietly() noexcept;
  // Called when a dataset that started this transaction closes: commits when nothing else on it is open.
  void DatasetClosed(Dataset* starter) noexcept(false);
  bool AnyOpenExcept(const Dataset* dataset) const;
  void CloseDatasets() noexcept;

  Database& database_;
  std::string name_;
  isc_tr_handle handle_ = 0;
  std::vector<Dataset*> datasets_;
};

// A prepared statement with its descriptors; owned by a Query or Table.
class Statement;

// What queries and the table share: binding to a connection and transaction, open/close, and the rule that
// opening on an inactive transaction starts it and closing the dataset that started it commits it.
class Dataset {
 public:
  Dataset(Database& database, Transaction& transaction, std::string componentName);
  virtual ~Dataset();
  Dataset(const Dataset&) = delete;
  Dataset& operator=(const Dataset&) = delete;

  const std::string& name() const { return name_; }
  Database& Connection() { return database_; }
  bool Active() const { return active_; }
  // Never throws for a dataset that is not open.
  void Close();

 protected:
  // Starts the transaction if needed, remembering that this dataset started it.
  void BeginOpen();
  // After a failed open: ends the transaction this dataset started, if nothing else on it is open.
  void AbortOpen() noexcept;
  // Closes without ending the transaction (used by the transaction's own Commit and Rollback).
  void CloseSilently() noexcept;
  virtual void DoClose() noexcept = 0;
  // Drops prepared statements before the attachment goes away.
  virtual void Unprepare() noexcept {}
  // For a statement that returns no rows: starts the transaction if needed (true when it did so), and
  // afterwards ends what it started when nothing else is open (commit; quietly after a failure).
  bool StartForStatement();
  void FinishStatement(bool started, bool succeeded);
  void RequireOpen() const;    // "Cannot perform this operation on a closed dataset"
  void RequireClosed() const;  // "Cannot perform this operation on an open dataset"
  Database& database_;
  Transaction& transaction_;
  std::string name_;
  bool active_ = false;
  bool startedTransaction_ = false;

 private:
  friend class Transaction;
  friend class Database;
};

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
  void SetReadAhead(bool on);
  void AllowReadAheadTo(std::uint64_t row);
  void ReadAheadBlobs(std::vector<std::size_t> columns);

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

// Name rules for text pasted into SQL (dialect 1 cannot quote identifiers): upper-case letters, digits, '_'
// and '$', starting with a letter. Returns false for anything else.
bool IsPlainIdentifier(std::string_view name);
// Throws Error "'<name>' is not a plain identifier and cannot be used in a statement" otherwise.
void RequirePlainIdentifier(std::string_view name);
// Whole-name comparison without regard to letter case (8-bit text), as the server matches names.
bool SameName(std::string_view a, std::string_view b);

}  // namespace db
