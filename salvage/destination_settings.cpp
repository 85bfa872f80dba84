#include "salvage/destination_settings.h"

#include "db/query.h"
#include "db/sql_name.h"
#include "salvage/log_cap.h"
#include "salvage/refused_row.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iterator>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace salvage {

namespace {

// Table triggers of the user's own, active, with their types; not those the engine made for CHECK
// constraints.
const char* const kActiveUserTriggersSQL =
    "select T.RDB$TRIGGER_NAME, cast(coalesce(T.RDB$TRIGGER_TYPE, 0) as varchar(20)) from RDB$TRIGGERS T "
    "where coalesce(T.RDB$SYSTEM_FLAG, 0) = 0 and coalesce(T.RDB$TRIGGER_INACTIVE, 0) = 0 "
    "and T.RDB$RELATION_NAME is not null "
    "and not exists (select 1 from RDB$CHECK_CONSTRAINTS C where C.RDB$TRIGGER_NAME = T.RDB$TRIGGER_NAME) "
    "order by T.RDB$TRIGGER_NAME";

// Active indices that refuse no row, with their tables: not behind a constraint, not unique (a duplicate
// copied while it was inactive would make its rebuild fail), not on an expression (one that fails for a
// row refuses that row). The engine checks at their creation that every key of the column fits.
const char* const kPlainIndicesSQL =
    "select I.RDB$INDEX_NAME, I.RDB$RELATION_NAME, cast(I.RDB$INDEX_ID as varchar(5)) from RDB$INDICES I "
    "where coalesce(I.RDB$SYSTEM_FLAG, 0) = 0 and coalesce(I.RDB$INDEX_INACTIVE, 0) = 0 "
    "and coalesce(I.RDB$UNIQUE_FLAG, 0) = 0 and I.RDB$FOREIGN_KEY is null and I.RDB$EXPRESSION_BLR is null "
    "and not exists (select 1 from RDB$RELATION_CONSTRAINTS C where C.RDB$INDEX_NAME = I.RDB$INDEX_NAME) "
    "order by I.RDB$INDEX_NAME";

void Configure(db::Database& database, const std::string& path, const Credentials& credentials) {
  database.SetDatabaseName(path);
  database.SetCredentials(credentials.userName, credentials.password);
  // An ON CONNECT trigger of the destination is none of the salvage's business.
  database.SetNoDatabaseTriggers(true);
}

// The rows of names the query returns, in one transaction of its own.
std::vector<std::vector<std::string>> NameRows(db::Database& database, const std::string& sql) {
  db::Transaction transaction(database, "ToDatabase.Settings");
  db::Query query(database, transaction, "ToDatabase.Settings");
  query.SetSQL(sql);
  std::vector<std::vector<std::string>> rows;
  for (query.Open(); !query.Eof(); query.Next()) {
    std::vector<std::string>& row = rows.emplace_back();
    for (std::size_t i = 0; i < query.FieldCount(); ++i) row.push_back(db::NameFromEngine(query.Field(i).AsText()));
  }
  query.Close();
  if (transaction.InTransaction()) transaction.Commit();
  return rows;
}

// The user's tables that can hold keys and indices: not views, external or temporary tables.
const char* const kTablesSQL =
    "select RDB$RELATION_NAME from RDB$RELATIONS where coalesce(RDB$SYSTEM_FLAG, 0) = 0 and RDB$VIEW_BLR is null "
    "and RDB$EXTERNAL_FILE is null and coalesce(RDB$RELATION_TYPE, 0) = 0 order by RDB$RELATION_NAME";

// The tables that hold no row yet. Their keys and plain indices are built at the end from the copied rows,
// one sort each, where keeping them up inserts every key into the tree as it comes; a table that already
// holds rows keeps its keys and indices, whose rebuild would read all of those again.
std::set<std::string> EmptyTables(db::Database& database, int dialect) {
  std::set<std::string> empty;
  for (const auto& row : NameRows(database, kTablesSQL)) {
    try {
      if (NameRows(database, "select first 1 'row' from " + db::SqlName(row.at(0), dialect)).empty())
        empty.insert(row.at(0));
    } catch (const std::exception&) {
      // A table dialect 1 cannot name, say: its keys and indices stay as they are.
    }
  }
  return empty;
}

// The plain indices of the given tables, with their places: an index switched off loses its number, and gets
// the lowest one free in its table when it is switched on.
std::vector<DestinationKey> PlainIndicesOf(db::Database& database, const std::set<std::string>& tables) {
  std::vector<DestinationKey> indices;
  for (const auto& row : NameRows(database, kPlainIndicesSQL))
    if (tables.count(row.at(1)))
      indices.push_back({.kind = DestinationKey::Kind::PlainIndex, .table = row.at(1), .index = row.at(0),
                         .indexId = row.at(2).empty() ? 0 : std::stoi(row.at(2))});
  return indices;
}

bool Listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// How a key is named in the log: "primary key ORDERS_PK of table ORDERS".
std::string KeyName(const DestinationKey& key) {
  using Kind = DestinationKey::Kind;
  const char* kind = key.kind == Kind::Primary ? "primary key " : key.kind == Kind::Unique ? "unique key "
                     : key.kind == Kind::Foreign ? "foreign key " : "unique index ";
  return kind + (key.constraint.empty() ? key.index : key.constraint) + " of table " + key.table;
}

// The rows taken out of the destination as the keys came back, logged and listed as refused rows are: per
// table, under the log's cap on repeated reasons.
class RemovedRows {
 public:
  void Report(report::Reporter& reporter, const KeyRepair& repair) {
    auto table = std::find_if(tables_.begin(), tables_.end(), [&](const Table& t) { return t.name == repair.table; });
    if (table == tables_.end()) {
      tables_.push_back({repair.table});
      table = std::prev(tables_.end());
    }
    ++table->rows;
    ReportRefusedRow(reporter, table->cap, repair.table, repair.key, repair.message, repair.code);
  }

