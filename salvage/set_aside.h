#pragma once
// Rows that a foreign key refused only because the row they reference is not in the destination yet: they are
// set aside by their source record key and tried again once rows have reached the tables they reference, pass
// after pass until a pass puts no further row in. A foreign-key cycle that no order can satisfy (each side's
// row waiting for the other's) is broken by inserting the waiting rows of one table of the cycle with their
// nullable cycle-closing columns NULL, and setting those columns by the row's primary key afterwards. What is
// still refused at the end is refused for good and logged once, with the engine's message of its last try.

#include "db/query.h"
#include "salvage/waiting_rows.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace salvage {

// The destination's foreign keys, as much of them as the retries need.
struct ForeignKey {
  std::string detail, master;        // table names
  std::vector<std::string> columns;  // the detail's columns
  std::vector<std::string> masterColumns;  // the master's columns they refer to, in the same order
  bool nullable = true;              // every column of it may be NULL
  std::string name;                  // the constraint's
  // The detail columns' types (RDB$FIELD_TYPE) when every column on both sides is a whole number
  // (SMALLINT, INTEGER or BIGINT without a scale); empty otherwise.
  std::vector<short> integerTypes;
};

// The tables' references: which tables a table's rows wait for, the cycles, and the columns that close them.
class ReferenceGraph {
 public:
  ReferenceGraph() = default;
  // quotedNames: both databases are of dialect 3, so every name can be written into a statement; otherwise
  // only plain identifiers can.
  ReferenceGraph(std::vector<ForeignKey> keys, std::map<std::string, std::vector<std::string>> rowKeys,
                 bool quotedNames = false);
  // The destination's foreign keys and primary keys, read through a query on it.
  static ReferenceGraph Read(db::Query& query, bool quotedNames);

  const std::vector<ForeignKey>& Keys() const { return keys_; }
  // The tables that table references, itself included when it references itself.
  std::vector<std::string> Masters(const std::string& table) const;
  bool ReferencesItself(const std::string& table) const;
  // The nullable foreign keys of table whose master lies on a cycle through table, when table has a row key
  // (RowKeyColumns) to set them by afterwards and every name can be written into a statement (any name with
  // quotedNames, only plain identifiers without); empty otherwise.
  std::vector<const ForeignKey*> CycleClosingKeys(const std::string& table) const;
  // Their columns, primary-key columns aside.
  std::vector<std::string> CycleClosingColumns(const std::string& table) const;
  // What finds one of table's rows again: its primary key, or else a unique constraint whose columns are all
  // NOT NULL; empty when it has neither.
  const std::vector<std::string>& RowKeyColumns(const std::string& table) const;

 private:
  bool Reaches(const std::string& from, const std::string& to) const;
  std::vector<ForeignKey> keys_;
  std::map<std::string, std::vector<std::string>> rowKeys_;
  bool quotedNames_ = false;
};

// What posting one row gave.
struct PostOutcome {
  enum Result { Posted, WaitsForMaster, Refused } result = Posted;
  std::string message;  // the engine's message when not posted
  long code = 0;        // and its error code
};

// What the set-aside needs from the run: read a source row again, post it, log.
struct SetAsideHooks {
  // The source row of table with the given record key, on a query that stays positioned on it (Eof when the
  // record is gone). Throws when the source cannot be read.
  std::function<db::Query&(const std::string& table, const std::string& key)> fetch;
  // Posts that row into table, with the named columns NULL; logs nothing.
  std::function<PostOutcome(const std::string& table, db::Query& row, const std::vector<std::string>& nullColumns)>
      post;
  // Refuses a row for good (the run's one place that logs and counts that), row positioned on its source row.
  std::function<void(const std::string& table, db::Query& row, const PostOutcome& outcome)> refuse;
  std::function<void(const std::string& message)> log;
  // Called now and then during long passes (progress and stop requests); true when the run is to stop.
  std::function<bool()> stopRequested;
  // After each retried row that was posted or tried: the run's commit cadence. True when the destination
  // committed (then the list of waiting rows is written again).
  std::function<bool(const std::string& table)> rowDone;
};

