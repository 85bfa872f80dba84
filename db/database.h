#pragma once
// The component layer over the client library: a database connection (here), its transactions
// (db/transaction.h), queries (db/query.h) and a table that receives rows (db/table.h), which share
// db/dataset.h. Every client handle is owned by exactly one object; destructors never throw.
// Lifetimes: a Transaction must not outlive its Database, a Query or Table must not outlive its Database and
// Transaction. Every statement is prepared, executed and fetched in its database's own SQL dialect (see
// Database::SqlDialect), unless a query is told otherwise.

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

}  // namespace db