  // The closing lines of the reasons logged in part and, for rows of this run's copy, each table's figures
  // corrected.
  void Finish(report::Reporter& reporter, bool copiedByThisRun) {
    for (const Table& table : tables_) {
      for (const auto& closing : table.cap.ClosingLines()) reporter.LogErrors(closing.line, closing.count);
      if (!copiedByThisRun) continue;
      report::TableFigures removed;
      removed.table = table.name;
      removed.refused = table.rows;
      removed.topReason = table.cap.MostFrequent(removed.topReasonCount);
      reporter.RowsRemoved(removed);
    }
    tables_.clear();
  }

 private:
  struct Table {
    std::string name;
    std::int64_t rows = 0;
    LogCap cap{};
  };
  std::vector<Table> tables_;  // in the order first met
};

// Writes what the system still holds of the file to the disk. False when the file cannot be opened here
// (a name the engine resolves itself): the engine has then written its pages through, as forced writes do.
bool FlushFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool flushed = ::fsync(fd) == 0;
  ::close(fd);
  return flushed;
}

// The commands PendingRestoreCommands returns. Every text ever published is kept, so a reader holding an
// older one never reads freed memory (a run publishes a handful).
std::atomic<const char*> pendingCommands{""};

void Publish(std::string text) {
  static std::mutex mutex;
  static std::vector<std::unique_ptr<std::string>> published;
  std::lock_guard lock(mutex);
  published.push_back(std::make_unique<std::string>(std::move(text)));
  pendingCommands.store(published.back()->c_str());
}

std::string NoFolderMessage() {
  std::string tried;
  for (const auto& folder : SettingsJournal::Folders()) tried += (tried.empty() ? "" : ", ") + folder;
  return "No folder can keep the note of the destination database's settings that the salvage switches off (tried " +
         tried + "); nothing was switched off. Set XDG_STATE_HOME to a folder you can write";
}

