#include "salvage/engine.h"

#include "db/error.h"
#include "db/sql_name.h"
#include "report/error_log.h"
#include "report/run_summary.h"
#include "salvage/copied_keys.h"
#include "salvage/deep_reader.h"
#include "salvage/generators.h"
#include "salvage/locations.h"
#include "salvage/log_cap.h"
#include "salvage/missing_master.h"
#include "salvage/page_proof.h"
#include "salvage/page_tier.h"
#include "salvage/record_keys.h"
#include "salvage/regular_file.h"
#include "salvage/row_batch.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>

namespace salvage {

namespace {

// A hard commit of the destination after every this many rows of a table, failed posts included.
constexpr int kRowsPerCommit = 501;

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

// The destination table's primary-key columns, in key order.
const char* const kPrimaryKeySQL =
    "Select SEGMENTS.RDB$FIELD_NAME from RDB$RELATION_CONSTRAINTS CONSTRAINTS "
    "join RDB$INDEX_SEGMENTS SEGMENTS on SEGMENTS.RDB$INDEX_NAME = CONSTRAINTS.RDB$INDEX_NAME "
    "where CONSTRAINTS.RDB$RELATION_NAME = :Table and CONSTRAINTS.RDB$CONSTRAINT_TYPE = 'PRIMARY KEY' "
    "order by SEGMENTS.RDB$FIELD_POSITION";

// Per destination field, the source column of the same name (ignoring case) or -1. The record key that
// the deep option adds as the last column is no column of the table.
std::vector<int> MapColumns(const db::Query& source, bool withKey, const db::Table& target) {
  NameList sourceColumns;
  for (auto& name : source.FieldNames()) sourceColumns.Add(std::move(name));
  if (withKey && sourceColumns.size() > 0) sourceColumns.Delete(sourceColumns.size() - 1);
  std::vector<int> sourceOf(target.FieldCount(), -1);
  for (std::size_t i = 0; i < sourceOf.size(); ++i) {
    // A quoted name can differ from another column's only in case ("Note" and NOTE): the exact name first.
    for (std::size_t j = 0; j < sourceColumns.size() && sourceOf[i] < 0; ++j)
      if (sourceColumns[j] == target.FieldName(i)) sourceOf[i] = static_cast<int>(j);
    if (sourceOf[i] >= 0) continue;
    if (auto j = sourceColumns.IndexOf(target.FieldName(i))) sourceOf[i] = static_cast<int>(*j);
  }
  return sourceOf;
}

std::optional<std::uint64_t> RecordNumberOfRow(db::Query& source) {
  const db::Value& key = source.Field(source.FieldCount() - 1);
  if (key.kind() != db::Value::Kind::Text) return std::nullopt;
  return RecordNumberOfKey(key.AsText());
}

long ErrorCode(const std::exception& e) {
  auto* error = dynamic_cast<const db::Error*>(&e);
  return error ? error->code() : 0;
}

// A key value as it would be written in a WHERE clause: numbers bare, texts and dates quoted.
std::string KeyLiteral(const db::Value& value) {
  switch (value.kind()) {
    case db::Value::Kind::Null: return "NULL";
    case db::Value::Kind::Integer:
    case db::Value::Kind::Double:
    case db::Value::Kind::Fixed: return value.ToText();
    case db::Value::Kind::Blob: return "<BLOB>";
    default: break;
  }
  const std::string text = value.kind() == db::Value::Kind::Text ? value.AsText() : value.ToText();
  std::string quoted = "'";
  for (char ch : text) {
    if (ch == '\'') quoted += '\'';
    quoted += ch;
  }
  return quoted + "'";
}

}  // namespace

struct Engine::Components {
  Components(db::Database& from, db::Database& to)
      : FromTransaction(from, "FromTransaction"),
        dbtMain(to, "dbtMain"),
        qryMasterTables(to, dbtMain, "qryMasterTables"),
        tblToTable(to, dbtMain, "tblToTable"),
        qrySelectFromData(from, FromTransaction, "qrySelectFromData"),
        qryRecordLayout(from, FromTransaction, "qryRecordLayout", /*forwardOnly=*/false),
        qryRecordByKey(from, FromTransaction, "qryRecordByKey"),
        qryPrimaryKey(to, dbtMain, "qryPrimaryKey"),
        qryWaitingRow(from, FromTransaction, "qryWaitingRow"),
        qrySetAside(to, dbtMain, "qrySetAside") {
    qryMasterTables.SetSQL(kMasterTablesSQL);
    qryPrimaryKey.SetSQL(kPrimaryKeySQL);
  }
  db::Transaction FromTransaction;
  db::Transaction dbtMain;
  db::Query qryMasterTables;
  db::Table tblToTable;
  db::Query qrySelectFromData;
  // Reading past damage: the table's relation id, the page size and pointer pages; one record by its key.
  db::Query qryRecordLayout;
  db::Query qryRecordByKey;
  db::Query qryPrimaryKey;
  // Rows set aside: one source row by its key; the destination's references, and the statements that set a
  // cycle's columns afterwards.
  db::Query qryWaitingRow;
  db::Query qrySetAside;
};

// One table's copy: how its values go across, and where its rows have got to.
struct Engine::TableCopy {
  std::vector<int> sourceOf;  // per destination field: the source column of the same name, or -1
  bool mapped = false;
  // A row that a foreign key refuses may still get in later (its source query carries the record key).
  bool mayWait = false;
  int rowCounter = 0;  // rows since the last hard commit, failed posts included
  std::int64_t rowsInTable = 0;
  // The record number of the last row the scan delivered (deep option only).
  std::optional<std::uint64_t> lastRecord;
  // Set while the source is opened or fetched: an error then is a failed source read.
  bool readingSource = false;
  // Each source row carries its record key as its last column (the deep option, or a table without a
  // primary key, whose rows the rejects file names by it).
  bool withKey = false;
  // The destination fields of the table's primary key; empty when it has none.
  std::vector<std::size_t> keyFields;
  // The record numbers of the rows the engine delivered (deep option only), so that rows read from the
  // file's pages are not copied twice.
  std::vector<std::uint64_t> recordsRead;
  // Some of those rows with their values (deep option only): the pages must give them again, value by value,
  // before any row is read from them.
  std::vector<pages::EngineRow> engineRows;
  // What the table's end reports, and the log's cap on its repeated losses.
  report::TableFigures figures;
  LogCap rowCap, valueCap;
  // Rows whose master row is missing, refused before their insert once a key has refused many.
  std::unique_ptr<MissingMasterCheck> masterCheck;
};

Engine::Engine(db::Database& fromDatabase, db::Database& toDatabase, report::Reporter& reporter,
               EngineOptions options)
    : fromDatabase_(fromDatabase),
      toDatabase_(toDatabase),
      reporter_(reporter),
      options_(std::move(options)),
      c_(std::make_unique<Components>(fromDatabase, toDatabase)),
      batch_(std::make_unique<RowBatch>(c_->qrySelectFromData, c_->tblToTable)) {
  GeneratorHost host;
  host.reattachSourceIfNeeded = [this] { ReattachSourceIfNeeded(); };
  host.noteError = [this](const std::exception& e) { NoteError(e); };
  host.closeSourceQuietly = [this](db::Query& query) { CloseSourceQuietly(query); };
  host.log = [this](const std::string& message) { LogError(message); };
  // With deep recovery a generator the engine cannot read is read from the file's generator page, as the
  // engine itself reads it.
  if (options_.deep)
    host.valueFromPages = [this](const std::string& name) {
      if (!pages_) pages_ = std::make_unique<pages::PageSource>(fromDatabase_.DatabaseName());
      return pages_->GeneratorValue(name);
    };
  generators_ = std::make_unique<Generators>(fromDatabase, c_->FromTransaction, toDatabase, c_->dbtMain,
                                             std::move(host));
}

Engine::~Engine() = default;

void Engine::UpdateProgress(const std::string& message) {
  reporter_.UpdateProgress(message);
  TakeInPendingInput();
}

void Engine::TakeInPendingInput() {
  if (reporter_.TakeInPendingInput()) TerminateProgram = true;
}

void Engine::LogError(const std::string& message) { reporter_.LogError(message); }

void Engine::ReportRows(const TableCopy& copy) {
  reporter_.RowsCopied({copy.figures.copied, copy.figures.refused, copiedInRun_, failedInRun_});
}

std::string Engine::RowKey(db::Query& source, const TableCopy& copy) {
  try {
    std::string key;
    if (!copy.keyFields.empty()) {
      for (std::size_t field : copy.keyFields) {
        if (!key.empty()) key += ", ";
        const int column = copy.sourceOf.empty() ? -1 : copy.sourceOf[field];
        key += c_->tblToTable.FieldName(field) + "=" +
               (column >= 0 ? KeyLiteral(source.Field(static_cast<std::size_t>(column))) : std::string("NULL"));
      }
    } else if (copy.withKey) {
      const db::Value& dbKey = source.Field(source.FieldCount() - 1);
      if (dbKey.kind() == db::Value::Kind::Text) key = RecordKeyText(dbKey.AsText());
    }
    return key;
  } catch (const std::exception&) {
    return {};  // a damaged key value: the row is named by its table alone
  }
}

void Engine::RefuseRow(TableCopy& copy, const std::string& tableName, const std::string& key,
                       const std::exception& error) {
  ++copy.figures.refused;
  ++failedInRun_;
  const std::string message = error.what();
  const long code = ErrorCode(error);
  if (copy.rowCap.Take(ReasonOf(message, code), "row of table " + tableName + " was refused for the same reason",
                       "rows of table " + tableName + " were refused for the same reason"))
    LogError("Unable to post the record " + message + "\r\n" + (key.empty() ? "A row" : "Row " + key) +
             " of table " + tableName);
  reporter_.Lost({report::Loss::Kind::Row, tableName, key, {}, message, code});
}

void Engine::LoseValue(TableCopy& copy, const std::string& tableName, const std::string& key,
                       const std::string& fieldName, const std::exception& error) {
  ++copy.figures.values;
  const std::string message = error.what();
  const long code = ErrorCode(error);
  if (copy.valueCap.Take(fieldName + "\n" + ReasonOf(message, code),
                         "value of field " + fieldName + " table " + tableName + " could not be assigned for the same reason",
                         "values of field " + fieldName + " table " + tableName +
                             " could not be assigned for the same reason"))
    LogError("Unable to assign value for field " + fieldName + " table " + tableName);
  reporter_.Lost({report::Loss::Kind::Value, tableName, key, fieldName, message, code});
}

void Engine::LoseTable(const std::string& tableName, const std::string& message, long code,
                       report::TableFigures figures) {
  LogError(message);
  figures.table = tableName;
  figures.readFailure = message;
  reporter_.Lost({report::Loss::Kind::Table, tableName, {}, {}, message, code});
  reporter_.TableFinished(figures);
}

bool Engine::LeaveOutExternalTable(const std::string& tableName) {
  for (const auto* list : {&externalInDestination_, &externalInSource_}) {
    for (const auto& [name, file] : *list) {
      if (name != tableName) continue;
      const std::string which = list == &externalInDestination_ ? "destination" : "source";
      const std::string why = "an external table of the " + which + " database (its rows live in the file " + file +
                              ", outside the database)";
      const std::string note = "Table " + tableName + " is not copied: it is " + why;
      reporter_.LogErrors(note, 0);
      reporter_.Lost({report::Loss::Kind::Table, tableName, {}, {}, note, 0});
      report::TableFigures figures;
      figures.table = tableName;
      figures.notCopied = why;
      reporter_.TableFinished(figures);
      MarkHandled(tableName);
      return true;
    }
  }
  return false;
}

void Engine::FinishTable(const std::string& tableName, TableCopy& copy) {
  for (const LogCap* cap : {&copy.rowCap, &copy.valueCap})
    for (const auto& closing : cap->ClosingLines()) reporter_.LogErrors(closing.line, closing.count);
  copy.figures.table = tableName;
  copy.figures.read = copy.rowsInTable;
  copy.figures.topReason = copy.rowCap.MostFrequent(copy.figures.topReasonCount);
  reporter_.TableFinished(copy.figures);
}

void Engine::FindKeyFields(const std::string& tableName, TableCopy& copy) {
  Components& c = *c_;
  copy.keyFields.clear();
  try {
    c.qryPrimaryKey.Close();
    c.qryPrimaryKey.SetParam("Table", db::Value::Text(tableName));
    NameList fields;
    for (std::size_t i = 0; i < c.tblToTable.FieldCount(); ++i) fields.Add(c.tblToTable.FieldName(i));
    for (c.qryPrimaryKey.Open(); !c.qryPrimaryKey.Eof(); c.qryPrimaryKey.Next()) {
      const auto field = fields.IndexOf(db::NameFromEngine(c.qryPrimaryKey.Field(0).AsText()));
      if (!field) {
        copy.keyFields.clear();
        break;
      }
      copy.keyFields.push_back(*field);
    }
    c.qryPrimaryKey.Close();
  } catch (const std::exception&) {
    // Without its key a refused row is named by its record key instead.
    copy.keyFields.clear();
  }
}

void Engine::MarkHandled(const std::string& tableName) {
  FTransfered.Add(tableName);
  reporter_.TableHandled(tableName);
}

void Engine::NoteError(const std::exception& e) {
  if (LeavesSourceUnusable(e)) sourceNeedsReattach_ = true;
}

void Engine::CloseSourceQuietly(db::Query& query) {
  try {
    query.Close();
  } catch (const std::exception& e) {
    NoteError(e);
    try {
      if (c_->FromTransaction.InTransaction()) c_->FromTransaction.Rollback();
    } catch (const std::exception& rollbackError) {
      NoteError(rollbackError);
    }
  }
}

void Engine::ReattachSourceIfNeeded(bool announce) {
  if (!sourceNeedsReattach_) return;
  sourceNeedsReattach_ = false;
  if (announce) LogError("The source database stopped answering after the error above; connecting to it again");
  // Abandon closes every query on the source without asking the dead attachment for anything.
  fromDatabase_.Abandon();
  try {
    fromDatabase_.Connect();
  } catch (const std::exception& e) {
    LogError(std::string("Unable to connect to the source database again: ") + e.what());
  }
}

RunEnd Engine::TransferData() {
  GetTableNames();
  reporter_.TablesListed(static_cast<std::int64_t>(FTableNames.size()));
  StartSetAside();
  const std::size_t n = FTableNames.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string name = FTableNames[i];
    if (FTransfered.Contains(name)) continue;
    if (TerminateProgram) break;
    TransferTable(name);
    if (TerminateProgram) break;
  }
  if (TerminateProgram) {
    ReportTablesNotReached();
    return RunEnd::Stopped;
  }
  SettleWaitingRows(/*finish=*/true);
  TransferGenerators();
  return RunEnd::Finished;
}

