/*
 * Makes and removes the temporary folders and databases of tests, and reads and writes them
 * through the db layer. A TempDatabase owns a folder from MakeFolder and creates its file there.
 * It removes the whole folder in its destructor, and also when a constructor throws, since no
 * destructor runs for an object that was never built. Each helper (Execute, Rows, FillArray) opens
 * a Connection of its own and disconnects before it returns. Dialect-3 creation and statements go
 * straight through the client library's execute-immediate with that dialect.
 */
#include "tests/support/temp_database.h"

#include "db/client.h"
#include "db/error.h"
#include "db/query.h"
#include "db/sql_name.h"
#include "db/statement.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace testsupport {
namespace {

// An empty TMPDIR counts as unset. mkdtemp replaces the XXXXXX in place with a unique suffix and
// creates the folder, readable by its owner only.
std::string MakeFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/data-salvage-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
  return pattern;
}

// Runs one statement in the given dialect directly through the client library, for DDL that dialect 1
// cannot express (a dialect-3 database's BIGINT, TIME and DATE columns).
void ExecuteInDialect(db::Database& database, db::Transaction& transaction, const std::string& sql, int dialect) {
  ISC_STATUS_ARRAY status{};
  // Passing the dialect here makes the engine parse the statement in that dialect, whatever
  // dialect the attachment itself uses.
  db::Client().dsql_execute_immediate(status, database.handle(), transaction.handle(), 0, sql.c_str(),
                                      static_cast<unsigned short>(dialect), nullptr);
  db::Check(status);
}

}  // namespace

TempFolder::TempFolder() : path_(MakeFolder()) {}

// Removal errors are ignored, so the destructor never throws, and a folder that is already gone is
// no problem.
TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

TempDatabase::TempDatabase(const std::vector<std::string>& ddl, std::string fileName, int dialect, int pageSize)
    : folder_(MakeFolder()), path_(folder_ + "/" + fileName), dialect_(dialect) {
  try {
    if (dialect == 1) {
      // A page size of 0 becomes 4096 for dialect 1. For dialect 3 the PAGE_SIZE clause is left
      // out, so the engine's default applies.
      db::Database::Create(path_, kUser, kPassword, pageSize == 0 ? 4096 : pageSize);
    } else {
      // Both handles start at zero because CREATE DATABASE through execute-immediate attaches the
      // new database into handle. That attachment is why the detach below is needed. For example,
      // dialect 3 with page size 8192 gives CREATE DATABASE '<folder>/test.fdb' USER … PASSWORD …
      // PAGE_SIZE 8192.
      isc_db_handle handle = 0;
      isc_tr_handle transaction = 0;
      ISC_STATUS_ARRAY status{};
      const std::string sql = "CREATE DATABASE '" + path_ + "' USER '" + kUser + "' PASSWORD '" + kPassword + "'" +
                              (pageSize == 0 ? std::string() : " PAGE_SIZE " + std::to_string(pageSize));
      db::Client().dsql_execute_immediate(status, &handle, &transaction, 0, sql.c_str(),
                                          static_cast<unsigned short>(dialect), nullptr);
      db::Check(status);
      db::Client().detach_database(status, &handle);
      db::Check(status);
    }
    Execute(ddl);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    throw;
  }
}

TempDatabase::TempDatabase(const std::function<void(const std::string& path)>& build, std::string fileName,
                           int dialect)
    : folder_(MakeFolder()), path_(folder_ + "/" + fileName), dialect_(dialect) {
  try {
    // build is expected to create the database at path_. Anything it throws removes the folder, as
    // above.
    build(path_);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    throw;
  }
}