std::string NoteFailure() {
  return "Unable to write the note of the destination database's settings that the salvage switches off; nothing "
         "was switched off";
}

// The journal of a run that is to switch settings off: throws when it may not.
void RequireHeld(const SettingsJournal& journal) {
  switch (journal.hold()) {
    case SettingsJournal::Hold::Busy: throw std::runtime_error(kDestinationBusy);
    case SettingsJournal::Hold::NoFolder: throw std::runtime_error(NoFolderMessage());
    default: break;
  }
}

}  // namespace

const char* const kDestinationBusy = "Another salvage is writing to this destination";

std::shared_ptr<SettingsJournal> ClaimDestination(const std::string& path) {
  auto journal = std::make_shared<SettingsJournal>(path);
  if (journal->hold() == SettingsJournal::Hold::Busy) throw LocationError(kDestinationBusy);
  RequireHeld(*journal);
  return journal;
}

const char* PendingRestoreCommands() noexcept { return pendingCommands.load(); }

std::vector<std::string> WithoutKeysLeftOff(std::vector<std::string> tables, const SettingsJournal* note) {
  if (note == nullptr || !note->LeftOver()) return tables;
  const auto left = note->LeftOver();
  std::erase_if(tables, [&](const std::string& table) {
    return std::any_of(left->keys.begin(), left->keys.end(), [&](const DestinationKey& key) {
      return key.table == table && key.kind != DestinationKey::Kind::Foreign &&
             key.kind != DestinationKey::Kind::PlainIndex;
    });
  });
  return tables;
}

std::string ForcedWritesOnCommand(const std::string& path) {
  std::string quoted = "'";
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return "gfix -write sync " + quoted + "'";
}

bool FiresOnInsert(std::int64_t triggerType) {
  // A table trigger's type holds up to three actions, two bits each from bit 1 of (type + 1): 1 INSERT,
  // 2 UPDATE, 3 DELETE, 0 none; bit 0 of (type + 1) is BEFORE or AFTER. Database and DDL triggers have
  // bits 13 and 14 set and fire on no INSERT.
  if (triggerType <= 0 || triggerType >= 0x2000) return false;
  for (int slot = 0; slot < 3; ++slot)
    if (((triggerType + 1) >> (1 + 2 * slot) & 3) == 1) return true;
  return false;
}

void DestinationSettings::PublishPending() noexcept {
  try {
    std::string text;
    // The keys and, in their turn among them, the plain indices whose places are known; then the others.
    std::vector<DestinationKey> inTurn = keys_;
    for (const auto& place : indexPlaces_)
      if (Listed(indices_, place.index)) inTurn.push_back(place);
    for (const auto& key : AddingOrder(inTurn)) {
      try {
        text += AddKeyStatement(key, dialect_) + "\n";
      } catch (const std::exception&) {
        // A name dialect 1 cannot write: such a key is never dropped.
      }
    }
    for (const auto& index : indices_) {
      const bool placed = std::any_of(inTurn.begin(), inTurn.end(), [&](const DestinationKey& key) {
        return key.kind == DestinationKey::Kind::PlainIndex && key.index == index;
      });
      if (!placed) text += SwitchStatement("INDEX", index, "ACTIVE") + "\n";
    }
    for (const auto& trigger : triggers_) text += SwitchStatement("TRIGGER", trigger, "ACTIVE") + "\n";
    if (forcedWritesOff_) text += ForcedWritesOnCommand(path_) + "\n";
    Publish(std::move(text));
  } catch (const std::exception&) {
  }
}

DestinationSettings::DestinationSettings(std::string path, Credentials credentials, Options options,
                                         std::shared_ptr<SettingsJournal> journal)
    : path_(std::move(path)), credentials_(std::move(credentials)), options_(options), journal_(std::move(journal)) {}

DestinationSettings::~DestinationSettings() {
  if (!putBackTried_) PutBack(nullptr, nullptr);
  CloseJournal();
}

