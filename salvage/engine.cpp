#include "salvage/engine.h"

#include "db/error.h"
#include "salvage/locations.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace salvage {

namespace {

const char* const kMasterTablesSQL =
    "SELECT distinct INDICES.RDB$RELATION_NAME detail,\r\n"
    "FOR_CONSTR.RDB$RELATION_NAME  master\r\n"
    "FROM RDB$INDICES INDICES\r\n"
    "JOIN  RDB$INDICES FOR_CONSTR ON ( INDICES.RDB$FOREIGN_KEY =\r\n"
    "FOR_CONSTR.RDB$INDEX_NAME)\r\n"
    "WHERE\r\n"
    " ( INDICES.RDB$RELATION_NAME<>FOR_CONSTR.RDB$RELATION_NAME)\r\n"
    "and INDICES.RDB$RELATION_NAME  = :Table\r\n"
    "\r\n"
    "order by INDICES.RDB$RELATION_NAME";

const char* const kGeneratorsSQL =
    "Select RDB$GENERATOR_NAME from RDB$GENERATORS\r\n"
    "where RDB$GENERATOR_NAME like 'G_%'";

std::string Trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// True for errors after which the source attachment no longer answers.
bool LeavesSourceUnusable(const std::exception& e) {
  auto* error = dynamic_cast<const db::Error*>(&e);
  return error && (error->kind() == db::ErrorKind::Bugcheck || error->kind() == db::ErrorKind::ConnectionLost);
}

}  // namespace

struct Engine::Components {
  Components(db::Database& from, db::Database& to)
      : FromTransaction(from, "FromTransaction"),
        dbtMain(to, "dbtMain"),
        qryMasterTables(to, dbtMain, "qryMasterTables"),
        tblToTable(to, dbtMain, "tblToTable"),
        qrySelectFromData(from, FromTransaction, "qrySelectFromData"),
        qryGetGenerators(to, dbtMain, "qryGetGenerators", /*forwardOnly=*/false),
        qryGetGenoratorValue(from, FromTransaction, "qryGetGenoratorValue"),
        qryUpdateGenerator(to, dbtMain, "qryUpdateGenerator") {
    qryMasterTables.SetSQL(kMasterTablesSQL);
    qryGetGenerators.SetSQL(kGeneratorsSQL);
  }
  db::Transaction FromTransaction;
  db::Transaction dbtMain;
  db::Query qryMasterTables;
  db::Table tblToTable;
  db::Query qrySelectFromData;
  db::Query qryGetGenerators;
  db::Query qryGetGenoratorValue;
  db::Query qryUpdateGenerator;
};

Engine::Engine(db::Database& fromDatabase, db::Database& toDatabase, report::Reporter& reporter,
               EngineOptions options)
    : fromDatabase_(fromDatabase),
      toDatabase_(toDatabase),
      reporter_(reporter),
      options_(std::move(options)),
      c_(std::make_unique<Components>(fromDatabase, toDatabase)) {}

Engine::~Engine() = default;

void Engine::UpdateProgress(const std::string& message) {
  reporter_.UpdateProgress(message);
  TakeInPendingInput();
}

void Engine::TakeInPendingInput() {
  if (reporter_.TakeInPendingInput()) TerminateProgram = true;
}

void Engine::LogError(const std::string& message) { reporter_.LogError(message); }

void Engine::MarkHandled(const std::string& tableName) {
  FTransfered.Add(tableName);
  reporter_.TableHandled(tableName);
}

void Engine::NoteError(const std::exception& e) {
  if (LeavesSourceUnusable(e)) sourceNeedsReattach_ = true;
}

void Engine::ReattachSourceIfNeeded() {
  if (!sourceNeedsReattach_) return;
  sourceNeedsReattach_ = false;
  LogError("The source database stopped answering after the error above; connecting to it again");
  c_->qrySelectFromData.Close();
  c_->qryGetGenoratorValue.Close();
  fromDatabase_.Abandon();
  try {
    fromDatabase_.Connect();
  } catch (const std::exception& e) {
    LogError(std::string("Unable to connect to the source database again: ") + e.what());
  }
}

RunEnd Engine::TransferData() {
  GetTableNames();
  const std::size_t n = FTableNames.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string name = FTableNames[i];
    if (FTransfered.Contains(name)) continue;
    if (TerminateProgram) return RunEnd::Stopped;
    TransferTable(name);
    if (TerminateProgram) return RunEnd::Stopped;
  }
  TransferGenerators();
  return RunEnd::Finished;
}