TempDatabase::~TempDatabase() {
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

void TempDatabase::Configure(db::Database& database) const {
  database.SetDatabaseName(path_);
  database.SetCredentials(kUser, kPassword);
}

// Members are initialised in declaration order, so the database exists before the transaction that
// is built on it.
Connection::Connection(const TempDatabase& temp, const ComponentNames& names,
                       const std::function<void(db::Database&)>& prepare)
    : database(names.database), transaction(database, names.transaction) {
  temp.Configure(database);
  // prepare runs before Connect because attach options only affect the next attachment.
  if (prepare) prepare(database);
  database.Connect();
}

db::Table& Connection::OpenTable(const std::string& tableName) {
  // The table component is made only on the first call and kept for later ones.
  if (!table_) table_.emplace(database, transaction, "tblToTable");
  // Closing first lets a later call switch to another table. With an empty name the table stays
  // closed.
  table_->Close();
  if (!tableName.empty()) {
    table_->SetTableName(tableName);
    table_->Open();
  }
  return *table_;
}

void TempDatabase::Execute(const std::vector<std::string>& statements) const {
  // With no statements no connection is opened, so a plain TempDatabase() never attaches a second
  // time.
  if (statements.empty()) return;
  Connection connection(*this);
  db::Database& database = connection.database;
  db::Transaction& transaction = connection.transaction;
  db::Query query(database, transaction, "TempQuery");
  for (const std::string& sql : statements) {
    if (dialect_ == 1) {
      query.SetSQL(sql);
      query.ExecSQL();  // starts and commits its own transaction
    } else {
      // Each statement gets its own transaction and commit, so objects created by one statement
      // already exist for the next.
      transaction.StartTransaction();
      ExecuteInDialect(database, transaction, sql, dialect_);
      transaction.Commit();
    }
  }
  database.Disconnect();
}

std::vector<Row> TempDatabase::Rows(const std::string& select) const {
  Connection connection(*this);
  db::Query query(connection.database, connection.transaction, "TempQuery");
  query.SetSQL(select);
  std::vector<Row> rows;
  for (query.Open(); !query.Eof(); query.Next()) {
    Row row;
    for (std::size_t i = 0; i < query.FieldCount(); ++i) row.push_back(query.Field(i));
    rows.push_back(std::move(row));
  }
  query.Close();
  connection.database.Disconnect();
  return rows;
}

std::int64_t TempDatabase::Count(const std::string& table) const {
  // count(*) returns one row with one column. at throws if nothing comes back.
  return Rows("select count(*) from " + table).at(0).at(0).AsInteger();
}

void TempDatabase::FillArray(const std::string& table, const std::string& column, const std::string& where,
                             const std::vector<std::string>& elements) const {
  Connection connection(*this);
  db::Database& database = connection.database;
  db::Transaction& transaction = connection.transaction;
  transaction.StartTransaction();
  // The column's array descriptor gives the element count and the slot size. For example,
  // ARRAY[1:5] of INTEGER gives 5 slots of 4 bytes, so a buffer of 20 bytes.
  db::ArrayData array = db::LookupArray(database.handle(), transaction.handle(), table, column);
  const std::size_t count = array.ElementCount();
  const std::size_t slot = array.ElementBytes();
  // The buffer is zeroed first, so slots past the given texts hold zero bytes. Texts beyond the
  // element count are ignored by the loop.
  array.bytes.assign(count * slot, '\0');
  for (std::size_t i = 0; i < elements.size() && i < count; ++i) {
    char* element = array.bytes.data() + i * slot;
    const std::string& text = elements[i];
    switch (array.dtype) {
      case blr_short: {
        // stoll throws on text that is not a number. The cast narrows the value to the element's
        // width.
        const auto v = static_cast<std::int16_t>(std::stoll(text));
        std::memcpy(element, &v, sizeof v);
        break;
      }
      case blr_long: {
        const auto v = static_cast<std::int32_t>(std::stoll(text));
        std::memcpy(element, &v, sizeof v);
        break;
      }
      case blr_int64: {
        const auto v = static_cast<std::int64_t>(std::stoll(text));
        std::memcpy(element, &v, sizeof v);
        break;
      }
      case blr_double: {
        const double v = std::stod(text);
        std::memcpy(element, &v, sizeof v);
        break;
      }
      case blr_text:
        // CHAR elements are padded with blanks and cut at the column length: "ab" in CHAR(4)
        // becomes "ab  ".
        std::memset(element, ' ', array.length);
        std::memcpy(element, text.data(), std::min<std::size_t>(text.size(), array.length));
        break;
      case blr_varying:
      case blr_varying2:
        // The characters, ended by a zero byte, in a slot two bytes longer than the column.
        std::memcpy(element, text.data(), std::min<std::size_t>(text.size(), array.length));
        break;
      default:
        throw std::runtime_error("FillArray: element type " + std::to_string(array.dtype) + " is not supported");
    }
  }
  // The array is written first to get its id. The update then binds that id into the column of
  // every row that where matches, with the names quoted for the database's dialect.
  const ISC_QUAD id = db::WriteArray(database.handle(), transaction.handle(), table, column, array);
  db::Statement update(database.handle(), transaction.handle(),
                       "update " + db::SqlName(table, database.SqlDialect()) + " set " +
                           db::SqlName(column, database.SqlDialect()) + " = ? where " + where,
                       database.SqlDialect());
  update.BindArray(0, id);
  update.Execute(transaction.handle());
  // Commit makes the array and the update visible to the test's later connections.
  transaction.Commit();
  database.Disconnect();
}

db::Value DateValue(int year, int month, int day, int hour, int minute, int second) {
  return db::Value::Date(db::MakeDateTime(year, month, day, hour, minute, second));
}

std::string FlatRow(const Row& row) {
  std::string line;
  for (const db::Value& v : row) line += Describe(v) + "|";
  return line;
}

std::map<std::int64_t, std::string> RowsById(const TempDatabase& database, const std::string& table) {
  std::map<std::int64_t, std::string> rows;
  // A later row with the same first value replaces an earlier one in the map.
  for (const auto& row : database.Rows("select * from " + table)) rows[row.at(0).AsInteger()] = FlatRow(row);
  return rows;
}

std::string Describe(const db::Value& value) {
  using Kind = db::Value::Kind;
  switch (value.kind()) {
    case Kind::Null:
      return "NULL";
    case Kind::Integer:
      return "Integer " + value.ToText();
    case Kind::Double:
      return "Double " + value.ToText();
    case Kind::Fixed:
      return "Fixed " + value.ToText();
    case Kind::DateTime:
      return "DateTime " + value.ToText();
    case Kind::Time:
      return "Time " + value.ToText();
    case Kind::Text:
      return "Text '" + value.AsText() + "'";
    case Kind::Blob:
      return std::string(value.AsBlob().isText ? "Memo" : "Blob") + " of " + std::to_string(value.AsBlob().bytes.size()) +
             " bytes '" + value.AsBlob().bytes + "'";
    case Kind::Array: {
      const db::ArrayData& array = value.AsArray();
      std::string text = "Array of type " + std::to_string(array.dtype) + " [";
      // Each dimension shows as lower:upper, and each byte as two hex digits. For example, bounds
      // 1 to 3 and bytes 1, 0 give "[1:3 ] bytes 01 00".
      for (const auto& [lower, upper] : array.bounds) text += std::to_string(lower) + ":" + std::to_string(upper) + " ";
      text += "] bytes";
      static const char kHex[] = "0123456789abcdef";
      for (unsigned char c : array.bytes) text += std::string(" ") + kHex[c >> 4] + kHex[c & 15];
      return text;
    }
  }
  // Reached only for a kind that the switch does not list.
  return "?";
}

}  // namespace testsupport