void Engine::ReportTablesNotReached() {
  for (std::size_t i = 0; i < FTableNames.size(); ++i) {
    const std::string& name = FTableNames[i];
    if (FTransfered.Contains(name)) continue;
    report::TableFigures figures;
    figures.table = name;
    figures.stopped = true;
    reporter_.Lost({report::Loss::Kind::Table, name, {}, {}, "Table " + name + " was not copied: the salvage was stopped", 0});
    reporter_.TableFinished(figures);
  }
}

void Engine::GetTableNames() {
  FTableNames.Clear();
  for (auto& name : toDatabase_.TableNames()) FTableNames.Add(std::move(name));
  externalInDestination_ = toDatabase_.ExternalTables();
  externalInSource_.clear();
  if (!options_.sourceTableListUnreadable && !options_.sourceFromPages) {
    try {
      externalInSource_ = fromDatabase_.ExternalTables();
    } catch (const std::exception& e) {
      NoteError(e);  // the table list below says what is wrong with the source
    }
  }
  FFromTableNames.Clear();
  // A damaged system table must not cost the rows of every other table: when the source cannot list its
  // tables, each table of the destination is tried, and one that the source lacks fails on its own.
  bool listed = false;
  if (!options_.sourceTableListUnreadable && !options_.sourceFromPages) {
    try {
      for (auto& name : fromDatabase_.TableNames()) FFromTableNames.Add(std::move(name));
      listed = true;
    } catch (const std::exception& e) {
      NoteError(e);
      FFromTableNames.Clear();
      LogError(kSourceTableListUnreadable + std::string(e.what()));
    }
  }
  if (!listed)
    for (const auto& name : FTableNames) FFromTableNames.Add(name);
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
  if (LeaveOutExternalTable(tableName)) return;
  if (!FFromTableNames.Contains(tableName)) {
    LoseTable(tableName, "Table " + tableName + " does not exist in source database");
    MarkHandled(tableName);
    return;
  }
  // A source read from its pages takes no statement, whatever its dialect.
  if (!db::IsPlainIdentifier(tableName) &&
      ((!options_.sourceFromPages && fromDatabase_.SqlDialect() < 3) || toDatabase_.SqlDialect() < 3)) {
    // Dialect 1 cannot quote a name, and such a name must never be pasted into a statement.
    LoseTable(tableName, "Table " + tableName + " cannot be copied: its name is not a plain identifier");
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
      masters.Add(db::NameFromEngine(c.qryMasterTables.FieldByName("master").AsText()));
      c.qryMasterTables.Next();
      if (TerminateProgram) {
        c.qryMasterTables.Close();
        return;
      }
    }
    c.qryMasterTables.Close();

    // A table whose masters are being copied further up this path is not entered again: that would be a
    // foreign-key cycle, which would otherwise recurse without end. Its rows that wait for the other table's
    // rows are set aside and get in once those are there.
    mastersInProgress_.Add(tableName);
    struct PathGuard {
      NameList& path;
      ~PathGuard() { path.Delete(path.size() - 1); }
    } guard{mastersInProgress_};
    for (const auto& master : masters) {
      if (TerminateProgram) return;
      if (mastersInProgress_.Contains(master)) continue;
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
  TableCopy copy;
  FindKeyFields(tableName, copy);
  copy.mayWait = setAside_ && setAside_->MayWait(tableName, [this](const std::string& master) {
    return FTransfered.Contains(master) || !FTableNames.Contains(master);
  });
  copy.withKey = options_.deep || copy.keyFields.empty() || copy.mayWait;
  if (setAside_ && !copy.mayWait)
    copy.masterCheck = std::make_unique<MissingMasterCheck>(setAside_->Graph(), tableName, toDatabase_, c.dbtMain);
  c.qrySelectFromData.Close();
  if (!options_.sourceFromPages) {
    // The rows come by "*": only the table's name must be written, in dialect 3 if it is a reserved word.
    const int sourceDialect = db::NamingDialect(fromDatabase_.SqlDialect(), {tableName});
    c.qrySelectFromData.SetSQLDialect(sourceDialect);
    c.qrySelectFromData.SetSQL(SelectFromData(tableName, sourceDialect, copy.withKey));
  }

  if (options_.sourceFromPages) {
    copy.figures.readFailure = "the database engine cannot open the source database";
  } else if (std::any_of(options_.tablesFromPages.begin(), options_.tablesFromPages.end(),
                         [&](const std::string& t) { return db::SameName(t, tableName); })) {
    copy.figures.readFailure = "the database engine ended abnormally reading it";
  } else try {
    CopyRows(tableName, copy);
  } catch (const std::exception& e) {
    NoteError(e);
    if (copy.readingSource) {
      // Every loss names its table: the rows after this point never came from the source.
      const std::string read = copy.rowsInTable == 0 && !copy.mapped
                                   ? "Table " + tableName + " could not be read: "
                                   : "Table " + tableName + " was read up to row " +
                                         report::GroupedNumber(copy.rowsInTable) + ": ";
      LogError(read + e.what());
      copy.figures.readFailure = e.what();
      reporter_.Lost({report::Loss::Kind::Table, tableName, {}, {}, read + e.what(), ErrorCode(e)});
    } else {
      LogError("The copy of table " + tableName + " stopped after row " + report::GroupedNumber(copy.rowsInTable) +
               ": " + e.what());
      copy.figures.readFailure = e.what();
      reporter_.Lost({report::Loss::Kind::Table, tableName, {}, {}, e.what(), ErrorCode(e)});
    }
    if (options_.deep && copy.readingSource) ReadPastDamage(tableName, copy);
  }
  if (options_.deep && !TerminateProgram) ReadFromPages(tableName, copy);
  FinishTable(tableName, copy);
  if (copy.figures.stopped) {
    const std::string why =
        copy.rowsInTable == 0 ? "Table " + tableName + " was not copied: the salvage was stopped"
                              : "Table " + tableName + " was copied up to row " +
                                    report::GroupedNumber(copy.rowsInTable) + ": the salvage was stopped";
    reporter_.Lost({report::Loss::Kind::Table, tableName, {}, {}, why, 0});
  }

  // Completion block. The source is only read: a failure to end its transaction loses nothing, so it is
  // rolled back quietly instead of ending the run.
  CloseSourceQuietly(c.qrySelectFromData);
  MarkHandled(tableName);
  if (c.dbtMain.InTransaction()) c.dbtMain.CommitRetaining();
  c.tblToTable.Close();
  if (setAside_) setAside_->Inserted(tableName, copy.figures.copied);
  SettleWaitingRows(/*finish=*/false);
  reporter_.AnimationStop();
}

void Engine::CopyRows(const std::string& tableName, TableCopy& copy) {
  Components& c = *c_;
  db::Query& source = c.qrySelectFromData;

  ReattachSourceIfNeeded();
  // The source is read while the rows go in, but never past the next hard commit: a source on which the
  // database engine dies costs no more rows than when each row is read just before it is copied.
  source.SetReadAhead(options_.readAhead);
  source.AllowReadAheadTo(kRowsPerCommit);
  copy.readingSource = true;
  source.Open();
  copy.readingSource = false;
  UpdateProgress("Transfering records from table " + tableName);
  reporter_.AnimationStart();
  // Values go by column name: each destination field takes the source column of the same name, or NULL.
  copy.sourceOf = MapColumns(source, copy.withKey, c.tblToTable);
  copy.mapped = true;
  // The read-ahead reads with each row the BLOBs that its copy reads, in the order it reads them.
  std::vector<std::size_t> read;
  for (int column : copy.sourceOf)
    if (column >= 0) read.push_back(static_cast<std::size_t>(column));
  source.ReadAheadBlobs(std::move(read));
  batch_->Start(/*off=*/!options_.batches);

  try {
    while (!source.Eof()) {
      if (TerminateProgram) break;
      if (options_.deep) {
        copy.lastRecord = RecordNumberOfRow(source);
        if (copy.lastRecord) copy.recordsRead.push_back(*copy.lastRecord);
      }
      CopyCurrentRow(source, copy, tableName);
      if (options_.deep) SampleEngineRow(source, copy);
      copy.readingSource = true;
      source.Next();
      copy.readingSource = false;
      if (TerminateProgram) break;
    }
    // A stop before the source's end: the rest of the table is not copied.
    if (TerminateProgram && !source.Eof()) copy.figures.stopped = true;
  } catch (...) {
    // The rows read before a failed read go in before it is handled, as they would have one by one; rows
    // read past the damage go alone.
    const bool reading = copy.readingSource;
    copy.readingSource = false;
    SendHeldRows(copy, tableName);
    batch_->Stop();
    copy.readingSource = reading;
    throw;
  }
  SendHeldRows(copy, tableName);
  batch_->Stop();
}

void Engine::CopyCurrentRow(db::Query& source, TableCopy& copy, const std::string& tableName) {
  if (!HoldRow(source, copy)) {
    SendHeldRows(copy, tableName);
    if (CopyRowAlone(source, copy, tableName)) batch_->WentInAlone();
  } else if (batch_->Full()) {
    SendHeldRows(copy, tableName);
  }
  if (copy.rowCounter + 1 >= kRowsPerCommit) SendHeldRows(copy, tableName);  // before the hard commit
  const bool committed = CommitEvery501Rows(copy);
  ++copy.rowsInTable;
  if (committed) {
    source.AllowReadAheadTo(static_cast<std::uint64_t>(copy.rowsInTable) + kRowsPerCommit);
    ReportCommitted(tableName, copy);
  }
  ReportRows(copy);
}

bool Engine::CopyRowAlone(db::Query& source, TableCopy& copy, const std::string& tableName) {
  if (auto refusal = MasterMissing(source, copy)) {
    RefuseRow(copy, tableName, RowKey(source, copy), *refusal);
    return false;
  }
  const PostOutcome outcome = PostRow(source, copy, tableName, /*loseValues=*/true);
  if (outcome.result == PostOutcome::Posted) return true;
  const db::Value* key = copy.mayWait ? &source.Field(source.FieldCount() - 1) : nullptr;
  if (outcome.result == PostOutcome::WaitsForMaster && key != nullptr && key->kind() == db::Value::Kind::Text &&
      key->AsText().size() == KeySpill::kKeySize) {
    setAside_->Add(tableName, key->AsText());
  } else {
    RefuseRow(copy, tableName, RowKey(source, copy), db::Error(outcome.message, db::ErrorKind::Constraint, outcome.code));
    if (copy.masterCheck) copy.masterCheck->Refused(outcome.message, outcome.code);
  }
  return false;
}

bool Engine::HoldRow(db::Query& source, TableCopy& copy) {
  // Rows checked for a missing master before their insert go alone: the check decides in the rows' order.
  if (!batch_->Wanted() || (copy.masterCheck && copy.masterCheck->Checking())) return false;
  // A value that cannot be assigned sends the row alone, which logs the value it loses.
  if (SetFields(source, copy, {}, [](std::size_t, const std::exception&) {}) && batch_->Hold()) return true;
  c_->tblToTable.Cancel();
  return false;
}

bool Engine::SetFields(db::Query& source, const TableCopy& copy, const std::vector<char>& nullColumns,
                       const std::function<void(std::size_t field, const std::exception& error)>& failed) {
  db::Table& target = c_->tblToTable;
  target.Insert();
  bool all = true;
  for (std::size_t i = 0; i < copy.sourceOf.size(); ++i) {
    try {
      if (copy.sourceOf[i] >= 0 && (nullColumns.empty() || !nullColumns[i]))
        target.SetFieldValue(i, source.Field(static_cast<std::size_t>(copy.sourceOf[i])));
      else
        target.ClearField(i);
    } catch (const std::exception& e) {
      all = false;
      failed(i, e);
    }
  }
  return all;
}

void Engine::SendHeldRows(TableCopy& copy, const std::string& tableName) {
  const std::size_t wentIn = batch_->Send([&] { CopyRowAlone(c_->qrySelectFromData, copy, tableName); });
  copy.figures.copied += static_cast<std::int64_t>(wentIn);
  copiedInRun_ += static_cast<std::int64_t>(wentIn);
}

std::optional<db::Error> Engine::MasterMissing(db::Query& source, TableCopy& copy) {
  if (!copy.masterCheck) return std::nullopt;
  const db::Table& target = c_->tblToTable;
  try {
    return copy.masterCheck->Refusal([&](const std::string& column) -> const db::Value* {
      for (std::size_t i = 0; i < copy.sourceOf.size(); ++i)
        if (target.FieldName(i) == column)
          return copy.sourceOf[i] >= 0 ? &source.Field(static_cast<std::size_t>(copy.sourceOf[i])) : nullptr;
      return nullptr;
    });
  } catch (const std::exception& e) {
    // The engine decides, as for every row before the check.
    NoteError(e);
    copy.masterCheck.reset();
    return std::nullopt;
  }
}

PostOutcome Engine::PostRow(db::Query& source, TableCopy& copy, const std::string& tableName, bool loseValues,
                            const std::vector<char>& nullColumns) {
  db::Table& target = c_->tblToTable;
  SetFields(source, copy, nullColumns, [&](std::size_t field, const std::exception& e) {
    NoteError(e);
    if (loseValues) LoseValue(copy, tableName, RowKey(source, copy), target.FieldName(field), e);
  });
  PostOutcome outcome;
  try {
    target.Post();
    ++copy.figures.copied;
    ++copiedInRun_;
  } catch (const std::exception& e) {
    outcome = {IsForeignKeyRefusal(e) ? PostOutcome::WaitsForMaster : PostOutcome::Refused, e.what(), ErrorCode(e)};
    target.Cancel();
  }
  return outcome;
}

void Engine::PostPageRow(TableCopy& copy, const std::string& tableName, const std::function<std::string()>& key) {
  db::Table& target = c_->tblToTable;
  try {
    target.Post();
    ++copy.figures.copied;
    ++copiedInRun_;
  } catch (const std::exception& e) {
    target.Cancel();
    RefuseRow(copy, tableName, key(), e);
  }
  const bool committed = CommitEvery501Rows(copy);
  ++copy.rowsInTable;
  if (committed) ReportCommitted(tableName, copy);
  ReportRows(copy);
}

void Engine::ReportCommitted(const std::string& tableName, const TableCopy& copy) {
  report::TableFigures figures = copy.figures;
  figures.table = tableName;
  figures.read = copy.rowsInTable;
  reporter_.TableCommitted(figures);
}

bool Engine::CommitEvery501Rows(TableCopy& copy) {
  Components& c = *c_;
  ++copy.rowCounter;
  if (copy.rowCounter < kRowsPerCommit) return false;
  c.dbtMain.Commit();
  c.tblToTable.Open();
  if (!c.dbtMain.InTransaction()) c.dbtMain.StartTransaction();
  copy.rowCounter = 0;
  return true;
}

void Engine::StartSetAside() {
  Components& c = *c_;
  setAside_.reset();
  ReferenceGraph graph;
  try {
    if (!c.dbtMain.InTransaction()) c.dbtMain.StartTransaction();
    graph = ReferenceGraph::Read(c.qrySetAside, fromDatabase_.SqlDialect() >= 3 && toDatabase_.SqlDialect() >= 3);
  } catch (const std::exception& e) {
    LogError(std::string("Unable to read the foreign keys of the destination database: ") + e.what());
    return;
  }
  SetAsideHooks hooks;
  hooks.fetch = [this](const std::string& table, const std::string& key) -> db::Query& {
    return FetchWaitingRow(table, key);
  };
  hooks.post = [this](const std::string& table, db::Query& row, const std::vector<std::string>& nullColumns) {
    return PostWaitingRow(table, row, nullColumns);
  };
  hooks.refuse = [this](const std::string& table, db::Query& row, const PostOutcome& outcome) {
    TableCopy& copy = RetryCopyFor(table);
    RefuseRow(copy, table, RowKey(row, copy), db::Error(outcome.message, db::ErrorKind::Constraint, outcome.code));
  };
  hooks.log = [this](const std::string& message) { LogError(message); };
  hooks.stopRequested = [this] {
    if (retryCopy_) ReportRows(*retryCopy_);
    return TerminateProgram;
  };
  hooks.rowDone = [this](const std::string& table) {
    TableCopy& copy = RetryCopyFor(table);
    if (!CommitEvery501Rows(copy)) return false;
    // What the commit made durable is counted now: a worker that dies later does not take it with it.
    if (copy.figures.copied > 0 || copy.figures.refused > 0 || copy.figures.values > 0) {
      report::TableFigures figures = copy.figures;
      figures.table = table;
      figures.read = 0;
      figures.topReason = copy.rowCap.MostFrequent(figures.topReasonCount);
      reporter_.TableFinished(figures);
      copy.figures.copied = copy.figures.refused = copy.figures.values = 0;
    }
    return true;
  };
  try {
    setAside_ = std::make_unique<SetAside>(
        std::move(graph), c.qrySetAside, fromDatabase_, c.FromTransaction, std::move(hooks),
        options_.waitingFolder.empty() ? nullptr : std::make_unique<WaitingRecord>(options_.waitingFolder));
    // Rows an earlier worker left waiting, of tables it handled, are tried again after this worker's first table.
    if (options_.takeOverWaitingRows)
      setAside_->TakeOver([this](const std::string& table) { return FTransfered.Contains(table); });
  } catch (const std::exception& e) {
    LogError(std::string("Unable to take over the rows set aside by the previous worker: ") + e.what());
  }
}

void Engine::SettleWaitingRows(bool finish) {
  if (!setAside_ || !setAside_->Pending()) return;
  Components& c = *c_;
  UpdateProgress(kWaitingRowsProgress);
  try {
    if (!c.dbtMain.InTransaction()) c.dbtMain.StartTransaction();
    // One source transaction for every look-up, as when reading past damage.
    ReattachSourceIfNeeded();
    if (!c.FromTransaction.InTransaction()) c.FromTransaction.StartTransaction();
    if (finish)
      setAside_->Finish();
    else
      setAside_->Settle();
  } catch (const std::exception& e) {
    NoteError(e);
    LogError(e.what());
  }
  FinishRetries();
  CloseSourceQuietly(c.qryWaitingRow);
  try {
    if (c.FromTransaction.InTransaction()) c.FromTransaction.Commit();
  } catch (const std::exception& e) {
    NoteError(e);
  }
  c.tblToTable.Close();
  if (c.dbtMain.InTransaction()) c.dbtMain.CommitRetaining();
  try {
    setAside_->Checkpoint();
  } catch (const std::exception& e) {
    LogError(e.what());
  }
}

Engine::TableCopy& Engine::RetryCopyFor(const std::string& tableName) {
  db::Table& target = c_->tblToTable;
  if (retryCopy_ && retryTable_ == tableName && target.Active() && target.TableName() == tableName) return *retryCopy_;
  if (retryTable_ != tableName) FinishRetries();
  target.Close();
  target.SetTableName(tableName);
  target.Open();
  if (!retryCopy_) {
    retryCopy_ = std::make_unique<TableCopy>();
    retryTable_ = tableName;
    FindKeyFields(tableName, *retryCopy_);
    retryCopy_->withKey = true;
  }
  return *retryCopy_;
}

void Engine::FinishRetries() {
  // Retried rows were counted as read in their table's own copy: here they add to what it copied or refused.
  if (retryCopy_) FinishTable(retryTable_, *retryCopy_);
  retryCopy_.reset();
  retryTable_.clear();
}

db::Query& Engine::FetchWaitingRow(const std::string& tableName, const std::string& key) {
  db::Query& row = c_->qryWaitingRow;
  const int dialect = db::NamingDialect(fromDatabase_.SqlDialect(), {tableName});
  const std::string sql =
      SelectFromData(tableName, dialect, true, " where " + db::SqlName(tableName, dialect) + ".RDB$DB_KEY = :DbKey");
  if (row.SQL() != sql) {
    row.SetSQLDialect(dialect);
    row.SetSQL(sql);
  } else
    row.Close();
  row.SetParam("DbKey", db::Value::Text(key));
  try {
    row.Open();
  } catch (const std::exception& e) {
    NoteError(e);
    throw;
  }
  return row;
}

PostOutcome Engine::PostWaitingRow(const std::string& tableName, db::Query& row,
                                   const std::vector<std::string>& nullColumns) {
  TableCopy& copy = RetryCopyFor(tableName);
  db::Table& target = c_->tblToTable;
  if (!copy.mapped) {
    copy.sourceOf = MapColumns(row, true, target);
    copy.mapped = true;
  }
  std::vector<char> cleared;
  if (!nullColumns.empty()) {
    cleared.assign(target.FieldCount(), 0);
    for (std::size_t i = 0; i < cleared.size(); ++i)
      for (const auto& column : nullColumns)
        if (db::SameName(target.FieldName(i), column)) cleared[i] = 1;
  }
  return PostRow(row, copy, tableName, /*loseValues=*/false, cleared);
}

void Engine::SampleEngineRow(db::Query& source, TableCopy& copy) {
  // The first rows and then every 50th, up to 200 of them.
  constexpr std::size_t kFirst = 32, kEvery = 50, kMost = 200;
  const std::size_t n = copy.recordsRead.size();
  if (n == 0 || copy.engineRows.size() >= kMost || !(n <= kFirst || n % kEvery == 0)) return;
  const auto record = RecordNumberOfRow(source);
  if (!record) return;
  pages::EngineRow row{*record, {}};
  try {
    // The values the copy read (a BLOB it did not read is not read for this).
    for (int column : copy.sourceOf)
      if (column >= 0)
        row.values.emplace_back(source.FieldNames().at(static_cast<std::size_t>(column)),
                                source.Field(static_cast<std::size_t>(column)));
  } catch (const std::exception&) {
    return;
  }
  copy.engineRows.push_back(std::move(row));
}

void Engine::ReadFromPages(const std::string& tableName, TableCopy& copy) {
  Components& c = *c_;
  db::Table& target = c.tblToTable;
  const bool refused = !copy.figures.readFailure.empty();
  // A table whose rows the engine did not all deliver and the pages do not give either: logged once, with a
  // table entry in the rejects file, and the records the pages hold when known.
  auto cannot = [&](const std::string& why, std::optional<std::uint64_t> held = std::nullopt) {
    if (!refused && !held) return;
    const std::string line = "Table " + tableName + (refused ? " cannot be read from the file's pages either: "
                                                             : ": the rows the engine did not deliver cannot be read from the file's pages: ") +
                             why +
                             (held ? " (the pages hold " + report::GroupedNumber(static_cast<std::int64_t>(*held)) +
                                         (*held == 1 ? " record" : " records") + " of it)"
                                   : std::string());
    LogError(line);
    reporter_.Lost({report::Loss::Kind::Table, tableName, {}, {}, line, 0});
    if (held) copy.figures.readFailure += (copy.figures.readFailure.empty() ? "" : "; ") + std::string("its ") +
                                          report::GroupedNumber(static_cast<std::int64_t>(*held)) +
                                          " records on the file's pages are not proven and not read";
  };
  if (!pages_) pages_ = std::make_unique<pages::PageSource>(fromDatabase_.DatabaseName());
  if (pages_->Reader() == nullptr) return cannot(pages_->why());
  for (const std::string& note : pages_->TakeNotes()) LogError(note);
  // The table's relation id and columns from the source when the engine can still say (the columns by name
  // then), otherwise the relation from the file's own records and the columns from the destination.
  std::optional<std::uint16_t> relation;
  std::vector<pages::ColumnType> columns;
  bool columnsOfSource = false;
  // A table the engine died on is not asked about again.
  const bool engineDied = std::any_of(options_.tablesFromPages.begin(), options_.tablesFromPages.end(),
                                      [&](const std::string& t) { return db::SameName(t, tableName); });
  if (fromDatabase_.Connected() && !engineDied) {
    db::Query& layout = c.qryRecordLayout;
    try {
      ReattachSourceIfNeeded(/*announce=*/false);
      layout.Close();
      layout.SetSQL("Select RDB$RELATION_ID from RDB$RELATIONS where RDB$RELATION_NAME = :Name");
      layout.SetParam("Name", db::Value::Text(tableName));
      layout.Open();
      if (!layout.Eof()) relation = static_cast<std::uint16_t>(layout.Field(0).AsInteger());
      if (relation) {
        columns = pages::ReadColumnTypes(fromDatabase_, c.FromTransaction, tableName);
        columnsOfSource = !columns.empty();
      }
    } catch (const std::exception& e) {
      NoteError(e);
    }
    CloseSourceQuietly(layout);
  }
  if (!columnsOfSource) {
    try {
      columns = pages::ReadColumnTypes(toDatabase_, c.dbtMain, tableName);
    } catch (const std::exception& e) {
      return cannot(e.what());
    }
  }
  std::string why;
  if (!relation) {
    if (!destinationColumns_) {
      destinationColumns_ = std::make_unique<std::vector<std::pair<std::string, std::vector<pages::ColumnType>>>>();
      try {
        for (const std::string& name : toDatabase_.TableNames())
          destinationColumns_->emplace_back(name, pages::ReadColumnTypes(toDatabase_, c.dbtMain, name));
      } catch (const std::exception& e) {
        destinationColumns_.reset();
        return cannot(e.what());
      }
    }
    std::vector<std::vector<pages::ColumnType>> others;
    for (const auto& [name, other] : *destinationColumns_)
      if (!db::SameName(name, tableName)) others.push_back(other);
    relation = pages_->FindRelation(columns, others, why);
  }
  if (!relation) return cannot(why);
  // Columns that only the destination names must be laid out as the file's own newest format of the table,
  // and take its field ids.
  if (const pages::RecordFormat* newest = pages_->Formats().Newest(*relation);
      !columnsOfSource && newest && !pages::FitColumnsTo(*newest, columns))
    return cannot("the destination's columns are not laid out as the file's records of the table");

  std::vector<int> columnOf(target.FieldCount(), -1);
  for (std::size_t i = 0; i < columnOf.size(); ++i)
    for (std::size_t j = 0; j < columns.size(); ++j)
      if (db::SameName(target.FieldName(i), columns[j].name)) columnOf[i] = static_cast<int>(j);
  std::sort(copy.recordsRead.begin(), copy.recordsRead.end());
  if (!c.dbtMain.InTransaction()) c.dbtMain.StartTransaction();
  if (!target.Active()) target.Open();
  // The walk tries again every record the engine did not deliver, those it found damaged included: the
  // records lost are the ones the walk cannot read either, each counted once.
  copy.figures.damagedRecords = 0;

  // A record whose primary key a row of the destination already has (the engine's copy of it, or a record
  // of the pages read before it) is not copied again.
  std::vector<std::string> keyColumns;
  for (std::size_t field : copy.keyFields) keyColumns.push_back(target.FieldName(field));
  CopiedKeys copiedKeys(toDatabase_, c.dbtMain, tableName, keyColumns);
  constexpr std::int64_t kCopiedKeysInFull = 10;
  std::int64_t alreadyCopied = 0;

  const pages::PageSource::TableResult result = pages_->ReadMissingRows(
      *relation, columns, copy.recordsRead, copy.engineRows, refused,
      [&](const pages::PageRow& row) {
        if (TerminateProgram) return;
        auto key = [&] {
          std::string text;
          for (std::size_t field : copy.keyFields) {
            if (!text.empty()) text += ", ";
            const int column = columnOf[field];
            text += target.FieldName(field) + "=" +
                    (column >= 0 ? KeyLiteral(row.row.values[static_cast<std::size_t>(column)]) : std::string("NULL"));
          }
          if (text.empty()) {
            const RecordKey dbKey = DbKey(*relation, row.at.number);
            text = RecordKeyText(std::string(dbKey.begin(), dbKey.end()));
          }
          return text;
        };
        std::vector<db::Value> keyValues;
        for (std::size_t field : copy.keyFields)
          keyValues.push_back(columnOf[field] >= 0 ? row.row.values[static_cast<std::size_t>(columnOf[field])] : db::Value());
        bool copiedBefore = false;
        try {
          copiedBefore = copiedKeys.Contains(keyValues);
        } catch (const std::exception&) {
          // The destination cannot say: its own key decides when the row is inserted.
        }
        if (copiedBefore) {
          if (++alreadyCopied <= kCopiedKeysInFull)
            LogError("Table " + tableName + ": the record on page " + std::to_string(row.at.page) + ", line " +
                     std::to_string(row.at.line) + " of the file has the key of a row the destination already holds (" + key() +
                     "): it is not copied again");
          return;
        }
        target.Insert();
        for (std::size_t i = 0; i < columnOf.size(); ++i) {
          try {
            if (columnOf[i] >= 0)
              target.SetFieldValue(i, row.row.values[static_cast<std::size_t>(columnOf[i])]);
            else
              target.ClearField(i);
          } catch (const std::exception& e) {
            LoseValue(copy, tableName, key(), target.FieldName(i), e);
          }
        }
        for (const std::string& loss : row.row.blobLosses) {
          ++copy.figures.values;
          LogError("Table " + tableName + ", row " + key() + " read from the file's pages: " + loss);
          reporter_.Lost({report::Loss::Kind::Value, tableName, key(), {}, loss, 0});
        }
        PostPageRow(copy, tableName, key);
        if (copy.rowsInTable % 256 == 0) TakeInPendingInput();
      },
      [&](const pages::RecordLoss& loss) {
        ++copy.figures.damagedRecords;
        const std::string where = "page " + std::to_string(loss.at.page) + ", line " + std::to_string(loss.at.line);
        if (copy.rowCap.Take("pages\n" + loss.reason,
                             "record of table " + tableName + " could not be read from the file's pages for the same reason",
                             "records of table " + tableName + " could not be read from the file's pages for the same reason"))
          LogError("Table " + tableName + ": the record on " + where + " of the file could not be read from its pages: " +
                   loss.reason);
        reporter_.Lost({report::Loss::Kind::Row, tableName, where, {}, loss.reason, 0});
      });
  if (!result.refused.empty()) return cannot(result.refused, result.held);
  const std::int64_t rows = static_cast<std::int64_t>(result.rows) - alreadyCopied;
  copy.figures.fromPages += rows;
  if (rows > 0 || refused)
    LogError("Table " + tableName + ": " + report::GroupedNumber(rows) + (rows == 1 ? " row" : " rows") +
             " read from the file's pages (the database engine could not read " + (refused ? "this table)" : "them)"));
  if (alreadyCopied > 0)
    LogError("Table " + tableName + ": " + report::GroupedNumber(alreadyCopied) +
             (alreadyCopied == 1 ? " record" : " records") +
             " of the file's pages had the key of a row the destination already held and " + (alreadyCopied == 1 ? "was" : "were") +
             " not copied again");
}

// The walk's view of the engine: the engine's own error handling, and the row steps for each row found.
struct Engine::DeepHost : DeepReadHost {
  DeepHost(Engine& engine, TableCopy& copy, const std::string& tableName)
      : engine(engine), copy(copy), tableName(tableName) {}
  bool StopRequested() override { return engine.TerminateProgram; }
  void Heartbeat() override { engine.ReportRows(copy); }
  void NoteError(const std::exception& e) override { engine.NoteError(e); }
  // A damaged record met here is counted in the table's summary line, not logged, so the re-attach that
  // follows it is not announced either.
  void ReattachSourceIfNeeded() override { engine.ReattachSourceIfNeeded(/*announce=*/false); }
  void CloseSourceQuietly(db::Query& query) override { engine.CloseSourceQuietly(query); }
  void CopyRow(db::Query& row) override {
    // Rows read here are not read again from the file's pages.
    if (const auto record = RecordNumberOfRow(row)) copy.recordsRead.push_back(*record);
    if (!copy.mapped) {
      copy.sourceOf = MapColumns(row, true, engine.c_->tblToTable);
      copy.mapped = true;
    }
    engine.CopyCurrentRow(row, copy, tableName);
    engine.SampleEngineRow(row, copy);
  }
  void LogError(const std::string& message) override { engine.LogError(message); }
  Engine& engine;
  TableCopy& copy;
  const std::string& tableName;
};

void Engine::ReadPastDamage(const std::string& tableName, TableCopy& copy) {
  Components& c = *c_;
  CloseSourceQuietly(c.qrySelectFromData);
  ReattachSourceIfNeeded();
  DeepHost host(*this, copy, tableName);
  const DeepReadResult result =
      salvage::ReadPastDamage(fromDatabase_, c.FromTransaction, c.qryRecordLayout, c.qryRecordByKey, tableName,
                              copy.lastRecord, host, fruitlessWalk_ ? kLimitsAfterAFruitlessWalk : DeepReadLimits{});
  if (!result.abandoned.empty() && result.recovered == 0) fruitlessWalk_ = true;
  copy.figures.recovered += result.recovered;
  copy.figures.damagedRecords += result.damagedRecords;
  copy.figures.damagedPages += result.damagedPages;
  LogError(DeepReadSummary(tableName, result));
}

void Engine::TransferGenerators() {
  UpdateProgress(kGeneratorProgress);
  TakeInPendingInput();
  generators_->Transfer();
}

std::int64_t Engine::GetGeneratorValue(const std::string& generatorName) {
  return generators_->SourceValue(generatorName);
}

void Engine::CommitDestination() {
  try {
    if (c_->dbtMain.InTransaction()) c_->dbtMain.Commit();
  } catch (const std::exception& e) {
    try {
      c_->dbtMain.Rollback();
    } catch (const std::exception&) {
    }
    throw std::runtime_error(std::string("Unable to commit the last rows copied into the destination database ") +
                             e.what());
  }
}

std::vector<std::string> ReadExclusionList(const std::string& path) {
  std::optional<std::string> text = ReadRegularFile(path);
  if (!text) throw std::runtime_error("Cannot open file " + path);
  // A NUL byte is no part of a table name: such a list is not text (UTF-16 among others), and reading it as
  // text would exclude other tables than those it names, or none, without a word.
  if (text->find('\0') != std::string::npos)
    throw std::runtime_error("Cannot open file " + path + ": it is not a text file of one table name a line");
  // A UTF-8 byte-order mark (editors put one at the start) is no part of the first table's name.
  if (text->rfind("\xEF\xBB\xBF", 0) == 0) text->erase(0, 3);
  std::vector<std::string> lines = report::ErrorLog::SplitLines(*text);
  // A final line break ends the last line; it does not begin another one.
  if (lines.back().empty()) lines.pop_back();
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