SwitchedSettings DestinationSettings::Switched() const {
  SwitchedSettings switched{.forcedWrites = forcedWritesOff_, .triggers = triggers_, .indices = indices_,
                            .keys = keys_, .dialect = dialect_};
  for (const auto& place : indexPlaces_)
    if (Listed(indices_, place.index)) switched.indexPlaces.push_back(place);
  return switched;
}

void DestinationSettings::CloseJournal() noexcept {
  // Called after PutBack, which has put everything back or said how to.
  if (!recorded_) return;
  try {
    const SwitchedSettings left = Switched();
    if (left.Empty()) {
      journal_->Clear();
    } else {
      journal_->Record(left);  // for the next run into the file to put back
    }
  } catch (const std::exception&) {
  }
  recorded_ = false;
}

bool DestinationSettings::PutBackLeftOver(const SwitchedSettings& left, report::Reporter& reporter) {
  db::Database destination("ToDatabase.Settings");
  SwitchedSettings still;
  still.dialect = left.dialect;
  try {
    Configure(destination, path_, credentials_);
    destination.Connect();
    // Only what is still switched off: the user may have put some of it back by hand.
    std::map<std::string, bool> inactive;
    for (const auto& row : NameRows(destination, "select RDB$TRIGGER_NAME, iif(RDB$TRIGGER_INACTIVE = 1, 'Y', 'N') "
                                                 "from RDB$TRIGGERS"))
      inactive["trigger " + row.at(0)] = row.at(1) == "Y";
    for (const auto& row : NameRows(destination, "select RDB$INDEX_NAME, iif(RDB$INDEX_INACTIVE = 1, 'Y', 'N') "
                                                 "from RDB$INDICES"))
      inactive["index " + row.at(0)] = row.at(1) == "Y";
    for (const auto& trigger : left.triggers)
      if (inactive["trigger " + trigger]) still.triggers.push_back(trigger);
    for (const auto& index : left.indices)
      if (inactive["index " + index]) still.indices.push_back(index);
    still.forcedWrites = left.forcedWrites && !destination.ForcedWrites();
    still.keys = MissingKeys(destination, left.keys);
    destination.Disconnect();
  } catch (const std::exception&) {
    return false;
  }
  if (still.Empty()) return true;
  dialect_ = still.dialect;
  std::string what;
  // In the order they come back: the keys and, in their turn among them, the indices whose places are known.
  std::vector<DestinationKey> inTurn = still.keys;
  for (const auto& place : left.indexPlaces)
    if (Listed(still.indices, place.index)) inTurn.push_back(place);
  for (const auto& key : AddingOrder(inTurn))
    what += (what.empty() ? "" : ", ") +
            (key.kind == DestinationKey::Kind::PlainIndex ? "index " + key.index : KeyName(key));
  for (const auto& index : still.indices) {
    if (std::none_of(inTurn.begin(), inTurn.end(), [&](const DestinationKey& key) { return key.index == index; }))
      what += (what.empty() ? "" : ", ") + std::string("index ") + index;
  }
  for (const auto& trigger : still.triggers) what += (what.empty() ? "" : ", ") + std::string("trigger ") + trigger;
  if (still.forcedWrites) what += (what.empty() ? "" : ", ") + std::string("forced writes");
  reporter.LogError("An earlier run into this destination database ended without switching its settings back on; "
                    "they are switched back on now: " + what);
  keys_ = still.keys;
  indices_ = still.indices;
  indexPlaces_ = left.indexPlaces;
  triggers_ = still.triggers;
  forcedWritesOff_ = still.forcedWrites;
  PutBackResponsively(reporter, false);
  return true;
}

