#include "salvage/deep_reader.h"

#include "db/error.h"
#include "db/query.h"
#include "db/sql_name.h"
#include "pages/record_keys.h"
#include "report/run_summary.h"

#include <stdexcept>
#include <vector>

namespace salvage {

std::string SelectFromData(const std::string& tableName, int dialect, bool withKey, const std::string& where) {
  const std::string name = db::SqlName(tableName, dialect);
  if (!withKey) return "Select * from " + name;
  return "Select " + name + ".*, " + name + ".RDB$DB_KEY from " + name + where;
}

bool LeavesSourceUnusable(const std::exception& e) {
  auto* error = dynamic_cast<const db::Error*>(&e);
  return error && (error->kind() == db::ErrorKind::Bugcheck || error->kind() == db::ErrorKind::ConnectionLost);
}

namespace {

using Clock = std::chrono::steady_clock;

std::string Count(std::int64_t n, const char* one, const char* many) {
  return report::GroupedNumber(n) + " " + (n == 1 ? one : many);
}

// The walk runs in one source transaction of its own: a transaction per look-up would write the damaged
// file's header and inventory pages thousands of times.
void StartSourceTransaction(db::Transaction& transaction) {
  if (!transaction.InTransaction()) transaction.StartTransaction();
}

std::uint16_t RelationIdOf(db::Query& layout, const std::string& tableName) {
  layout.SetSQL("Select RDB$RELATION_ID from RDB$RELATIONS where RDB$RELATION_NAME = :Name");
  layout.SetParam("Name", db::Value::Text(tableName));
  layout.Open();
  if (layout.Eof()) throw std::runtime_error("Table " + tableName + " has no relation id in the source database");
  return static_cast<std::uint16_t>(layout.Field(0).AsInteger());
}

std::uint32_t PageSizeOf(db::Query& layout) {
  layout.SetSQL("Select MON$PAGE_SIZE from MON$DATABASE");
  layout.Open();
  return static_cast<std::uint32_t>(layout.Field(0).AsInteger());
}

std::vector<PointerPageRef> PointerPagesOf(db::Query& layout, std::uint16_t relation) {
  layout.SetSQL(
      "Select RDB$PAGE_NUMBER, RDB$PAGE_SEQUENCE from RDB$PAGES where RDB$RELATION_ID = :Relation and "
      "RDB$PAGE_TYPE = 4");
  layout.SetParam("Relation", db::Value::Integer(relation));
  std::vector<PointerPageRef> pointerPages;
  for (layout.Open(); !layout.Eof(); layout.Next())
    pointerPages.push_back({static_cast<std::uint32_t>(layout.Field(0).AsInteger()),
                            static_cast<std::uint32_t>(layout.Field(1).AsInteger())});
  layout.Close();
  return pointerPages;
}

// Prepares the look-up of one record by its key. Returns whether the engine refuses every statement on the
// table.
bool PrepareLookUpByKey(db::Database& source, db::Query& byKey, const std::string& tableName, DeepReadHost& host) {
  const int dialect = db::NamingDialect(source.SqlDialect(), {tableName});
  byKey.SetSQLDialect(dialect);
  byKey.SetSQL(SelectFromData(tableName, dialect, true,
                              " where " + db::SqlName(tableName, dialect) + ".RDB$DB_KEY = :DbKey"));
  // A NULL key names no record, so this look-up fails only when the engine refuses every statement on the
  // table: a damaged pointer page or first data page fails even the statement's preparation.
  byKey.SetParam("DbKey", db::Value());
  try {
    byKey.Open();
    byKey.Close();
  } catch (const std::exception& e) {
    host.NoteError(e);
    return !LeavesSourceUnusable(e);
  }
  return false;
}

// A page none of whose records can be fetched, the first few tries already failing alike without a
// consistency check, counts as one unreadable page, not as as many unreadable records.
constexpr int kTriesBeforeGivingUpAPage = 8;

// The walk over the table's listed data pages, one record at a time by its key, with the run of failures it
// watches. It counts into the result as it goes, so that what it found stands when an error ends it.
class WalkByKey {
 public:
  WalkByKey(db::Database& source, db::Transaction& transaction, db::Query& byKey, DeepReadHost& host,
            DeepReadLimits limits, DeepReadResult& result, std::uint16_t relation, std::uint32_t pageSize,
            std::optional<std::uint64_t> lastRecord)
      : source_(source), transaction_(transaction), byKey_(byKey), host_(host), limits_(limits), result_(result),
        relation_(relation), pageSize_(pageSize), lastRecord_(lastRecord) {}

  void Walk(const std::vector<RecordPage>& pages) {
    for (const RecordPage& page : pages) {
      if (host_.StopRequested() || sourceGone_ || result_.noRecordByKey || !result_.abandoned.empty()) return;
      WalkPage(page);
    }
  }

 private:
  // What the tries on one page met.
  struct PageTries {
    bool answered = false;    // the engine answered a look-up (with a row or without)
    bool bugchecked = false;  // a failure left the source unusable
    std::int64_t failed = 0;
  };

  void WalkPage(const RecordPage& page);
  // Tries one record; false when the page's walk ends here.
  bool TryRecord(std::uint64_t record, PageTries& tries);
  void TakeAnswer(PageTries& tries);
  bool TakeFailure(const std::exception& e, PageTries& tries);
  bool RunOfFailuresTooLong();

