#include "salvage/destination_settings.h"

#include "db/database.h"

#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <stdexcept>
#include <utility>

namespace salvage {

namespace {

// Table triggers of the user's own, active; not those the engine made for CHECK constraints.
const char* const kActiveUserTriggersSQL =
    "select T.RDB$TRIGGER_NAME from RDB$TRIGGERS T "
    "where coalesce(T.RDB$SYSTEM_FLAG, 0) = 0 and coalesce(T.RDB$TRIGGER_INACTIVE, 0) = 0 "
    "and T.RDB$RELATION_NAME is not null "
    "and not exists (select 1 from RDB$CHECK_CONSTRAINTS C where C.RDB$TRIGGER_NAME = T.RDB$TRIGGER_NAME) "
    "order by T.RDB$TRIGGER_NAME";

// Active indices that refuse no row: not behind a constraint, not unique (a duplicate copied while it was
// inactive would make its rebuild fail), not on an expression (one that fails for a row refuses that row).
const char* const kPlainIndicesSQL =
    "select I.RDB$INDEX_NAME from RDB$INDICES I "
    "where coalesce(I.RDB$SYSTEM_FLAG, 0) = 0 and coalesce(I.RDB$INDEX_INACTIVE, 0) = 0 "
    "and coalesce(I.RDB$UNIQUE_FLAG, 0) = 0 and I.RDB$FOREIGN_KEY is null and I.RDB$EXPRESSION_BLR is null "
    "and not exists (select 1 from RDB$RELATION_CONSTRAINTS C where C.RDB$INDEX_NAME = I.RDB$INDEX_NAME) "
    "order by I.RDB$INDEX_NAME";

std::string TrimmedName(std::string name) {
  name.erase(name.find_last_not_of(' ') + 1);
  return name;
}

void Configure(db::Database& database, const std::string& path, const Credentials& credentials) {
  database.SetDatabaseName(path);
  database.SetCredentials(credentials.userName, credentials.password);
  // An ON CONNECT trigger of the destination is none of the salvage's business.
  database.SetNoDatabaseTriggers(true);
}

// The names the query returns, in one transaction of its own. Names that cannot be written into a
// statement (the statements run in dialect 1, which cannot quote a name) are left out: left as they are.
std::vector<std::string> Names(db::Database& database, const char* sql) {
  db::Transaction transaction(database, "ToDatabase.Settings");
  db::Query query(database, transaction, "ToDatabase.Settings");
  query.SetSQL(sql);
  std::vector<std::string> names;
  for (query.Open(); !query.Eof(); query.Next()) {
    std::string name = TrimmedName(query.Field(0).AsText());
    if (db::IsPlainIdentifier(name)) names.push_back(std::move(name));
  }
  query.Close();
  if (transaction.InTransaction()) transaction.Commit();
  return names;
}

// Runs one statement and commits it (an index's rebuild, a trigger's switch, happen at the commit). Throws
// the engine's error; the transaction is then rolled back.
void RunCommitted(db::Database& database, const std::string& sql) {
  db::Transaction transaction(database, "ToDatabase.Settings");
  db::Query query(database, transaction, "ToDatabase.Settings");
  transaction.StartTransaction();
  query.SetSQL(sql);
  query.ExecSQL();
  transaction.Commit();
}

// Writes what the system still holds of the file to the disk. False when the file cannot be opened here
// (a name the engine resolves itself): the engine has then written its pages through, as forced writes do.
bool FlushFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool flushed = ::fsync(fd) == 0;
  ::close(fd);
  return flushed;
}

}  // namespace

DestinationSettings::DestinationSettings(std::string path, Credentials credentials, Options options)
    : path_(std::move(path)), credentials_(std::move(credentials)), options_(options) {}

DestinationSettings::~DestinationSettings() { RestoreLogging(nullptr); }

