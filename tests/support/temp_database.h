#pragma once
// A fresh embedded database for one test: created from a few lines of DDL in a temporary folder of its own,
// removed with that folder when the fixture goes. Shared by the test executables of every layer.

#include "db/database.h"
#include "db/error.h"
#include "db/table.h"
#include "db/transaction.h"
#include "db/value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace testsupport {

inline constexpr const char* kUser = "SYSDBA";
inline constexpr const char* kPassword = "masterkey";

using Row = std::vector<db::Value>;

// A folder of its own under the temporary folder ($TMPDIR or /tmp), made with a unique name and removed with
// everything in it when the object goes: tests that run side by side never meet each other's files.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string PathOf(const std::string& fileName) const { return path_ + "/" + fileName; }

 private:
  std::string path_;
};

class TempDatabase {
 public:
  // Creates <temporary folder>/<fileName> as a dialect-1 database (or dialect 3) and runs each DDL statement
  // in that dialect, committing after each. pageSize 0: 4096 bytes for dialect 1, the engine's default for
  // dialect 3.
  explicit TempDatabase(const std::vector<std::string>& ddl = {}, std::string fileName = "test.fdb", int dialect = 1,
                        int pageSize = 0);
  // Creates <temporary folder>/<fileName> of the given dialect by calling build with its path (a database made
  // by an outside tool, such as a script run through isql or a restore).
  TempDatabase(const std::function<void(const std::string& path)>& build, std::string fileName, int dialect);
  ~TempDatabase();
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;

  const std::string& path() const { return path_; }
  const std::string& folder() const { return folder_; }
  int dialect() const { return dialect_; }
  // Another file in the same folder, for a second database or a file that is not one.
  std::string PathOf(const std::string& fileName) const { return folder_ + "/" + fileName; }

  // Runs statements on a connection of its own, each committed; dialect 1 unless the database is dialect 3.
  void Execute(const std::vector<std::string>& statements) const;
  // Every row of a SELECT, read on a connection of its own (BLOBs read whole).
  std::vector<Row> Rows(const std::string& select) const;
  std::int64_t Count(const std::string& table) const;
  // Gives the ARRAY column of the rows that `where` selects (an SQL condition, names quoted as the database
  // needs) an array whose elements are the given texts, converted to the column's element type (numbers as
  // decimal text); elements beyond the list are zero or blank.
  void FillArray(const std::string& table, const std::string& column, const std::string& where,
                 const std::vector<std::string>& elements) const;

  // A connection to this database with the test credentials, not yet connected.
  void Configure(db::Database& database) const;

 private:
  std::string folder_;
  std::string path_;
  int dialect_;
};

// The component names the program gives each side of a run, so that a test's error messages read as a run's.
struct ComponentNames {
  std::string database;
  std::string transaction;
};
inline const ComponentNames kSourceSide{"FromDatabase", "FromTransaction"};
inline const ComponentNames kDestinationSide{"ToDatabase", "dbtMain"};

// A connection to a test database, connected at once with the test credentials, and one transaction on it (not
// yet started). prepare, when given, sets attach options before the connect (forced writes, no triggers).
// OpenTable adds the program's table component on them. Members go in reverse order: the table, the
// transaction (rolled back if still active), then the attachment.
class Connection {
 public:
  explicit Connection(const TempDatabase& temp, const ComponentNames& names = kDestinationSide,
                      const std::function<void(db::Database&)>& prepare = {});
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  db::Database database;
  db::Transaction transaction;

  // The table component "tblToTable" on this connection, its table name set to tableName and opened (left
  // closed when tableName is empty). Called again, it closes the table and opens the one named.
  db::Table& OpenTable(const std::string& tableName = "");

 private:
  std::optional<db::Table> table_;
};

// Attach options for a Connection's prepare.
inline void WithoutForcedWrites(db::Database& database) { database.SetForcedWrites(false); }
inline void WithoutDatabaseTriggers(db::Database& database) { database.SetNoDatabaseTriggers(true); }

// Runs f, which must throw db::Error, and returns that error (a test failure when nothing is thrown).
template <typename F>
db::Error Thrown(F&& f) {
  try {
    f();
  } catch (const db::Error& error) {
    return error;
  }
  ADD_FAILURE() << "no error was thrown";
  return db::Error("");
}

// A value of a date with time, for short test tables.
db::Value DateValue(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
// Readable form of a value in failure messages: kind and content.
std::string Describe(const db::Value& value);
// A row as one comparable line of its values described; BLOBs whole.
std::string FlatRow(const Row& row);
// Every row of a table as such a line, by the whole number in its first column.
std::map<std::int64_t, std::string> RowsById(const TempDatabase& database, const std::string& table);

}  // namespace testsupport

namespace db {
// Lets the test framework print values in failure messages.
inline void PrintTo(const Value& value, std::ostream* out) { *out << testsupport::Describe(value); }
}  // namespace db