void Engine::GetTableNames() {
  FTableNames.Clear();
  for (auto& name : toDatabase_.TableNames()) FTableNames.Add(std::move(name));
  FFromTableNames.Clear();
  for (auto& name : fromDatabase_.TableNames()) FFromTableNames.Add(std::move(name));
  if (options_.exclusionFile.empty() || !FileExists(options_.exclusionFile)) return;
  for (const auto& line : ReadExclusionList(options_.exclusionFile)) {
    if (auto i = FTableNames.IndexOf(line)) FTableNames.Delete(*i);
    if (auto i = FFromTableNames.IndexOf(line)) FFromTableNames.Delete(*i);
  }
}

void Engine::TransferTable(const std::string& tableName) {
  Components& c = *c_;
  if (!c.dbtMain.InTransaction()) c.dbtMain.StartTransaction();
  if (FTransfered.Contains(tableName)) return;
  if (!FFromTableNames.Contains(tableName)) {
    LogError("Table " + tableName + " does not exist in source database");
    MarkHandled(tableName);
    return;
  }
  if (!db::IsPlainIdentifier(tableName)) {
    // Dialect 1 cannot quote a name, and such a name must never be pasted into a statement.
    LogError("Table " + tableName + " cannot be copied: its name is not a plain identifier");
    MarkHandled(tableName);
    return;
  }
  reporter_.TableStarted(tableName);

  c.qryMasterTables.Close();
  c.qryMasterTables.SetParam("Table", db::Value::Text(tableName));
  try {
    NameList masters;
    c.qryMasterTables.Open();
    while (!c.qryMasterTables.Eof()) {
      if (TerminateProgram) {
        c.qryMasterTables.Close();
        return;
      }
      masters.Add(Trim(c.qryMasterTables.FieldByName("master").AsText()));
      c.qryMasterTables.Next();
      if (TerminateProgram) {
        c.qryMasterTables.Close();
        return;
      }
    }
    c.qryMasterTables.Close();

    // A table whose masters are being copied further up this path is not entered again: that would be a
    // foreign-key cycle, which would otherwise recurse without end.
    mastersInProgress_.Add(tableName);
    struct PathGuard {
      NameList& path;
      ~PathGuard() { path.Delete(path.size() - 1); }
    } guard{mastersInProgress_};
    for (const auto& master : masters) {
      if (TerminateProgram) return;
      if (mastersInProgress_.Contains(master)) {
        if (!cycleLogged_.Contains(tableName)) {
          cycleLogged_.Add(tableName);
          LogError("Table " + tableName + " and its master table " + master +
                   " reference each other; " + tableName + " is copied before " + master);
        }
        continue;
      }
      TransferTable(master);
      if (TerminateProgram) return;
    }
  } catch (const std::exception& e) {
    NoteError(e);
    LogError("Unable to find relationship for table " + tableName + " " + e.what());
  }

  c.tblToTable.Close();
  c.tblToTable.SetTableName(tableName);
  c.tblToTable.Open();
  c.qrySelectFromData.Close();
  c.qrySelectFromData.SetSQL("Select * from " + tableName);

  try {
    CopyRows(tableName);
  } catch (const std::exception& e) {
    NoteError(e);
    LogError(e.what());
  }

  // Completion block. The source is only read: a failure to end its transaction loses nothing, so it is
  // rolled back quietly instead of ending the run.
  try {
    c.qrySelectFromData.Close();
  } catch (const std::exception& e) {
    NoteError(e);
    try {
      if (c.FromTransaction.InTransaction()) c.FromTransaction.Rollback();
    } catch (const std::exception& rollbackError) {
      NoteError(rollbackError);
    }
  }
  MarkHandled(tableName);
  if (c.dbtMain.InTransaction()) c.dbtMain.CommitRetaining();
  c.tblToTable.Close();
  reporter_.AnimationStop();
}