class SetAside {
 public:
  // update runs statements on the destination in the run's transaction; the source's rows are looked up on
  // queries of the source's connection and transaction. With a record, the waiting rows' keys are kept in the
  // run's folder of waiting rows (waiting_rows.h), where the next worker finds them; without, in files of
  // this process alone.
  SetAside(ReferenceGraph graph, db::Query& update, db::Database& source, db::Transaction& sourceTransaction,
           SetAsideHooks hooks, std::unique_ptr<WaitingRecord> record = nullptr);
  ~SetAside();

  // Takes over the rows that earlier workers of the run left waiting, of the tables handled says are done
  // (the others are copied again, and their rows set aside again): they wait here from now on, and are tried
  // at the next Settle. Returns how many.
  std::uint64_t TakeOver(const std::function<bool(const std::string& table)>& handled);
  // Writes the list of the rows waiting now; call right after the destination committed.
  void Checkpoint();

  // Whether a row of table that a foreign key refuses may still get in later: a table it references is not
  // copied yet (a cycle) or has rows waiting itself, or the table references itself. Otherwise the refusal is
  // final at once, and nothing is held for it.
  bool MayWait(const std::string& table, const std::function<bool(const std::string&)>& copied) const;
  void Add(const std::string& table, const std::string& key);
  // Rows that reached table outside the retries (its own copy).
  void Inserted(const std::string& table, std::int64_t rows);
  std::uint64_t Waiting() const;
  const ReferenceGraph& Graph() const { return graph_; }
  // Rows wait, or rows are in without their cycle-closing columns.
  bool Pending() const;

  // Tries the waiting rows again, pass after pass, while rows get in.
  void Settle();
  // At the end of the run: settles, breaks the cycles that still hold rows back, sets their columns, and refuses
  // every row still waiting, logging each once.
  void Finish();

 private:
  struct Group;
  // One pass over a table's waiting rows, last set aside first; returns the rows that got in.
  std::int64_t Retry(Group& group, const std::vector<std::string>& nullColumns, bool last);
  // Where a retried row goes: in (counted), back to waiting, or refused for good.
  void Sort(Group& group, const std::string& key, db::Query& row, const PostOutcome& outcome,
            const std::vector<std::string>& nullColumns, bool last, KeySpill& stillWaiting, std::int64_t& in);
  void SetCycleColumns(Group& group);
  // Whether every row that row's cycle-closing columns refer to is in the source: only then may the row go in
  // with them NULL, as those rows will follow.
  bool ReferencedRowsInSource(const std::string& table, db::Query& row);
  std::int64_t Stamp(const std::string& table) const;
  Group& GroupOf(const std::string& table);
  std::unique_ptr<KeySpill> NewSpill();
  void Retire(std::unique_ptr<KeySpill> spill);
  // A final refusal in a pass: refused through the hook, then noted, so that a worker that dies before the
  // next commit does not leave it listed as waiting.
  void RefuseForGood(Group& group, const std::string& key, db::Query& row, const PostOutcome& outcome);
  void NoteRefused(Group& group, const std::string& key);

  ReferenceGraph graph_;
  db::Query& update_;
  db::Database& source_;
  db::Transaction& sourceTransaction_;
  std::vector<std::unique_ptr<db::Query>> lookups_;  // one prepared look-up per master key
  SetAsideHooks hooks_;
  std::vector<std::unique_ptr<Group>> groups_;  // in the order their tables first set a row aside
  std::map<std::string, std::int64_t> inserted_;
  bool stopped_ = false;
  std::unique_ptr<WaitingRecord> record_;
  // The pass under way: its group, the keys of the group's file not tried yet (the first untried_), and
  // the file of the keys that wait again.
  Group* retrying_ = nullptr;
  std::uint64_t untried_ = 0;
  KeySpill* stillWaiting_ = nullptr;
};

// True for an error that is a foreign-key violation (the engine's code isc_foreign_key).
bool IsForeignKeyRefusal(const std::exception& e);

}  // namespace salvage