  db::Database& source_;
  db::Transaction& transaction_;
  db::Query& byKey_;
  DeepReadHost& host_;
  const DeepReadLimits limits_;
  DeepReadResult& result_;
  const std::uint16_t relation_;
  const std::uint32_t pageSize_;
  const std::optional<std::uint64_t> lastRecord_;
  std::int64_t failuresInARow_ = 0;
  // The clock of a run of failures: since the last look-up the engine answered (with a row or without).
  Clock::time_point lastAnswer_ = Clock::now();
  bool sourceGone_ = false;
};

void WalkByKey::WalkPage(const RecordPage& page) {
  if (page.damaged) {
    ++result_.damagedPages;
    return;
  }
  PageTries tries;
  for (std::uint32_t line = 0; line < page.lines; ++line) {
    const std::uint64_t record = RecordNumber(pageSize_, page.sequence, line);
    if (lastRecord_ && record <= *lastRecord_) continue;
    if (!TryRecord(record, tries)) break;
  }
  if (!tries.answered && !tries.bugchecked && tries.failed > 0 && result_.abandoned.empty())
    ++result_.damagedPages;
  else
    result_.damagedRecords += tries.failed;
}

bool WalkByKey::TryRecord(std::uint64_t record, PageTries& tries) {
  if (host_.StopRequested()) return false;
  host_.Heartbeat();
  host_.ReattachSourceIfNeeded();
  if (!source_.Connected()) {
    sourceGone_ = true;
    return false;
  }
  StartSourceTransaction(transaction_);
  const RecordKey key = DbKey(relation_, record);
  byKey_.SetParam("DbKey", db::Value::Text(std::string(key.begin(), key.end())));
  try {
    byKey_.Open();
  } catch (const std::exception& e) {
    return TakeFailure(e, tries);
  }
  TakeAnswer(tries);
  return true;
}

// The engine answered: the run of failures ends, and the row it read, if any, goes through the row steps.
void WalkByKey::TakeAnswer(PageTries& tries) {
  tries.answered = true;
  failuresInARow_ = 0;
  lastAnswer_ = Clock::now();
  if (!byKey_.Eof()) ++(host_.CopyRow(byKey_) ? result_.recovered : result_.unproven);
  byKey_.Close();
}

// Returns whether the page's walk goes on after the failure.
bool WalkByKey::TakeFailure(const std::exception& e, PageTries& tries) {
  host_.NoteError(e);
  ++tries.failed;
  if (LeavesSourceUnusable(e)) tries.bugchecked = true;
  ++failuresInARow_;
  if (RunOfFailuresTooLong()) return false;
  return tries.answered || tries.bugchecked || tries.failed < kTriesBeforeGivingUpAPage;
}

// A long run of failures with no row read: the damage is not local to a few records, and the walk is
// abandoned.
bool WalkByKey::RunOfFailuresTooLong() {
  if (failuresInARow_ >= limits_.failuresInARow) {
    result_.abandoned = Count(failuresInARow_, "record", "records") + " in a row could not be read";
    return true;
  }
  if (Clock::now() - lastAnswer_ >= limits_.withoutARow) {
    result_.abandoned = "no record could be read for " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits_.withoutARow).count()) +
                        " seconds";
    return true;
  }
  return false;
}

// Closes the walk's queries and ends its transaction; errors on the way are noted, not raised.
void EndWalk(db::Transaction& transaction, db::Query& layout, db::Query& byKey, DeepReadHost& host) {
  host.CloseSourceQuietly(byKey);
  host.CloseSourceQuietly(layout);
  try {
    if (transaction.InTransaction()) transaction.Commit();
  } catch (const std::exception& e) {
    host.NoteError(e);
    try {
      if (transaction.InTransaction()) transaction.Rollback();
    } catch (const std::exception& rollbackError) {
      host.NoteError(rollbackError);
    }
  }
}

}  // namespace

DeepReadResult ReadPastDamage(db::Database& source, db::Transaction& transaction, db::Query& layout,
                              db::Query& byKey, const std::string& tableName,
                              std::optional<std::uint64_t> lastRecord, DeepReadHost& host, DeepReadLimits limits) {
  DeepReadResult result;
  try {
    host.ReattachSourceIfNeeded();
    StartSourceTransaction(transaction);
    const std::uint16_t relation = RelationIdOf(layout, tableName);
    const std::uint32_t pageSize = PageSizeOf(layout);
    std::vector<PointerPageRef> pointerPages = PointerPagesOf(layout, relation);
    const RecordPages pages = ListRecordPages(source.DatabaseName(), pageSize, relation, std::move(pointerPages));
    result.damagedPages += pages.damagedPointerPages;
    result.noRecordByKey = PrepareLookUpByKey(source, byKey, tableName, host);
    WalkByKey(source, transaction, byKey, host, limits, result, relation, pageSize, lastRecord).Walk(pages.pages);
  } catch (const std::exception& e) {
    host.NoteError(e);
    host.LogError(e.what());
  }
  EndWalk(transaction, layout, byKey, host);
  return result;
}

std::string DeepReadSummary(const std::string& tableName, const DeepReadResult& r) {
  std::string unread;
  if (r.damagedRecords > 0) unread = Count(r.damagedRecords, "damaged record", "damaged records");
  if (r.damagedPages > 0)
    unread += (unread.empty() ? "" : " and ") + Count(r.damagedPages, "damaged page", "damaged pages");
  std::string line = "Table " + tableName + " was read past the damage record by record: " +
                     Count(r.recovered, "row", "rows") + " recovered; ";
  if (r.unproven > 0)
    line += Count(r.unproven, "row", "rows") + " read from damaged records failed the checks and " +
            (r.unproven == 1 ? "was" : "were") + " not copied; ";
  if (r.noRecordByKey) return line + "the database engine cannot read any record of it by its key";
  if (!r.abandoned.empty())
    return line + (unread.empty() ? "" : unread + " could not be read; ") + "abandoned because " + r.abandoned;
  return line + (unread.empty() ? "every other record was read" : unread + " could not be read");
}

}  // namespace salvage