void Engine::CopyRows(const std::string& tableName) {
  Components& c = *c_;
  db::Query& source = c.qrySelectFromData;
  db::Table& target = c.tblToTable;

  ReattachSourceIfNeeded();
  source.Open();
  UpdateProgress("Transfering records from table " + tableName);
  reporter_.AnimationStart();
  NameList sourceColumns;
  for (auto& name : source.FieldNames()) sourceColumns.Add(std::move(name));

  // Values go by column name: each destination field takes the source column of the same name, or NULL.
  std::vector<int> sourceOf(target.FieldCount(), -1);
  for (std::size_t i = 0; i < sourceOf.size(); ++i)
    if (auto j = sourceColumns.IndexOf(target.FieldName(i))) sourceOf[i] = static_cast<int>(*j);

  std::int64_t rowsInTable = 0;
  int rowCounter = 0;
  while (!source.Eof()) {
    if (TerminateProgram) break;
    target.Insert();
    for (std::size_t i = 0; i < sourceOf.size(); ++i) {
      try {
        if (sourceOf[i] >= 0)
          target.SetFieldValue(i, source.Field(static_cast<std::size_t>(sourceOf[i])));
        else
          target.ClearField(i);
      } catch (const std::exception& e) {
        NoteError(e);
        LogError("Unable to assign value for field " + target.FieldName(i) + " table " + tableName);
      }
    }
    try {
      target.Post();
    } catch (const std::exception& e) {
      LogError(std::string("Unable to post the record ") + e.what());
      target.Cancel();
    }
    ++rowCounter;
    if (rowCounter > 500) {
      c.dbtMain.Commit();
      target.Open();
      if (!c.dbtMain.InTransaction()) c.dbtMain.StartTransaction();
      rowCounter = 0;
    }
    ++rowsInTable;
    ++rowsInRun_;
    reporter_.RowsCopied(rowsInTable, rowsInRun_);
    source.Next();
    if (TerminateProgram) break;
  }
}

void Engine::TransferGenerators() {
  Components& c = *c_;
  UpdateProgress(kGeneratorProgress);
  TakeInPendingInput();
  c.qryGetGenerators.Close();
  c.qryGetGenerators.Open();
  while (!c.qryGetGenerators.Eof()) {
    const std::string name = Trim(c.qryGetGenerators.Field(0).AsText());
    // The server pads names with blanks, so 'G_%' also matches the name "G" alone; the pattern means a
    // name that begins with G and has at least two characters.
    if (name.size() < 2) {
      c.qryGetGenerators.Next();
      continue;
    }
    c.qryUpdateGenerator.Close();
    if (db::IsPlainIdentifier(name)) {
      c.qryUpdateGenerator.SetSQL("Set Generator " + name + " to " + std::to_string(GetGeneratorValue(name)));
      try {
        c.qryUpdateGenerator.ExecSQL();
      } catch (const std::exception&) {
        LogError("Unable to update generator " + name);
      }
    } else {
      LogError("Unable to update generator " + name);
    }
    c.qryGetGenerators.Next();
  }
  c.qryGetGenerators.Close();
}

std::int64_t Engine::GetGeneratorValue(const std::string& generatorName) {
  Components& c = *c_;
  std::int64_t result = 1000000;
  c.qryGetGenoratorValue.Close();
  // The source is never written: its current value is read without advancing it (increment 0), and the
  // destination gets the value the next GEN_ID(name, 1) on the source would have returned.
  c.qryGetGenoratorValue.SetSQL("SELECT GEN_ID(" + generatorName + ", 0) FROM RDB$DATABASE");
  try {
    ReattachSourceIfNeeded();
    c.qryGetGenoratorValue.Open();
    const db::Value& v = c.qryGetGenoratorValue.Field(0);
    result = (v.kind() == db::Value::Kind::Integer ? v.AsInteger() : static_cast<std::int64_t>(v.ToDouble())) + 1;
    c.qryGetGenoratorValue.Close();
  } catch (const std::exception& e) {
    NoteError(e);
    try {
      c.qryGetGenoratorValue.Close();
    } catch (const std::exception& closeError) {
      NoteError(closeError);
    }
    result = 1000000;
    LogError("Unable to read generator " + generatorName + " from source database, set to 1000000");
  }
  return result;
}

void Engine::CommitDestination() noexcept {
  try {
    if (c_->dbtMain.InTransaction()) c_->dbtMain.Commit();
  } catch (const std::exception&) {
    try {
      c_->dbtMain.Rollback();
    } catch (const std::exception&) {
    }
  }
}

std::vector<std::string> ReadExclusionList(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open file " + path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("Cannot open file " + path);
  if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  std::vector<std::string> lines;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == '\r' || ch == '\n') {
      lines.push_back(current);
      current.clear();
      if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      current += ch;
    }
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

std::string FormatElapsed(std::int64_t milliseconds, char timeSeparator) {
  if (milliseconds < 0) milliseconds = 0;
  const std::int64_t minutesInDay = milliseconds / 60000 % (24 * 60);
  char text[16];
  std::snprintf(text, sizeof text, "%02d%c%02d", static_cast<int>(minutesInDay / 60), timeSeparator,
                static_cast<int>(minutesInDay % 60));
  return text;
}

}  // namespace salvage