void DestinationSettings::SwitchOff(report::Reporter& reporter) {
  if (!journal_) journal_ = std::make_shared<SettingsJournal>(path_);
  RequireHeld(*journal_);
  // A file this program cannot open for writing: the engine cannot write it either, and the run's own
  // attach reports why. Nothing is switched without a note.
  if (!journal_->Held()) return;
  if (const auto left = journal_->LeftOver()) {
    if (!PutBackLeftOver(*left, reporter)) return;  // the run's own attach reports why it cannot open the file
    // What could not be put back stays noted, and this run tries it again at its end.
    if (!journal_->Record(Switched())) throw std::runtime_error(NoteFailure());
    recorded_ = true;
  }
  putBackTried_ = false;
  bool noteFailed = false;
  try {
    db::Database destination("ToDatabase.Settings");
    Configure(destination, path_, credentials_);
    destination.Connect();
    // A trigger that fires on INSERT would change the rows copied. One that fires on UPDATE or DELETE
    // only would change them only where the run updates the rows it copied (the columns of a foreign-key
    // cycle): it is switched off too, but one that cannot be (switching makes the engine compile it again,
    // which fails for a trigger an older engine version compiled) only gets a note.
    std::vector<std::string> triggers;
    std::map<std::string, bool> firesOnInsert;
    for (const auto& row : NameRows(destination, kActiveUserTriggersSQL)) {
      triggers.push_back(row.at(0));
      firesOnInsert[row.at(0)] = FiresOnInsert(std::stoll(row.at(1)));
    }
    dialect_ = destination.SqlDialect();
    const std::set<std::string> empty = EmptyTables(destination, dialect_);
    const std::vector<DestinationKey> places = PlainIndicesOf(destination, empty);
    std::vector<std::string> indices;
    for (const auto& place : places) indices.push_back(place.index);
    std::vector<DestinationKey> keys;
    try {
      keys = ReadDestinationKeys(destination, {empty.begin(), empty.end()});
    } catch (const std::exception&) {
      // The keys are kept up row by row, as without the switch: slower, nothing lost.
    }
    // Noted before anything is switched: a note of more than was switched puts back nothing that was not.
    const bool switchForcedWrites = destination.ForcedWrites() && !options_.keepForcedWrites;
    SwitchedSettings noted = Switched();
    noted.forcedWrites |= switchForcedWrites;
    noted.triggers.insert(noted.triggers.end(), triggers.begin(), triggers.end());
    noted.indices.insert(noted.indices.end(), indices.begin(), indices.end());
    noted.keys.insert(noted.keys.end(), keys.begin(), keys.end());
    noted.indexPlaces.insert(noted.indexPlaces.end(), places.begin(), places.end());
    noted.dialect = dialect_;
    if (!journal_->Record(noted)) {
      noteFailed = true;
      throw std::runtime_error(NoteFailure());
    }
    recorded_ = true;
    if (switchForcedWrites) {
      // Off first, so that the switches below are not written through page by page.
      destination.Disconnect();
      destination.SetForcedWrites(false);
      try {
        destination.Connect();
        forcedWritesOff_ = !destination.ForcedWrites();
      } catch (const std::exception&) {
        // Not allowed to this user, say: the copy runs with forced writes, slower and as safe.
        destination.SetForcedWrites(std::nullopt);
        destination.Connect();
      }
    }
    for (const auto& trigger : triggers) {
      try {
        // Dialect 1 cannot quote a name: a trigger whose name is no plain identifier cannot be named there.
        RunCommitted(destination, SwitchStatement("TRIGGER", trigger, "INACTIVE"));
        triggers_.push_back(trigger);
      } catch (const std::exception& e) {
        if (firesOnInsert[trigger])
          reporter.LogError("Unable to switch off trigger " + trigger + " of the destination database for the copy; " +
                            "it may change the rows it copies: " + e.what());
        else
          reporter.LogErrors("Trigger " + trigger + " of the destination database fires on no INSERT and stays " +
                                 "active during the copy, as it cannot be switched off: " + e.what(),
                             0);
      }
    }
    // Foreign keys first. A key that cannot be dropped is kept up row by row: slower, nothing lost.
    try {
      keys_ = DropKeys(destination, keys);
    } catch (const std::exception&) {
      keys_ = keys;  // which of them went is not known: the put-back adds only those not there
      throw;
    }
    for (const auto& index : indices) {
      try {
        RunCommitted(destination, SwitchStatement("INDEX", index, "INACTIVE"));
        indices_.push_back(index);
        for (const auto& place : places)
          if (place.index == index) indexPlaces_.push_back(place);
      } catch (const std::exception&) {
        // The index is kept up row by row, as without the switch: slower, nothing lost.
      }
    }
    destination.Disconnect();
    // The note says exactly what is off now.
    journal_->Record(Switched());
  } catch (const std::exception&) {
    if (noteFailed) throw;
    // The run attaches the destination itself and reports why it cannot.
  }
  PublishPending();
}

