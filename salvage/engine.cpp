#include "salvage/engine.h"

#include "db/error.h"
#include "db/query.h"
#include "db/sql_name.h"
#include "db/table.h"
#include "pages/record_keys.h"
#include "pages/regular_file.h"
#include "report/error_log.h"
#include "report/run_summary.h"
#include "salvage/copied_keys.h"
#include "salvage/deep_reader.h"
#include "salvage/deep_row_proof.h"
#include "salvage/file_identity.h"
#include "salvage/generators.h"
#include "salvage/missing_master.h"
#include "salvage/page_proof.h"
#include "salvage/page_tier.h"
#include "salvage/row_estimate.h"
#include "salvage/row_sink.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>

namespace salvage {

namespace {

const char* const kReattachingSource = "The source database stopped answering after the error above; connecting to it again";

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

std::optional<std::uint64_t> RecordNumberOfRow(db::Query& source) {
  const db::Value& key = source.Field(source.FieldCount() - 1);
  if (key.kind() != db::Value::Kind::Text) return std::nullopt;
  return RecordNumberOfKey(key.AsText());
}

// A row read from the file's pages: its values by the columns it was decoded for, and its record key.
class PageSourceRow final : public SourceRow {
 public:
  PageSourceRow(const pages::PageRow& row, std::uint16_t relation) : row_(row), relation_(relation) {}
  const db::Value& Value(std::size_t column) override { return row_.row.values.at(column); }
  std::string RecordKey() override {
    const salvage::RecordKey key = DbKey(relation_, row_.at.number);
    return std::string(key.begin(), key.end());
  }

