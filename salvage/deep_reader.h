#pragma once
// Reading a table past damage, record by record: after the table's scan failed, the records it did not
// reach are read one by one by their record keys, walking the table's data pages as its pointer pages list
// them, and each row that can still be read goes through the row steps of the copy. A page none of whose
// records can be read counts as one damaged page; a record that cannot be read as one damaged record.
// A walk that meets a long run of failures (kGiveUpAfterFailures records in a row, or kGiveUpAfter of
// failures with no record the engine answered for) is abandoned: a damaged system table can make every
// record fail alike, each failure costing a new attachment.

#include "db/query.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace salvage {

inline constexpr std::int64_t kGiveUpAfterFailures = 1000;
inline constexpr std::chrono::seconds kGiveUpAfter{15};

// The source query of a table. With withKey each row also carries its record key as its last column, so
// that reading past damage can go on after the last row the scan delivered, and a row can be named by it.
// The name is written for the source's dialect.
std::string SelectFromData(const std::string& tableName, int dialect, bool withKey, const std::string& where = {});

// True for errors after which the source attachment no longer answers.
bool LeavesSourceUnusable(const std::exception& e);

// What the walk found.
struct DeepReadResult {
  std::int64_t recovered = 0;
  std::int64_t damagedRecords = 0;
  std::int64_t damagedPages = 0;
  // Rows the engine read from damaged records that failed the checks and were not copied (the host counts
  // them as damaged records).
  std::int64_t unproven = 0;
  // The engine refuses every statement on the table (a damaged pointer page or first data page).
  bool noRecordByKey = false;
  // Why the walk ended before the table's last record ("" when it did not).
  std::string abandoned;
};

// The engine's side of the walk.
class DeepReadHost {
 public:
  virtual ~DeepReadHost() = default;
  virtual bool StopRequested() = 0;
  // Called at every record the walk tries (the run's heartbeat; the host keeps it cheap).
  virtual void Heartbeat() = 0;
  virtual void NoteError(const std::exception& e) = 0;
  // After an error that left the source unusable, attaches it again (quietly: the summary line counts it).
  virtual void ReattachSourceIfNeeded() = 0;
  virtual void CloseSourceQuietly(db::Query& query) = 0;
  // The row steps for the row the query holds; its last column is the record key. False when the row is
  // not copied because it is not proven to hold what the source holds (salvage/deep_row_proof.h): the host
  // has logged and counted it as a damaged record.
  virtual bool CopyRow(db::Query& row) = 0;
  virtual void LogError(const std::string& message) = 0;
};

struct DeepReadLimits {
  std::int64_t failuresInARow = kGiveUpAfterFailures;
  std::chrono::steady_clock::duration withoutARow = kGiveUpAfter;
};

// After a walk of the run gave up without reading a single row, the damage is evidently not local to one
// table (a damaged system table makes every record fail alike): later walks give up much sooner.
inline constexpr DeepReadLimits kLimitsAfterAFruitlessWalk{25, std::chrono::seconds(5)};

// Walks the table's records after lastRecord (all of them when none), on the source's attachment and its
// transaction, with two queries of that transaction for the table's layout and for one record by its key.
// Errors of its own preparation are logged through the host; the result counts what the walk found.
DeepReadResult ReadPastDamage(db::Database& source, db::Transaction& transaction, db::Query& layout,
                              db::Query& byKey, const std::string& tableName,
                              std::optional<std::uint64_t> lastRecord, DeepReadHost& host,
                              DeepReadLimits limits = {});

// The walk's summary line for the log.
std::string DeepReadSummary(const std::string& tableName, const DeepReadResult& result);

}  // namespace salvage
