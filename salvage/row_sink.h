#pragma once
// The one road of every row into the destination, whatever read it (the table's scan, the walk past damage,
// the file's pages, the rows set aside and tried again): the column map and the values' conversion, the
// insert alone or in groups, refusals and lost values under the log's cap, and the hard commit after every
// 501 rows. A source only hands its rows over (SourceRow). What a foreign key's refusal means is the table's
// choice, made when its copy starts: final, or a wait for the master row (set aside, or looked up first).

#include "db/database.h"
#include "db/query.h"
#include "db/table.h"
#include "db/error.h"
#include "report/reporter.h"
#include "salvage/log_cap.h"
#include "salvage/set_aside.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace salvage {

class MissingMasterCheck;
class RowBatch;
struct HeldRow;

// A row as its source hands it over: its values by the source's columns.
class SourceRow {
 public:
  virtual ~SourceRow() = default;
  // The value of a source column; throws when it cannot be read (a damaged BLOB).
  virtual const db::Value& Value(std::size_t column) = 0;
  // The row's record key in the source, when it carries one; empty otherwise.
  virtual std::string RecordKey() = 0;
};

// A query's current row; with withKey its last column is the record key, no column of the table.
class QueryRow final : public SourceRow {
 public:
  QueryRow(db::Query& query, bool withKey) : query_(query), withKey_(withKey) {}
  const db::Value& Value(std::size_t column) override { return query_.Field(column); }
  std::string RecordKey() override;
  // The table's columns, in the query's order.
  std::vector<std::string> ColumnNames() const;

 private:
  db::Query& query_;
  bool withKey_;
};

// The engine's error code of an error, 0 for one of another kind.
long ErrorCode(const std::exception& e);

class RowSink {
 public:
  // A hard commit of the destination after every this many rows of a table, failed posts included.
  static constexpr int kRowsPerCommit = 501;

  // Rows go into target, in transaction on destination; noteError hears every error met on the way (a value
  // the source could not give may leave it unusable). groups: rows may go in groups (row_batch.h).
  RowSink(db::Database& destination, db::Transaction& transaction, db::Table& target, report::Reporter& reporter,
          bool groups, std::function<void(const std::exception&)> noteError);
  ~RowSink();
  RowSink(const RowSink&) = delete;
  RowSink& operator=(const RowSink&) = delete;

  // A table's rows begin, the target open on it: nothing counted yet, its columns not mapped, every refusal
  // final. Its primary key, read here, names its refused rows.
  void StartTable(const std::string& tableName);
  // The table's primary key is off for the copy: its rows are named by these columns all the same.
  void NameRowsBy(const std::vector<std::string>& primaryKey);
  bool HasPrimaryKey() const { return !keyFields_.empty(); }
  const std::vector<std::size_t>& KeyFields() const { return keyFields_; }

  // The table's choice for the rows a foreign key refuses: with waitIn, those whose master row may still
  // come wait there (by their record key); with check, rows are looked up before their insert once a key
  // has refused many (missing_master.h).
  void WaitForMasters(SetAside* waitIn, std::unique_ptr<MissingMasterCheck> check);

  // Per destination field, the source column of the same name (the exact name first, then without regard
  // to case), or none: that field gets NULL.
  void MapColumns(const std::vector<std::string>& sourceColumns);
  bool Mapped() const { return mapped_; }
  const std::vector<int>& SourceOf() const { return sourceOf_; }

  // Between StartGroups and EndGroups, rows whose values all convert may be held and go in groups; EndGroups
  // sends what is held.
  void StartGroups();
  void EndGroups();

  // A row the engine read: held for a group, or inserted alone with the values that can be assigned (each
  // value lost logged). Counted; the hard commit after every 501 rows (what is held goes in before it).
  // True when this row's count committed.
  bool Copy(SourceRow& row);
  // A row that cannot be read again (from the file's pages): inserted alone, its refusal final. beforePost
  // is called with the row's key once its values are set. Counted and committed as Copy.
  bool CopyAlone(SourceRow& row, const std::function<void(const std::string& key)>& beforePost);

  // A row tried again: inserted alone with the named columns NULL, nothing logged; the caller settles a
  // refusal (Refuse). CountRetried then counts it: true when the destination committed, and what the commit
  // made durable is reported at once.
  PostOutcome PostAgain(SourceRow& row, const std::vector<std::string>& nullColumns);
  bool CountRetried();

  // The row's key text: its primary-key values, or else its record key; empty when they cannot be read.
  std::string KeyText(SourceRow& row);
  // The one place where a row's final refusal by the destination is logged (within the log's cap), counted
  // and reported as a loss; key names the row.
  void Refuse(const std::string& key, const std::exception& error);
  // A value the reading lost (a row read from the file's pages without one of its BLOBs): logged as line.
  void LoseReadValue(const std::string& key, const std::string& line, const std::string& message);
  // The cap on the table's repeated losses of whole rows.
  LogCap& RowCap() { return rowCap_; }

  report::TableFigures& Figures() { return figures_; }
  std::int64_t RowsRead() const { return rowsInTable_; }
  void ReportRows();
  // The table's end: the closing lines of its capped losses, then its figures.
  void FinishTable();

 private:
  // Sets row's values on a new pending row of the target (the columns marked in nullColumns left NULL);
  // each value that cannot be assigned stays NULL and goes to failed. True when every value was assigned.
  bool SetFields(SourceRow& row, const std::vector<char>& nullColumns,
                 const std::function<void(std::size_t field, const std::exception& error)>& failed);
  // Sets the row on the target and holds it, when every value converts.
  bool Hold(SourceRow& row);
  // The row alone: the missing-master look-up, insert with the values that convert, post, and the refusal's
  // handling. True when it went in.
  bool CopyRowAlone(SourceRow& row);
  // A row of a refused group, pending again with its values as held.
  void CopyHeldRowAlone(const HeldRow& row);
  // Posts the pending row and counts it.
  PostOutcome PostPending();
  // A refused row: set aside when it waits for its master row and may, refused for good otherwise.
  void Settle(const PostOutcome& outcome, const std::function<std::string()>& key, const std::string& recordKey);
  // The refusal the engine would give the row because the master row it references is missing, when the
  // table's copy checks that; valueOf gives its value of a destination field (nullptr: none).
  std::optional<db::Error> MasterMissing(const std::function<const db::Value*(std::size_t field)>& valueOf);
  void SendHeld();
  void LoseValue(const std::string& key, const std::string& fieldName, const std::exception& error);
  // Counts a row, posted or not, and commits hard after every 501; true when it committed.
  bool CommitEvery501Rows();
  bool CountRow();
  void ReportCommitted();

  db::Database& destination_;
  db::Transaction& transaction_;
  db::Table& target_;
  report::Reporter& reporter_;
  bool groups_;
  std::function<void(const std::exception&)> noteError_;
  std::unique_ptr<RowBatch> batch_;
  db::Query qryPrimaryKey;
  std::int64_t copiedInRun_ = 0;
  std::int64_t failedInRun_ = 0;

  // The table's copy.
  std::string table_;
  std::vector<int> sourceOf_;
  bool mapped_ = false;
  std::vector<std::size_t> keyFields_;  // the destination fields of the table's primary key
  SetAside* waitIn_ = nullptr;
  std::unique_ptr<MissingMasterCheck> masterCheck_;
  int rowCounter_ = 0;  // rows since the last hard commit, failed posts included
  std::int64_t rowsInTable_ = 0;
  report::TableFigures figures_;
  LogCap rowCap_, valueCap_;
};

}  // namespace salvage