void DestinationSettings::SwitchOff(report::Reporter& reporter) {
  std::vector<std::string> triggers, indices;
  bool forcedWrites = false;
  try {
    db::Database destination("ToDatabase.Settings");
    Configure(destination, path_, credentials_);
    destination.Connect();
    forcedWrites = destination.ForcedWrites();
    triggers = Names(destination, kActiveUserTriggersSQL);
    if (options_.deactivateIndices) indices = Names(destination, kPlainIndicesSQL);
    for (const auto& trigger : triggers) {
      try {
        RunCommitted(destination, "ALTER TRIGGER " + trigger + " INACTIVE");
        triggers_.push_back(trigger);
      } catch (const std::exception& e) {
        reporter.LogError("Unable to switch off trigger " + trigger + " of the destination database for the copy; " +
                          "it may change the rows it copies: " + e.what());
      }
    }
    for (const auto& index : indices) {
      try {
        RunCommitted(destination, "ALTER INDEX " + index + " INACTIVE");
        indices_.push_back(index);
      } catch (const std::exception&) {
        // The index is kept up row by row, as without this switch: slower, nothing lost.
      }
    }
    destination.Disconnect();
  } catch (const std::exception&) {
    // The run attaches the destination itself and reports why it cannot.
    return;
  }
  if (!forcedWrites || options_.keepForcedWrites) return;
  try {
    db::Database destination("ToDatabase.Settings");
    Configure(destination, path_, credentials_);
    destination.SetForcedWrites(false);
    destination.Connect();
    forcedWritesOff_ = !destination.ForcedWrites();
    destination.Disconnect();
  } catch (const std::exception&) {
    // Not allowed to this user, say: the copy runs with forced writes, slower and as safe.
  }
}

void DestinationSettings::Restore(report::Reporter& reporter) noexcept { RestoreLogging(&reporter); }

void DestinationSettings::RestoreLogging(report::Reporter* reporter) noexcept {
  if (!forcedWritesOff_ && triggers_.empty() && indices_.empty()) return;
  auto log = [&](const std::string& message) {
    if (reporter == nullptr) return;
    try {
      reporter->LogError(message);
    } catch (const std::exception&) {
    }
  };
  try {
    db::Database destination("ToDatabase.Settings");
    Configure(destination, path_, credentials_);
    std::string connectError;
    try {
      if (forcedWritesOff_) destination.SetForcedWrites(true);
      destination.Connect();
    } catch (const std::exception& e) {
      connectError = e.what();
    }
    if (!destination.Connected() && forcedWritesOff_) {
      // Perhaps only the switch is refused: the triggers and indices may still be put back.
      destination.SetForcedWrites(std::nullopt);
      try {
        destination.Connect();
      } catch (const std::exception&) {
      }
    }
    bool forcedWritesBack = false;
    if (forcedWritesOff_) {
      try {
        forcedWritesBack = destination.Connected() && destination.ForcedWrites();
      } catch (const std::exception& e) {
        if (connectError.empty()) connectError = e.what();
      }
      if (!forcedWritesBack)
        log("Unable to switch forced writes of the destination database back on" +
            (connectError.empty() ? std::string() : " (" + connectError + ")") +
            "; to do it, run: gfix -write sync \"" + path_ + "\"");
    }
    for (const auto& index : indices_) {
      const std::string sql = "ALTER INDEX " + index + " ACTIVE";
      try {
        if (!destination.Connected()) throw std::runtime_error(connectError);
        RunCommitted(destination, sql);
      } catch (const std::exception& e) {
        log("Unable to rebuild index " + index + " of the destination database (" + e.what() +
            "); to do it, run: " + sql);
      }
    }
    for (const auto& trigger : triggers_) {
      const std::string sql = "ALTER TRIGGER " + trigger + " ACTIVE";
      try {
        if (!destination.Connected()) throw std::runtime_error(connectError);
        RunCommitted(destination, sql);
      } catch (const std::exception& e) {
        log("Unable to switch trigger " + trigger + " of the destination database back on (" + e.what() +
            "); to do it, run: " + sql);
      }
    }
    destination.Disconnect();
    // Pages written while forced writes were off may still be only in the system's cache.
    if (forcedWritesOff_) FlushFile(path_);
  } catch (const std::exception& e) {
    log(std::string("Unable to put back the settings of the destination database: ") + e.what());
  }
  forcedWritesOff_ = false;
  triggers_.clear();
  indices_.clear();
}

}  // namespace salvage
