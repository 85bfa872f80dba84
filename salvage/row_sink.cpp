/*
 * Writes source rows into the open destination table and accounts for each one as copied, refused,
 * missing a value, or set aside to wait for a missing master. Rows are either held in groups
 * through RowBatch or posted one by one. StartTable resets the per-table state and reads the
 * primary key used to name rows. SetFields sets only the columns that MapColumns mapped, and
 * StartGroups and EndGroups bracket the rows that may be grouped. Each row ends in CountRow, which
 * commits every kRowsPerCommit rows and sends the running and committed figures to the reporter.
 */
#include "salvage/row_sink.h"

#include "db/sql_name.h"
#include "pages/record_keys.h"
#include "salvage/missing_master.h"
#include "salvage/name_list.h"
#include "salvage/refused_row.h"
#include "salvage/row_batch.h"
#include "salvage/waiting_rows.h"

#include <utility>

namespace salvage {

namespace {

// The destination table's primary-key columns, in key order.
const char* const kPrimaryKeySQL =
    "Select SEGMENTS.RDB$FIELD_NAME from RDB$RELATION_CONSTRAINTS CONSTRAINTS "
    "join RDB$INDEX_SEGMENTS SEGMENTS on SEGMENTS.RDB$INDEX_NAME = CONSTRAINTS.RDB$INDEX_NAME "
    "where CONSTRAINTS.RDB$RELATION_NAME = :Table and CONSTRAINTS.RDB$CONSTRAINT_TYPE = 'PRIMARY KEY' "
    "order by SEGMENTS.RDB$FIELD_POSITION";

}  // namespace

// Only a db::Error carries an engine code; any other exception gives 0.
long ErrorCode(const std::exception& e) {
  auto* error = dynamic_cast<const db::Error*>(&e);
  return error ? error->code() : 0;
}

// With withKey_, the query's last column is the record key. A key that is not text, such as NULL,
// gives an empty string, which KeyText treats as no key.
std::string QueryRow::RecordKey() {
  if (!withKey_) return {};
  const db::Value& key = query_.Field(query_.FieldCount() - 1);
  return key.kind() == db::Value::Kind::Text ? key.AsText() : std::string();
}

// The record-key column is left out so the names are only the row's data columns.
std::vector<std::string> QueryRow::ColumnNames() const {
  std::vector<std::string> names = query_.FieldNames();
  if (withKey_ && !names.empty()) names.pop_back();
  return names;
}

RowSink::RowSink(db::Database& destination, db::Transaction& transaction, db::Table& target,
                 report::Reporter& reporter, bool groups, std::function<void(const std::exception&)> noteError)
    : destination_(destination),
      transaction_(transaction),
      target_(target),
      reporter_(reporter),
      groups_(groups),
      noteError_(std::move(noteError)),
      batch_(std::make_unique<RowBatch>(target)),
      qryPrimaryKey(destination, transaction, "qryPrimaryKey") {
  // The statement is set once here; each StartTable only changes its Table parameter.
  qryPrimaryKey.SetSQL(kPrimaryKeySQL);
}

RowSink::~RowSink() = default;

// Clears every per-table field, so no mapping, cap, figure or master check of the previous table
// carries over. MapColumns and WaitForMasters must be called again for the new table.
void RowSink::StartTable(const std::string& tableName) {
  table_ = tableName;
  sourceOf_.clear();
  mapped_ = false;
  waitIn_ = nullptr;
  masterCheck_.reset();
  rowCounter_ = 0;
  rowsInTable_ = 0;
  figures_ = {};
  rowCap_ = LogCap();
  valueCap_ = LogCap();
  keyFields_.clear();
  try {
    qryPrimaryKey.Close();
    qryPrimaryKey.SetParam("Table", db::Value::Text(tableName));
    NameList fields;
    for (std::size_t i = 0; i < target_.FieldCount(); ++i) fields.Add(target_.FieldName(i));
    for (qryPrimaryKey.Open(); !qryPrimaryKey.Eof(); qryPrimaryKey.Next()) {
      const auto field = fields.IndexOf(db::NameFromEngine(qryPrimaryKey.Field(0).AsText()));
      // A key column the target lacks makes the whole key unused, and rows are then named by their
      // record key as KeyText does.
      if (!field) {
        keyFields_.clear();
        break;
      }
      keyFields_.push_back(*field);
    }
    qryPrimaryKey.Close();
  } catch (const std::exception&) {
    // Without its key a refused row is named by its record key instead.
    keyFields_.clear();
  }
}

// The same rule as StartTable: the key is taken only if every one of its columns exists on the
// target; otherwise keyFields_ stays empty.
void RowSink::NameRowsBy(const std::vector<std::string>& primaryKey) {
  NameList fields;
  for (std::size_t i = 0; i < target_.FieldCount(); ++i) fields.Add(target_.FieldName(i));
  keyFields_.clear();
  for (const std::string& column : primaryKey) {
    const auto field = fields.IndexOf(column);
    if (!field) {
      keyFields_.clear();  // named by the record key instead
      return;
    }
    keyFields_.push_back(*field);
  }
}

// waitIn may be null. Rows refused for a missing master are then refused instead of set aside, and
// Hold keeps no record key.
void RowSink::WaitForMasters(SetAside* waitIn, std::unique_ptr<MissingMasterCheck> check) {
  waitIn_ = waitIn;
  masterCheck_ = std::move(check);
}

void RowSink::MapColumns(const std::vector<std::string>& sourceColumns) {
  NameList columns;
  for (const auto& name : sourceColumns) columns.Add(name);
  sourceOf_.assign(target_.FieldCount(), -1);
  for (std::size_t i = 0; i < sourceOf_.size(); ++i) {
    // A quoted name can differ from another column's only in case ("Note" and NOTE): the exact name first.
    for (std::size_t j = 0; j < columns.size() && sourceOf_[i] < 0; ++j)
      if (columns[j] == target_.FieldName(i)) sourceOf_[i] = static_cast<int>(j);
    if (sourceOf_[i] >= 0) continue;
    // Otherwise NameList's own look-up is used. A target column matched by neither pass stays at
    // -1 and is cleared in SetFields.
    if (auto j = columns.IndexOf(target_.FieldName(i))) sourceOf_[i] = static_cast<int>(*j);
  }
  mapped_ = true;
}

// off is true when groups were not asked for, so every row then goes alone.
void RowSink::StartGroups() { batch_->Start(/*off=*/!groups_); }

// Held rows go before Stop, which expects nothing to be held.
void RowSink::EndGroups() {
  SendHeld();
  batch_->Stop();
}

// A row that cannot be held first sends what is held, so the rows keep their order, and then goes
// alone; if it goes in, groups may resume. Returns whether this row's count made a commit.
bool RowSink::Copy(SourceRow& row) {
  if (!Hold(row)) {
    SendHeld();
    if (CopyRowAlone(row)) batch_->WentInAlone();
  } else if (batch_->Full()) {
    SendHeld();
  }
  // When this row's count will make CountRow commit, the staged rows are posted first so they fall
  // within that transaction.
  if (rowCounter_ + 1 >= kRowsPerCommit) SendHeld();  // before the hard commit
  return CountRow();
}

// Posts the row without the batch or the master check. beforePost sees the key before the insert,
// and any failed post, a foreign-key one included, is refused rather than set aside.
bool RowSink::CopyAlone(SourceRow& row, const std::function<void(const std::string& key)>& beforePost) {
  const std::string key = KeyText(row);
  SetFields(row, {}, [&](std::size_t field, const std::exception& e) {
    noteError_(e);
    LoseValue(key, target_.FieldName(field), e);
  });
  beforePost(key);
  const PostOutcome outcome = PostPending();
  if (outcome.result != PostOutcome::Posted)
    Refuse(key, db::Error(outcome.message, db::ErrorKind::Constraint, outcome.code));
  return CountRow();
}

// Inserts the row again with the named columns cleared, matched by SameName. Value errors are only
// noted, not reported as lost, and the outcome is left for the caller to settle.
PostOutcome RowSink::PostAgain(SourceRow& row, const std::vector<std::string>& nullColumns) {
  std::vector<char> cleared;
  if (!nullColumns.empty()) {
    cleared.assign(target_.FieldCount(), 0);
    for (std::size_t i = 0; i < cleared.size(); ++i)
      for (const auto& column : nullColumns)
        if (db::SameName(target_.FieldName(i), column)) cleared[i] = 1;
  }
  SetFields(row, cleared, [&](std::size_t, const std::exception& e) { noteError_(e); });
  return PostPending();
}

// For rows counted outside CountRow, only a commit triggers a report. The figures gathered since
// the last report go out as a finished table with read 0 and are then zeroed, so FinishTable later
// reports only what came after.
bool RowSink::CountRetried() {
  if (!CommitEvery501Rows()) return false;
  // What the commit made durable is counted now: a worker that dies later does not take it with it.
  if (figures_.copied > 0 || figures_.refused > 0 || figures_.values > 0) {
    report::TableFigures figures = figures_;
    figures.table = table_;
    figures.read = 0;
    figures.topReason = rowCap_.MostFrequent(figures.topReasonCount);
    reporter_.TableFinished(figures);
    figures_.copied = figures_.refused = figures_.values = 0;
  }
  return true;
}

// Builds a key line such as ID=5, CODE='A'. A key column with no mapped source column shows as
// NULL. Without a primary key the record key's text is used, and with neither the key is empty.
std::string RowSink::KeyText(SourceRow& row) {
  try {
    std::string key;
    if (!keyFields_.empty()) {
      for (std::size_t field : keyFields_) {
        if (!key.empty()) key += ", ";
        const int column = sourceOf_.empty() ? -1 : sourceOf_[field];
        key += target_.FieldName(field) + "=" +
               (column >= 0 ? KeyLiteral(row.Value(static_cast<std::size_t>(column))) : std::string("NULL"));
      }
    } else if (const std::string recordKey = row.RecordKey(); !recordKey.empty()) {
      key = RecordKeyText(recordKey);
    }
    return key;
  } catch (const std::exception&) {
    return {};  // a damaged key value: the row is named by its table alone
  }
}

// Each refusal counts once for the table and once for the run.
void RowSink::Refuse(const std::string& key, const std::exception& error) {
  ++figures_.refused;
  ++failedInRun_;
  ReportRefusedRow(reporter_, rowCap_, table_, key, error.what(), ErrorCode(error));
}

void RowSink::LoseValue(const std::string& key, const std::string& fieldName, const std::exception& error) {
  ++figures_.values;
  const std::string message = error.what();
  const long code = ErrorCode(error);
  // The cap's reason joins the field name and the reason, so the same reason on different fields
  // is counted separately. The loss is reported for every value.
  if (valueCap_.Take(fieldName + "\n" + ReasonOf(message, code),
                     "value of field " + fieldName + " table " + table_ + " could not be assigned for the same reason",
                     "values of field " + fieldName + " table " + table_ + " could not be assigned for the same reason"))
    reporter_.LogError("Unable to assign value for field " + fieldName + " table " + table_);
  reporter_.Lost({report::Loss::Kind::Value, table_, key, fieldName, message, code});
}

// A value lost while reading rather than while assigning. Its line is logged as given, without the
// cap, and the loss carries no field and code 0.
void RowSink::LoseReadValue(const std::string& key, const std::string& line, const std::string& message) {
  ++figures_.values;
  reporter_.LogError(line);
  reporter_.Lost({report::Loss::Kind::Value, table_, key, {}, message, 0});
}

void RowSink::ReportRows() {
  reporter_.RowsCopied({figures_.copied, figures_.refused, copiedInRun_, failedInRun_});
}

// The closing lines of both caps come first and give how many entries each held back. The table's
// figures then go out with every row counted for the table as read.
void RowSink::FinishTable() {
  for (const LogCap* cap : {&rowCap_, &valueCap_})
    for (const auto& closing : cap->ClosingLines()) reporter_.LogErrors(closing.line, closing.count);
  figures_.table = table_;
  figures_.read = rowsInTable_;
  figures_.topReason = rowCap_.MostFrequent(figures_.topReasonCount);
  reporter_.TableFinished(figures_);
}

// Starts a fresh insert and sets each target column from its mapped source column. Unmapped
// columns and those flagged in nullColumns are cleared; an empty nullColumns flags none. A column
// that fails goes to failed while the others are still set. Returns whether every column was set.
bool RowSink::SetFields(SourceRow& row, const std::vector<char>& nullColumns,
                        const std::function<void(std::size_t field, const std::exception& error)>& failed) {
  target_.Insert();
  bool all = true;
  for (std::size_t i = 0; i < sourceOf_.size(); ++i) {
    try {
      if (sourceOf_[i] >= 0 && (nullColumns.empty() || !nullColumns[i]))
        target_.SetFieldValue(i, row.Value(static_cast<std::size_t>(sourceOf_[i])));
      else
        target_.ClearField(i);
    } catch (const std::exception& e) {
      all = false;
      failed(i, e);
    }
  }
  return all;
}

bool RowSink::Hold(SourceRow& row) {
  // Rows checked for a missing master before their insert go alone: the check decides in the rows' order.
  if (!batch_->Wanted() || (masterCheck_ && masterCheck_->Checking())) return false;
  // A value that cannot be assigned sends the row alone, which logs the value it loses.
  if (SetFields(row, {}, [](std::size_t, const std::exception&) {}) &&
      batch_->Hold({KeyText(row), waitIn_ != nullptr ? row.RecordKey() : std::string()}))
    return true;
  // The values were already set on the target, so they are cancelled before the row goes alone and
  // sets them again.
  target_.Cancel();
  return false;
}

bool RowSink::CopyRowAlone(SourceRow& row) {
  auto valueOf = [&](std::size_t field) -> const db::Value* {
    return sourceOf_[field] >= 0 ? &row.Value(static_cast<std::size_t>(sourceOf_[field])) : nullptr;
  };
  // A missing master refuses the row before any insert is started. The values here come from the
  // source row, unlike in CopyHeldRowAlone.
  if (auto refusal = MasterMissing(valueOf)) {
    Refuse(KeyText(row), *refusal);
    return false;
  }
  SetFields(row, {}, [&](std::size_t field, const std::exception& e) {
    noteError_(e);
    LoseValue(KeyText(row), target_.FieldName(field), e);
  });
  const PostOutcome outcome = PostPending();
  if (outcome.result == PostOutcome::Posted) return true;
  // The key is built only if Settle refuses the row.
  Settle(outcome, [&] { return KeyText(row); }, waitIn_ != nullptr ? row.RecordKey() : std::string());
  return false;
}

void RowSink::CopyHeldRowAlone(const HeldRow& row) {
  // The look-up takes the values as held: the same values the insert gives the engine.
  if (auto refusal = MasterMissing([&](std::size_t field) { return &target_.PendingValue(field); })) {
    // Send made this row the pending one again, so it is cancelled before being refused.
    target_.Cancel();
    Refuse(row.key, *refusal);
    return;
  }
  const PostOutcome outcome = PostPending();
  if (outcome.result != PostOutcome::Posted) Settle(outcome, [&] { return row.key; }, row.recordKey);
}

// A row counts as copied only when Post returns. On failure the insert is cancelled so the target
// is free for the next row, and a foreign-key refusal is marked WaitsForMaster.
PostOutcome RowSink::PostPending() {
  PostOutcome outcome;
  try {
    target_.Post();
    ++figures_.copied;
    ++copiedInRun_;
  } catch (const std::exception& e) {
    outcome = {IsForeignKeyRefusal(e) ? PostOutcome::WaitsForMaster : PostOutcome::Refused, e.what(), ErrorCode(e)};
    target_.Cancel();
  }
  return outcome;
}

void RowSink::Settle(const PostOutcome& outcome, const std::function<std::string()>& key,
                     const std::string& recordKey) {
  // A row is set aside only when there is a place to wait and its record key has exactly
  // KeySpill::kKeySize bytes. Any other failure is refused, and the master check is told of it.
  if (outcome.result == PostOutcome::WaitsForMaster && waitIn_ != nullptr && recordKey.size() == KeySpill::kKeySize) {
    waitIn_->Add(table_, recordKey);
    return;
  }
  Refuse(key(), db::Error(outcome.message, db::ErrorKind::Constraint, outcome.code));
  if (masterCheck_) masterCheck_->Refused(outcome.message, outcome.code);
}

std::optional<db::Error> RowSink::MasterMissing(const std::function<const db::Value*(std::size_t field)>& valueOf) {
  // With no check, the engine alone decides. The check asks for columns by name, which are matched
  // to target columns by exact name; a name the target lacks gives nullptr.
  if (!masterCheck_) return std::nullopt;
  try {
    return masterCheck_->Refusal([&](const std::string& column) -> const db::Value* {
      for (std::size_t i = 0; i < sourceOf_.size(); ++i)
        if (target_.FieldName(i) == column) return valueOf(i);
      return nullptr;
    });
  } catch (const std::exception& e) {
    // The engine decides, as for every row before the check.
    noteError_(e);
    // After one failure the check is dropped for the rest of the table.
    masterCheck_.reset();
    return std::nullopt;
  }
}

void RowSink::SendHeld() {
  // Rows that went in with a group are counted here. Rows sent alone are counted by PostPending
  // inside CopyHeldRowAlone.
  const std::size_t wentIn = batch_->Send([&](const HeldRow& row) { CopyHeldRowAlone(row); });
  figures_.copied += static_cast<std::int64_t>(wentIn);
  copiedInRun_ += static_cast<std::int64_t>(wentIn);
}

// Counts a row, and when the count reaches kRowsPerCommit, commits, opens the target again and
// starts a transaction if the commit left none running.
bool RowSink::CommitEvery501Rows() {
  ++rowCounter_;
  if (rowCounter_ < kRowsPerCommit) return false;
  transaction_.Commit();
  target_.Open();
  if (!transaction_.InTransaction()) transaction_.StartTransaction();
  rowCounter_ = 0;
  return true;
}

bool RowSink::CountRow() {
  // The commit is checked before rowsInTable_ is raised, but ReportCommitted runs after it, so the
  // committed figures include this row.
  const bool committed = CommitEvery501Rows();
  ++rowsInTable_;
  if (committed) ReportCommitted();
  ReportRows();
  return committed;
}

// These are the same figures FinishTable sends, but reported as committed and without the cap's
// top reason.
void RowSink::ReportCommitted() {
  report::TableFigures figures = figures_;
  figures.table = table_;
  figures.read = rowsInTable_;
  reporter_.TableCommitted(figures);
}

}  // namespace salvage
