#include "salvage/deep_reader.h"

#include "db/error.h"
#include "db/query.h"
#include "db/sql_name.h"
#include "pages/record_keys.h"
#include "report/run_summary.h"

#include <stdexcept>
#include <vector>

namespace salvage {

namespace {

std::string Count(std::int64_t n, const char* one, const char* many) {
  return report::GroupedNumber(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string SelectFromData(const std::string& tableName, int dialect, bool withKey, const std::string& where) {
  const std::string name = db::SqlName(tableName, dialect);
  if (!withKey) return "Select * from " + name;
  return "Select " + name + ".*, " + name + ".RDB$DB_KEY from " + name + where;
}

bool LeavesSourceUnusable(const std::exception& e) {
  auto* error = dynamic_cast<const db::Error*>(&e);
  return error && (error->kind() == db::ErrorKind::Bugcheck || error->kind() == db::ErrorKind::ConnectionLost);
}

DeepReadResult ReadPastDamage(db::Database& source, db::Transaction& transaction, db::Query& layout,
                              db::Query& byKey, const std::string& tableName,
                              std::optional<std::uint64_t> lastRecord, DeepReadHost& host, DeepReadLimits limits) {
  using Clock = std::chrono::steady_clock;
  DeepReadResult result;
  // The walk runs in one source transaction of its own: a transaction per look-up would write the
  // damaged file's header and inventory pages thousands of times.
  auto startSourceTransaction = [&] {
    if (!transaction.InTransaction()) transaction.StartTransaction();
  };
  try {
    host.ReattachSourceIfNeeded();
    startSourceTransaction();

    layout.SetSQL("Select RDB$RELATION_ID from RDB$RELATIONS where RDB$RELATION_NAME = :Name");
    layout.SetParam("Name", db::Value::Text(tableName));
    layout.Open();
    if (layout.Eof()) throw std::runtime_error("Table " + tableName + " has no relation id in the source database");
    const auto relation = static_cast<std::uint16_t>(layout.Field(0).AsInteger());
    layout.SetSQL("Select MON$PAGE_SIZE from MON$DATABASE");
    layout.Open();
    const auto pageSize = static_cast<std::uint32_t>(layout.Field(0).AsInteger());
    layout.SetSQL(
        "Select RDB$PAGE_NUMBER, RDB$PAGE_SEQUENCE from RDB$PAGES where RDB$RELATION_ID = :Relation and "
        "RDB$PAGE_TYPE = 4");
    layout.SetParam("Relation", db::Value::Integer(relation));
    std::vector<PointerPageRef> pointerPages;
    for (layout.Open(); !layout.Eof(); layout.Next())
      pointerPages.push_back({static_cast<std::uint32_t>(layout.Field(0).AsInteger()),
                              static_cast<std::uint32_t>(layout.Field(1).AsInteger())});
    layout.Close();

    const RecordPages pages = ListRecordPages(source.DatabaseName(), pageSize, relation, pointerPages);
    result.damagedPages += pages.damagedPointerPages;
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
      result.noRecordByKey = !LeavesSourceUnusable(e);
    }

    // A page none of whose records can be fetched, the first few tries already failing alike without a
    // consistency check, counts as one unreadable page, not as as many unreadable records.
    constexpr int kTriesBeforeGivingUpAPage = 8;
    std::int64_t failuresInARow = 0;
    // The clock of a run of failures: since the last look-up the engine answered (with a row or without).
    Clock::time_point lastAnswer = Clock::now();
    bool sourceGone = false;
    for (std::size_t p = 0; p < pages.pages.size(); ++p) {
      const RecordPage& page = pages.pages[p];
      if (host.StopRequested() || sourceGone || result.noRecordByKey || !result.abandoned.empty()) break;
      if (page.damaged) {
        ++result.damagedPages;
        continue;
      }
      bool answered = false, bugchecked = false;
      std::int64_t failed = 0;
      for (std::uint32_t line = 0; line < page.lines; ++line) {
        const std::uint64_t record = RecordNumber(pageSize, page.sequence, line);
        if (lastRecord && record <= *lastRecord) continue;
        if (host.StopRequested()) break;
        host.Heartbeat();
        host.ReattachSourceIfNeeded();
        if (!source.Connected()) {
          sourceGone = true;
          break;
        }
        startSourceTransaction();
        const RecordKey key = DbKey(relation, record);
        byKey.SetParam("DbKey", db::Value::Text(std::string(key.begin(), key.end())));
        try {
          byKey.Open();
        } catch (const std::exception& e) {
          host.NoteError(e);
          ++failed;
          if (LeavesSourceUnusable(e)) bugchecked = true;
          // A long run of failures with no row read: the damage is not local to a few records.
          if (++failuresInARow >= limits.failuresInARow) {
            result.abandoned = Count(failuresInARow, "record", "records") + " in a row could not be read";
            break;
          }
          if (Clock::now() - lastAnswer >= limits.withoutARow) {
            result.abandoned =
                "no record could be read for " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.withoutARow).count()) +
                " seconds";
            break;
          }
          if (!answered && !bugchecked && failed >= kTriesBeforeGivingUpAPage) break;
          continue;
        }
        answered = true;
        failuresInARow = 0;
        lastAnswer = Clock::now();
        if (!byKey.Eof()) ++(host.CopyRow(byKey) ? result.recovered : result.unproven);
        byKey.Close();
      }
      if (!answered && !bugchecked && failed > 0 && result.abandoned.empty())
        ++result.damagedPages;
      else
        result.damagedRecords += failed;
    }
  } catch (const std::exception& e) {
    host.NoteError(e);
    host.LogError(e.what());
  }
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