std::string DestinationSettings::SwitchStatement(const char* kind, const std::string& name, const char* state) const {
  return std::string("ALTER ") + kind + " " + db::SqlName(name, dialect_) + " " + state;
}

void DestinationSettings::Restore(report::Reporter& reporter) noexcept {
  PutBackResponsively(reporter, true);
  CloseJournal();
}

void DestinationSettings::PutBackResponsively(report::Reporter& reporter, bool copiedByThisRun) noexcept {
  std::vector<std::string> failures;
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  // The rows removed as the keys come back, handed over from the put-back's thread to be logged here.
  std::deque<KeyRepair> removedRows;
  const KeyRepairSink removed = [&](const KeyRepair& repair) {
    std::lock_guard lock(mutex);
    removedRows.push_back(repair);
  };
  RemovedRows log;
  auto logRemoved = [&] {
    std::deque<KeyRepair> rows;
    {
      std::lock_guard lock(mutex);
      rows.swap(removedRows);
    }
    for (const auto& repair : rows) {
      try {
        log.Report(reporter, repair);
      } catch (const std::exception&) {
      }
    }
  };
  try {
    std::thread work([&] {
      PutBack(&failures, &removed);
      std::lock_guard lock(mutex);
      done = true;
      ended.notify_one();
    });
    std::unique_lock lock(mutex);
    while (!ended.wait_for(lock, std::chrono::milliseconds(20), [&] { return done; })) {
      lock.unlock();
      logRemoved();
      try {
        reporter.TakeInPendingInput();  // the run is over: a stop request changes nothing now
      } catch (const std::exception&) {
      }
      lock.lock();
    }
    lock.unlock();
    work.join();
  } catch (const std::system_error&) {
    PutBack(&failures, &removed);  // no thread to be had: here, the front end waiting
  }
  logRemoved();
  try {
    log.Finish(reporter, copiedByThisRun);
  } catch (const std::exception&) {
  }
  for (const auto& failure : failures) {
    try {
      reporter.LogError(failure);
    } catch (const std::exception&) {
    }
  }
}

std::set<std::string> DestinationSettings::PutBackKeys(db::Database& destination, const std::string& connectError,
                                                       const std::function<void(const std::string&)>& log,
                                                       const KeyRepairSink& removed) noexcept {
  std::set<std::string> placed;
  std::vector<DestinationKey> all = keys_;
  for (const auto& place : indexPlaces_) {
    if (!Listed(indices_, place.index) || placed.count(place.index)) continue;
    all.push_back(place);
    placed.insert(place.index);
  }
  std::vector<DestinationKey> missing = all;
  std::string error = connectError;
  std::map<std::string, std::string> refusals;  // the engine's message, by the statement that adds the key
  try {
    if (!destination.Connected()) throw std::runtime_error(connectError);
    AddKeys(destination, all, [&](const KeyRepair& repair) {
      if (repair.kind == KeyRepair::Kind::KeyNotAdded)
        refusals[repair.statement] = repair.message;
      else
        removed(repair);
    });
    missing = MissingKeys(destination, all);
  } catch (const std::exception& e) {
    // The connection is lost: everything stays listed, and the next attempt adds what is not there.
    if (error.empty()) error = e.what();
  }
  std::vector<std::string> indicesLeft;
  keys_.clear();
  for (const auto& key : missing) {
    if (key.kind == DestinationKey::Kind::PlainIndex)
      indicesLeft.push_back(key.index);
    else
      keys_.push_back(key);
  }
  std::erase_if(indices_, [&](const std::string& index) { return placed.count(index) && !Listed(indicesLeft, index); });
  for (const auto& key : AddingOrder(missing)) {
    try {
      const std::string statement = AddKeyStatement(key, dialect_);
      const auto refusal = refusals.find(statement);
      const std::string why = refusal != refusals.end() ? refusal->second : error;
      if (key.kind == DestinationKey::Kind::PlainIndex)
        log("Unable to switch index " + key.index + " of the destination database back on (" + why +
            "); to do it, run: " + statement);
      else
        log("Unable to add " + KeyName(key) + " back to the destination database (" + why + "); to do it, run: " +
            statement);
    } catch (const std::exception&) {
    }
  }
  return placed;
}