 private:
  const pages::PageRow& row_;
  std::uint16_t relation_;
};

// The tables left without a key of their own while keys are off, each with its primary key's columns (empty:
// none). A foreign key is dropped because its own table was empty or because the table it references was; a
// table it references whose own primary or unique key stays on was not empty, so then its own table was.
std::vector<std::pair<std::string, std::vector<std::string>>> TablesWithKeysOff(
    const std::vector<DestinationKey>& keys) {
  using Kind = DestinationKey::Kind;
  std::vector<std::pair<std::string, std::vector<std::string>>> tables;
  const auto entry = [&](const std::string& table) -> std::vector<std::string>& {
    for (auto& [name, primaryKey] : tables)
      if (name == table) return primaryKey;
    return tables.emplace_back(table, std::vector<std::string>{}).second;
  };
  const auto ownKeysOff = [&](const std::string& table) {
    return std::any_of(keys.begin(), keys.end(), [&](const DestinationKey& key) {
      return key.table == table &&
             (key.kind == Kind::Primary || key.kind == Kind::Unique || key.kind == Kind::UniqueIndex);
    });
  };
  for (const DestinationKey& key : keys) {
    if (key.kind == Kind::Primary)
      entry(key.table) = key.columns;
    else if (key.kind == Kind::Unique || key.kind == Kind::UniqueIndex ||
             (key.kind == Kind::Foreign && !ownKeysOff(key.referencedTable)))
      entry(key.table);
  }
  return tables;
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
        qryWaitingRow(from, FromTransaction, "qryWaitingRow"),
        qrySetAside(to, dbtMain, "qrySetAside") {
    qryMasterTables.SetSQL(kMasterTablesSQL);
  }
  db::Transaction FromTransaction;
  db::Transaction dbtMain;
  db::Query qryMasterTables;
  db::Table tblToTable;
  db::Query qrySelectFromData;
  // Reading past damage: the table's relation id, the page size and pointer pages; one record by its key.
  db::Query qryRecordLayout;
  db::Query qryRecordByKey;
  // Rows set aside: one source row by its key; the destination's references, and the statements that set a
  // cycle's columns afterwards.
  db::Query qryWaitingRow;
  db::Query qrySetAside;
};

// One table's reading: what its source rows carry, and what the page tier needs to know of them.
struct Engine::TableCopy {
  // Each source row carries its record key as its last column (the deep option, a table without a primary
  // key, whose rows the rejects file names by it, or one whose rows may wait for their master row).
  bool withKey = false;
  // The record number of the last row the scan delivered (deep option only).
  std::optional<std::uint64_t> lastRecord;
  // Set while the source is opened or fetched: an error then is a failed source read.
  bool readingSource = false;
  // The record numbers of the rows the engine delivered (deep option only), so that rows read from the
  // file's pages are not copied twice.
  std::vector<std::uint64_t> recordsRead;
  // Some of those rows with their values (deep option only): the pages must give them again, value by value,
  // before any row is read from them.
  std::vector<pages::EngineRow> engineRows;
  // The checks a row read past damage must pass, and the damaged records they refused (logged then, and
  // not tried again from the file's pages).
  std::unique_ptr<DeepRowProof> rowProof;
  std::int64_t unproven = 0;
  // The file's pages prove that every record of the table was read (deep option, ReadFromPages).
  bool pagesHoldNoMore = false;
};

Engine::Engine(db::Database& fromDatabase, db::Database& toDatabase, report::Reporter& reporter,
               EngineOptions options)
    : fromDatabase_(fromDatabase),
      toDatabase_(toDatabase),
      reporter_(reporter),
      options_(std::move(options)),
      c_(std::make_unique<Components>(fromDatabase, toDatabase)),
      sink_(std::make_unique<RowSink>(toDatabase, c_->dbtMain, c_->tblToTable, reporter, options_.batches,
                                      [this](const std::exception& e) { NoteError(e); })),
      keysOff_(TablesWithKeysOff(options_.keysOff)) {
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

void Engine::LogError(const std::string& message) {
  // Another line while a table's read-failure lines are held: they go first, as the errors they then are.
  if (heldFailure_.Active()) heldFailure_.Release(reporter_);
  reporter_.LogError(message);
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
  if (announce) LogError(kReattachingSource);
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
  // Not when reading the source's system tables ended an earlier worker, nor with the deep option: its page
  // tier reads the file beside the engine, whose inventory on disk one more source transaction changes.
  if (!options_.sourceTableListUnreadable && !options_.deep)
    for (const RowEstimate& estimate : EstimateRows(fromDatabase_, {FTableNames.begin(), FTableNames.end()})) {
      reporter_.RowsExpected(estimate.table, estimate.rows.value_or(-1));
      for (const RecordPage& page : estimate.zeroedLineIndex) LoseZeroedLines(estimate.table, page);
    }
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
  if (!c_->dbtMain.InTransaction()) c_->dbtMain.StartTransaction();
  if (FTransfered.Contains(tableName) || LeaveOutTable(tableName)) return;
  reporter_.TableStarted(tableName);
  if (!TransferMasters(tableName)) return;  // stopped
  TableCopy copy;
  StartTableCopy(tableName, copy);
  ReadTable(tableName, copy);
  EndTableCopy(tableName);
}

bool Engine::LeaveOutTable(const std::string& tableName) {
  if (LeaveOutExternalTable(tableName)) return true;
  if (!FFromTableNames.Contains(tableName)) {
    LoseTable(tableName, "Table " + tableName + " does not exist in source database");
    MarkHandled(tableName);
    return true;
  }
  // A source read from its pages takes no statement, whatever its dialect.
  if (!db::IsPlainIdentifier(tableName) &&
      ((!options_.sourceFromPages && fromDatabase_.SqlDialect() < 3) || toDatabase_.SqlDialect() < 3)) {
    // Dialect 1 cannot quote a name, and such a name must never be pasted into a statement.
    LoseTable(tableName, "Table " + tableName + " cannot be copied: its name is not a plain identifier");
    MarkHandled(tableName);
    return true;
  }
  return false;
}

bool Engine::TransferMasters(const std::string& tableName) {
  Components& c = *c_;
  c.qryMasterTables.Close();
  c.qryMasterTables.SetParam("Table", db::Value::Text(tableName));
  try {
    NameList masters;
    c.qryMasterTables.Open();
    while (!c.qryMasterTables.Eof()) {
      if (TerminateProgram) {
        c.qryMasterTables.Close();
        return false;
      }
      masters.Add(db::NameFromEngine(c.qryMasterTables.FieldByName("master").AsText()));
      c.qryMasterTables.Next();
      if (TerminateProgram) {
        c.qryMasterTables.Close();
        return false;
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
      if (TerminateProgram) return false;
      if (mastersInProgress_.Contains(master)) continue;
      TransferTable(master);
      if (TerminateProgram) return false;
    }
  } catch (const std::exception& e) {
    NoteError(e);
    LogError("Unable to find relationship for table " + tableName + " " + e.what());
  }
  return true;
}

Engine::KeysOffList::const_iterator Engine::KeysOffOf(const std::string& tableName) const {
  return std::find_if(keysOff_.begin(), keysOff_.end(), [&](const auto& table) { return table.first == tableName; });
}

bool Engine::KeysOff(const std::string& tableName) const { return KeysOffOf(tableName) != keysOff_.end(); }

void Engine::StartTableCopy(const std::string& tableName, TableCopy& copy) {
  Components& c = *c_;
  c.tblToTable.Close();
  c.tblToTable.SetTableName(tableName);
  c.tblToTable.Open();
  sink_->StartTable(tableName);
  const auto keysOff = KeysOffOf(tableName);
  bool mayWait = false;
  if (keysOff != keysOff_.end()) {
    // Its keys are off for the copy: its rows go in whatever the order of masters and details, and the keys,
    // added back after the run, refuse those that break them. Its primary key, dropped, still names its rows.
    sink_->WaitForMasters(nullptr, nullptr);
    if (!keysOff->second.empty()) sink_->NameRowsBy(keysOff->second);
  } else {
    // A row that a foreign key refuses waits for its master row while that may still come; otherwise, once a
    // key has refused many rows, rows are looked up before their insert.
    mayWait = setAside_ && setAside_->MayWait(tableName, [this](const std::string& master) {
      return FTransfered.Contains(master) || !FTableNames.Contains(master);
    });
    std::unique_ptr<MissingMasterCheck> check;
    if (setAside_ && !mayWait)
      check = std::make_unique<MissingMasterCheck>(setAside_->Graph(), tableName, toDatabase_, c.dbtMain);
    sink_->WaitForMasters(mayWait ? setAside_.get() : nullptr, std::move(check));
  }
  copy.withKey = options_.deep || !sink_->HasPrimaryKey() || mayWait;
  c.qrySelectFromData.Close();
  if (!options_.sourceFromPages) {
    // The rows come by "*": only the table's name must be written, in dialect 3 if it is a reserved word.
    const int sourceDialect = db::NamingDialect(fromDatabase_.SqlDialect(), {tableName});
    c.qrySelectFromData.SetSQLDialect(sourceDialect);
    c.qrySelectFromData.SetSQL(SelectFromData(tableName, sourceDialect, copy.withKey));
  }
}

bool Engine::EngineDiedOn(const std::string& tableName) const {
  return std::any_of(options_.tablesFromPages.begin(), options_.tablesFromPages.end(),
                     [&](const std::string& t) { return db::SameName(t, tableName); });
}

void Engine::ReadTable(const std::string& tableName, TableCopy& copy) {
  // Read-failure lines still held when the table's work ends early (an error that ends the run) go as errors.
  struct ReleaseHeldLines {
    Engine& engine;
    ~ReleaseHeldLines() {
      try {
        if (engine.heldFailure_.Active()) engine.heldFailure_.Release(engine.reporter_);
      } catch (...) {
      }
    }
  } releaseHeldLines{*this};
  if (options_.sourceFromPages) {
    sink_->Figures().readFailure = "the database engine cannot open the source database";
    if (options_.deep) heldFailure_.Begin();
  } else if (EngineDiedOn(tableName)) {
    sink_->Figures().readFailure = "the database engine ended abnormally reading it";
    if (options_.deep) heldFailure_.Begin();
  } else try {
    CopyRows(tableName, copy);
  } catch (const std::exception& e) {
    NoteError(e);
    ReportBrokenCopy(tableName, copy, e);
    if (options_.deep && copy.readingSource) ReadPastDamage(tableName, copy);
  }
  if (options_.deep && !TerminateProgram) ReadFromPages(tableName, copy);
  SettleReadFailure(tableName, copy);
}

void Engine::ReportBrokenCopy(const std::string& tableName, const TableCopy& copy, const std::exception& e) {
  const std::int64_t rows = sink_->RowsRead();
  sink_->Figures().readFailure = e.what();
  if (copy.readingSource) {
    // Every loss names its table: the rows after this point never came from the source.
    const std::string read = rows == 0 && !sink_->Mapped()
                                 ? "Table " + tableName + " could not be read: "
                                 : "Table " + tableName + " was read up to row " + report::GroupedNumber(rows) + ": ";
    // Read further past the damage, the table may yet be recovered whole.
    if (options_.deep) heldFailure_.Begin();
    heldFailure_.Log(reporter_, read + e.what(),
                     report::Loss{report::Loss::Kind::Table, tableName, {}, {}, read + e.what(), ErrorCode(e)});
  } else {
    LogError("The copy of table " + tableName + " stopped after row " + report::GroupedNumber(rows) + ": " +
             e.what());
    reporter_.Lost({report::Loss::Kind::Table, tableName, {}, {}, e.what(), ErrorCode(e)});
  }
}

void Engine::EndTableCopy(const std::string& tableName) {
  Components& c = *c_;
  sink_->FinishTable();
  const report::TableFigures& figures = sink_->Figures();
  if (figures.stopped) {
    const std::int64_t rows = sink_->RowsRead();
    const std::string why = rows == 0 ? "Table " + tableName + " was not copied: the salvage was stopped"
                                      : "Table " + tableName + " was copied up to row " + report::GroupedNumber(rows) +
                                            ": the salvage was stopped";
    reporter_.Lost({report::Loss::Kind::Table, tableName, {}, {}, why, 0});
  }

  // The source is only read: a failure to end its transaction loses nothing, so it is rolled back quietly
  // instead of ending the run.
  CloseSourceQuietly(c.qrySelectFromData);
  MarkHandled(tableName);
  if (c.dbtMain.InTransaction()) c.dbtMain.CommitRetaining();
  c.tblToTable.Close();
  if (setAside_) setAside_->Inserted(tableName, figures.copied);
  SettleWaitingRows(/*finish=*/false);
  reporter_.AnimationStop();
}

void Engine::CopyRows(const std::string& tableName, TableCopy& copy) {
  db::Query& source = c_->qrySelectFromData;

  ReattachSourceIfNeeded();
  // The source is read while the rows go in, but never past the next hard commit: a source on which the
  // database engine dies costs no more rows than when each row is read just before it is copied.
  source.SetReadAhead(options_.readAhead);
  source.AllowReadAheadTo(RowSink::kRowsPerCommit);
  copy.readingSource = true;
  source.Open();
  copy.readingSource = false;
  UpdateProgress("Transfering records from table " + tableName);
  reporter_.AnimationStart();
  QueryRow row(source, copy.withKey);
  sink_->MapColumns(row.ColumnNames());
  // The read-ahead reads with each row the BLOBs that its copy reads, in the order it reads them.
  std::vector<std::size_t> read;
  for (int column : sink_->SourceOf())
    if (column >= 0) read.push_back(static_cast<std::size_t>(column));
  source.ReadAheadBlobs(std::move(read));
  sink_->StartGroups();

  try {
    while (!source.Eof()) {
      if (TerminateProgram) break;
      if (options_.deep) {
        copy.lastRecord = RecordNumberOfRow(source);
        if (copy.lastRecord) copy.recordsRead.push_back(*copy.lastRecord);
      }
      if (sink_->Copy(row))
        source.AllowReadAheadTo(static_cast<std::uint64_t>(sink_->RowsRead()) + RowSink::kRowsPerCommit);
      if (options_.deep) SampleEngineRow(source, copy);
      copy.readingSource = true;
      source.Next();
      copy.readingSource = false;
      if (TerminateProgram) break;
    }
    // A stop before the source's end: the rest of the table is not copied.
    if (TerminateProgram && !source.Eof()) sink_->Figures().stopped = true;
  } catch (...) {
    // The rows read before a failed read go in before it is handled, as they would have one by one; rows
    // read past the damage go alone.
    const bool reading = copy.readingSource;
    copy.readingSource = false;
    sink_->EndGroups();
    copy.readingSource = reading;
    throw;
  }
  sink_->EndGroups();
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
  // The rows tried again go through the row sink, each table's in a copy of their own (RetryRowsOf).
  hooks.post = [this](const std::string& table, db::Query& row, const std::vector<std::string>& nullColumns) {
    RetryRowsOf(table);
    QueryRow source(row, /*withKey=*/true);
    if (!sink_->Mapped()) sink_->MapColumns(source.ColumnNames());
    return sink_->PostAgain(source, nullColumns);
  };
  hooks.refuse = [this](const std::string& table, db::Query& row, const PostOutcome& outcome) {
    RetryRowsOf(table);
    QueryRow source(row, /*withKey=*/true);
    sink_->Refuse(sink_->KeyText(source), db::Error(outcome.message, db::ErrorKind::Constraint, outcome.code));
  };
  hooks.log = [this](const std::string& message) { LogError(message); };
  hooks.stopRequested = [this] {
    if (!retryTable_.empty()) sink_->ReportRows();
    return TerminateProgram;
  };
  hooks.rowDone = [this](const std::string& table) {
    RetryRowsOf(table);
    return sink_->CountRetried();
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
  reporter_.PhaseBegan(report::RunPhase::WaitingRows);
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

void Engine::RetryRowsOf(const std::string& tableName) {
  db::Table& target = c_->tblToTable;
  if (retryTable_ == tableName && target.Active() && target.TableName() == tableName) return;
  if (retryTable_ != tableName) FinishRetries();
  target.Close();
  target.SetTableName(tableName);
  target.Open();
  if (retryTable_.empty()) {
    retryTable_ = tableName;
    sink_->StartTable(tableName);
  }
}

void Engine::FinishRetries() {
  // Retried rows were counted as read in their table's own copy: here they add to what it copied or refused.
  if (!retryTable_.empty()) sink_->FinishTable();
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
    for (int column : sink_->SourceOf())
      if (column >= 0)
        row.values.emplace_back(source.FieldNames().at(static_cast<std::size_t>(column)),
                                source.Field(static_cast<std::size_t>(column)));
  } catch (const std::exception&) {
    return;
  }
  copy.engineRows.push_back(std::move(row));
}

// The table's relation in the file, and the columns its records are decoded for.
struct Engine::PagesTable {
  std::uint16_t relation = 0;
  std::vector<pages::ColumnType> columns;
};

void Engine::ReadFromPages(const std::string& tableName, TableCopy& copy) {
  if (!pages_) pages_ = std::make_unique<pages::PageSource>(fromDatabase_.DatabaseName());
  if (pages_->Reader() == nullptr) return PagesCannotGive(tableName, pages_->why());
  // How the file had to be read: each record lost for it is logged and counted on its own.
  for (const std::string& note : pages_->TakeNotes()) reporter_.LogErrors(note, 0);
  if (const std::optional<PagesTable> table = FindOnPages(tableName)) CopyFromPages(tableName, copy, *table);
}

void Engine::PagesCannotGive(const std::string& tableName, const std::string& why, std::optional<std::uint64_t> held) {
  report::TableFigures& figures = sink_->Figures();
  const bool refused = !figures.readFailure.empty();
  if (!refused && !held) return;
  const std::string line = "Table " + tableName + (refused ? " cannot be read from the file's pages either: "
                                                           : ": the rows the engine did not deliver cannot be read from the file's pages: ") +
                           why +
                           (held ? " (the pages hold " + report::GroupedNumber(static_cast<std::int64_t>(*held)) +
                                       (*held == 1 ? " record" : " records") + " of it)"
                                 : std::string());
  LogError(line);
  reporter_.Lost({report::Loss::Kind::Table, tableName, {}, {}, line, 0});
  if (held) figures.readFailure += (figures.readFailure.empty() ? "" : "; ") + std::string("its ") +
                                   report::GroupedNumber(static_cast<std::int64_t>(*held)) +
                                   " records on the file's pages are not proven and not read";
}

std::optional<Engine::PagesTable> Engine::FindOnPages(const std::string& tableName) {
  Components& c = *c_;
  // The table's relation id and columns from the source when the engine can still say (the columns by name
  // then), otherwise the relation from the file's own records and the columns from the destination.
  std::optional<std::uint16_t> relation;
  PagesTable table;
  bool columnsOfSource = false;
  // A table the engine died on is not asked about again.
  if (fromDatabase_.Connected() && !EngineDiedOn(tableName)) {
    db::Query& layout = c.qryRecordLayout;
    try {
      ReattachSourceIfNeeded(/*announce=*/false);
      layout.Close();
      layout.SetSQL("Select RDB$RELATION_ID from RDB$RELATIONS where RDB$RELATION_NAME = :Name");
      layout.SetParam("Name", db::Value::Text(tableName));
      layout.Open();
      if (!layout.Eof()) relation = static_cast<std::uint16_t>(layout.Field(0).AsInteger());
      if (relation) {
        table.columns = pages::ReadColumnTypes(fromDatabase_, c.FromTransaction, tableName);
        columnsOfSource = !table.columns.empty();
      }
    } catch (const std::exception& e) {
      NoteError(e);
    }
    CloseSourceQuietly(layout);
  }
  if (!columnsOfSource) {
    try {
      table.columns = pages::ReadColumnTypes(toDatabase_, c.dbtMain, tableName);
    } catch (const std::exception& e) {
      PagesCannotGive(tableName, e.what());
      return std::nullopt;
    }
  }
  std::string why;
  if (!relation) relation = RelationOfLayout(tableName, table.columns, why);
  if (!relation) {
    PagesCannotGive(tableName, why);
    return std::nullopt;
  }
  table.relation = *relation;
  // Columns that only the destination names must be laid out as the file's own newest format of the table,
  // and take its field ids.
  if (const pages::RecordFormat* newest = pages_->Formats().Newest(table.relation);
      !columnsOfSource && newest && !pages::FitColumnsTo(*newest, table.columns)) {
    PagesCannotGive(tableName, "the destination's columns are not laid out as the file's records of the table");
    return std::nullopt;
  }
  return table;
}

std::optional<std::uint16_t> Engine::RelationOfLayout(const std::string& tableName,
                                                      const std::vector<pages::ColumnType>& columns, std::string& why) {
  if (!destinationColumns_) {
    destinationColumns_ = std::make_unique<std::vector<std::pair<std::string, std::vector<pages::ColumnType>>>>();
    try {
      for (const std::string& name : toDatabase_.TableNames())
        destinationColumns_->emplace_back(name, pages::ReadColumnTypes(toDatabase_, c_->dbtMain, name));
    } catch (const std::exception& e) {
      destinationColumns_.reset();
      why = e.what();
      return std::nullopt;
    }
  }
  std::vector<std::vector<pages::ColumnType>> others;
  for (const auto& [name, other] : *destinationColumns_)
    if (!db::SameName(name, tableName)) others.push_back(other);
  return pages_->FindRelation(columns, others, why);
}

void Engine::CopyFromPages(const std::string& tableName, TableCopy& copy, const PagesTable& table) {
  Components& c = *c_;
  db::Table& target = c.tblToTable;
  const bool refused = !sink_->Figures().readFailure.empty();
  std::vector<std::string> columnNames;
  for (const pages::ColumnType& column : table.columns) columnNames.push_back(column.name);
  sink_->MapColumns(columnNames);
  std::sort(copy.recordsRead.begin(), copy.recordsRead.end());
  if (!c.dbtMain.InTransaction()) c.dbtMain.StartTransaction();
  if (!target.Active()) target.Open();
  // The walk tries again every record the engine did not deliver, those it found damaged included: the
  // records lost are the ones the walk cannot read either, each counted once.
  sink_->Figures().damagedRecords = copy.unproven;

  // A record whose primary key a row of the destination already has (the engine's copy of it, or a record
  // of the pages read before it) is not copied again.
  std::vector<std::string> keyColumns;
  for (std::size_t field : sink_->KeyFields()) keyColumns.push_back(target.FieldName(field));
  CopiedKeys copiedKeys(toDatabase_, c.dbtMain, tableName, keyColumns, !KeysOff(tableName));
  std::int64_t alreadyCopied = 0;

  const pages::PageSource::TableResult result = pages_->ReadMissingRows(
      table.relation, table.columns, copy.recordsRead, copy.engineRows, refused,
      [&](const pages::PageRow& row) { CopyPageRow(tableName, row, table.relation, copiedKeys, alreadyCopied); },
      [&](const pages::RecordLoss& loss) { LoseRecordOnPages(tableName, loss); });
  if (!result.refused.empty()) return PagesCannotGive(tableName, result.refused, result.held);
  const std::int64_t rows = static_cast<std::int64_t>(result.rows) - alreadyCopied;
  sink_->Figures().fromPages += rows;
  // Every record the file's pages hold for the table was read, by the engine or from the pages, and the pages
  // are all the table has.
  std::string unlisted;
  copy.pagesHoldNoMore = result.read && result.losses == 0 && alreadyCopied == 0 &&
                         copy.recordsRead.size() + result.rows == result.held &&
                         pages_->Reader()->ReadsEveryListedPage(table.relation, unlisted);
  if (rows > 0 || refused)
    heldFailure_.Log(reporter_, "Table " + tableName + ": " + report::GroupedNumber(rows) +
                                    (rows == 1 ? " row" : " rows") + " read from the file's pages (the database engine could not read " +
                                    (refused ? "this table)" : "them)"));
  if (alreadyCopied > 0)
    LogError("Table " + tableName + ": " + report::GroupedNumber(alreadyCopied) +
             (alreadyCopied == 1 ? " record" : " records") +
             " of the file's pages had the key of a row the destination already held and " + (alreadyCopied == 1 ? "was" : "were") +
             " not copied again");
}

void Engine::CopyPageRow(const std::string& tableName, const pages::PageRow& row, std::uint16_t relation,
                         CopiedKeys& copiedKeys, std::int64_t& alreadyCopied) {
  constexpr std::int64_t kCopiedKeysInFull = 10;
  if (TerminateProgram) return;
  PageSourceRow source(row, relation);
  std::vector<db::Value> keyValues;
  for (std::size_t field : sink_->KeyFields()) {
    const int column = sink_->SourceOf()[field];
    keyValues.push_back(column >= 0 ? source.Value(static_cast<std::size_t>(column)) : db::Value());
  }
  bool copiedBefore = false;
  try {
    copiedBefore = copiedKeys.Contains(keyValues);
  } catch (const std::exception&) {
    // The destination cannot say: its own key decides when the row is inserted.
  }
  if (copiedBefore) {
    if (++alreadyCopied <= kCopiedKeysInFull)
      LogError("Table " + tableName + ": the record on page " + std::to_string(row.at.page) + ", line " +
               std::to_string(row.at.line) + " of the file has the key of a row the destination already holds (" +
               sink_->KeyText(source) + "): it is not copied again");
    return;
  }
  sink_->CopyAlone(source, [&](const std::string& key) {
    for (const std::string& loss : row.row.blobLosses)
      sink_->LoseReadValue(key, "Table " + tableName + ", row " + key + " read from the file's pages: " + loss, loss);
  });
  if (sink_->RowsRead() % 256 == 0) TakeInPendingInput();
}

void Engine::LoseZeroedLines(const std::string& tableName, const RecordPage& page) {
  // Without the deep option nothing reads these records: each line is a loss, the page one log entry.
  const std::string line =
      "Table " + tableName + ": data page " + std::to_string(page.page) +
      " of the source file has a damaged line index, its last " + std::to_string(page.zeroedLines) +
      " entries zeroed: the database engine does not see the records of those lines (\"Recover rows past damaged "
      "records\" reads them from the page where their places can be proven)";
  reporter_.LogErrors(line, page.zeroedLines);
  for (std::uint32_t at = page.lines - page.zeroedLines; at < page.lines; ++at)
    reporter_.Lost({report::Loss::Kind::Row, tableName,
                    "page " + std::to_string(page.page) + ", line " + std::to_string(at), {}, line, 0});
}

void Engine::LoseRecordOnPages(const std::string& tableName, const pages::RecordLoss& loss) {
  ++sink_->Figures().damagedRecords;
  const std::string where = "page " + std::to_string(loss.at.page) + ", line " + std::to_string(loss.at.line);
  if (sink_->RowCap().Take("pages\n" + loss.reason,
                           "record of table " + tableName + " could not be read from the file's pages for the same reason",
                           "records of table " + tableName + " could not be read from the file's pages for the same reason"))
    LogError("Table " + tableName + ": the record on " + where + " of the file could not be read from its pages: " +
             loss.reason);
  reporter_.Lost({report::Loss::Kind::Row, tableName, where, {}, loss.reason, 0});
}

// The walk's view of the engine: the engine's own error handling, and the row sink for each row found.
struct Engine::DeepHost : DeepReadHost {
  DeepHost(Engine& engine, TableCopy& copy, const std::string& tableName)
      : engine(engine), copy(copy), tableName(tableName) {}
  bool StopRequested() override { return engine.TerminateProgram; }
  void Heartbeat() override { engine.sink_->ReportRows(); }
  void NoteError(const std::exception& e) override { engine.NoteError(e); }
  // A damaged record met here is counted in the table's summary line, not logged, so the re-attach that
  // follows it is not announced either.
  void ReattachSourceIfNeeded() override { engine.ReattachSourceIfNeeded(/*announce=*/false); }
  void CloseSourceQuietly(db::Query& query) override { engine.CloseSourceQuietly(query); }
  bool CopyRow(db::Query& row) override {
    // Rows read here are not read again from the file's pages, nor are those the checks refuse.
    if (const auto record = RecordNumberOfRow(row)) copy.recordsRead.push_back(*record);
    QueryRow source(row, /*withKey=*/true);
    if (!engine.sink_->Mapped()) engine.sink_->MapColumns(source.ColumnNames());
    if (!engine.ProvenPastDamage(row, copy, tableName)) return false;
    engine.sink_->Copy(source);
    engine.SampleEngineRow(row, copy);
    return true;
  }
  void LogError(const std::string& message) override { engine.LogError(message); }
  Engine& engine;
  TableCopy& copy;
  const std::string& tableName;
};

void Engine::ReadPastDamage(const std::string& tableName, TableCopy& copy) {
  Components& c = *c_;
  CloseSourceQuietly(c.qrySelectFromData);
  if (sourceNeedsReattach_) heldFailure_.Log(reporter_, kReattachingSource);
  ReattachSourceIfNeeded(/*announce=*/false);
  DeepHost host(*this, copy, tableName);
  const DeepReadResult result =
      salvage::ReadPastDamage(fromDatabase_, c.FromTransaction, c.qryRecordLayout, c.qryRecordByKey, tableName,
                              copy.lastRecord, host, fruitlessWalk_ ? kLimitsAfterAFruitlessWalk : DeepReadLimits{});
  if (!result.abandoned.empty() && result.recovered == 0) fruitlessWalk_ = true;
  report::TableFigures& figures = sink_->Figures();
  figures.recovered += result.recovered;
  figures.damagedRecords += result.damagedRecords;
  figures.damagedPages += result.damagedPages;
  heldFailure_.Log(reporter_, DeepReadSummary(tableName, result));
}

void Engine::SettleReadFailure(const std::string& tableName, TableCopy& copy) {
  if (!heldFailure_.Active()) return;
  report::TableFigures& figures = sink_->Figures();
  const bool recovered = copy.pagesHoldNoMore && copy.unproven == 0 && !figures.stopped && !TerminateProgram;
  figures.readInFull = recovered;
  report::TableFigures settled = figures;
  settled.read = sink_->RowsRead();
  heldFailure_.Settle(reporter_, recovered, "Table " + tableName + ": " + report::RunSummary::AllRecovered(settled));
}

bool Engine::ProvenPastDamage(db::Query& row, TableCopy& copy, const std::string& tableName) {
  if (!copy.rowProof) {
    if (!pages_) pages_ = std::make_unique<pages::PageSource>(fromDatabase_.DatabaseName());
    std::vector<pages::ColumnType> columns;
    try {
      columns = pages::ReadColumnTypes(fromDatabase_, c_->FromTransaction, tableName);
    } catch (const std::exception& e) {
      NoteError(e);  // then only what the values show is checked
    }
    std::vector<std::string> keyColumns;
    for (std::size_t field : sink_->KeyFields()) keyColumns.push_back(c_->tblToTable.FieldName(field));
    std::unique_ptr<CopiedKeys> keys;
    if (!keyColumns.empty()) try {
        keys = std::make_unique<CopiedKeys>(toDatabase_, c_->dbtMain, tableName, keyColumns, !KeysOff(tableName));
      } catch (const std::exception&) {
        // The destination's own key decides when the row is inserted.
      }
    copy.rowProof = std::make_unique<DeepRowProof>(*pages_, std::move(columns), std::move(keys), keyColumns);
  }
  const auto refusal = copy.rowProof->Check(row);
  if (!refusal) return true;
  ++copy.unproven;
  ++sink_->Figures().damagedRecords;
  if (sink_->RowCap().Take("past the damage\n" + refusal->why,
                           "record of table " + tableName + " read past the damage was not copied for the same reason",
                           "records of table " + tableName + " read past the damage were not copied for the same reason"))
    LogError("Table " + tableName + ": the record at " + refusal->where +
             " of the file, read by the database engine past the damage, is not copied: " + refusal->why);
  reporter_.Lost({report::Loss::Kind::Row, tableName, refusal->where, {}, refusal->why, 0});
  return false;
}

void Engine::TransferGenerators() {
  reporter_.PhaseBegan(report::RunPhase::Generators);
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