void DestinationSettings::PutBack(std::vector<std::string>* failures, const KeyRepairSink* removed) noexcept {
  putBackTried_ = true;
  // The keys, and the plain indices in their turn among them, only where what the keys refuse can be logged.
  const bool addKeys = failures != nullptr && removed != nullptr && (!keys_.empty() || !indexPlaces_.empty());
  if (!forcedWritesOff_ && triggers_.empty() && indices_.empty() && !addKeys) return;
  auto log = [&](const std::string& message) {
    if (failures == nullptr) return;
    try {
      failures->push_back(message);
    } catch (const std::exception&) {
    }
  };
  // The keys are added and the indices rebuilt and the triggers switched while forced writes are still off,
  // so that none of it is written page by page. The keys and plain indices of each table come back in the
  // order of their numbers: the engine gives each the lowest number free in its table, which is then its own.
  if (!triggers_.empty() || !indices_.empty() || addKeys) {
    db::Database destination("ToDatabase.Settings");
    std::string connectError;
    try {
      Configure(destination, path_, credentials_);
      destination.Connect();
    } catch (const std::exception& e) {
      connectError = e.what();
    }
    // The plain indices too, in their turn among the keys; the others after them (no note of their places).
    // None while the keys stay off (the quiet put-back): each must get its number back when they come back.
    std::set<std::string> handled;
    if (addKeys) handled = PutBackKeys(destination, connectError, log, *removed);
    // True when it is back on.
    auto run = [&](const std::string& sql, const std::string& failure) {
      try {
        if (!destination.Connected())
          throw std::runtime_error(connectError.empty() ? "the connection to the destination database was lost"
                                                        : connectError);
        RunCommitted(destination, sql);
        return true;
      } catch (const std::exception& e) {
        log(failure + " (" + e.what() + "); to do it, run: " + sql);
        return false;
      }
    };
    // What is not back stays listed, for the note.
    std::erase_if(indices_, [&](const std::string& index) {
      if (handled.count(index) || (failures == nullptr && !keys_.empty())) return false;
      return run(SwitchStatement("INDEX", index, "ACTIVE"),
                 "Unable to switch index " + index + " of the destination database back on");
    });
    std::erase_if(triggers_, [&](const std::string& trigger) {
      return run(SwitchStatement("TRIGGER", trigger, "ACTIVE"),
                 "Unable to switch trigger " + trigger + " of the destination database back on");
    });
    destination.Disconnect();
  }
  if (forcedWritesOff_) {
    std::string error;
    try {
      db::Database destination("ToDatabase.Settings");
      Configure(destination, path_, credentials_);
      destination.SetForcedWrites(true);
      destination.Connect();
      if (!destination.ForcedWrites()) error = "the database did not take the setting";
      destination.Disconnect();
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty())
      log("Unable to switch forced writes of the destination database back on (" + error +
          "); to do it, run: " + ForcedWritesOnCommand(path_));
    // Pages written while forced writes were off may still be only in the system's cache.
    FlushFile(path_);
    forcedWritesOff_ = !error.empty();
  }
  PublishPending();
}

}  // namespace salvage
