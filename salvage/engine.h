#pragma once
// The salvage run: the work list of tables, the copy of each table with its masters first, and the
// generators. It talks to its caller only through report::Reporter.

#include "db/database.h"
#include "db/error.h"
#include "report/reporter.h"
#include "salvage/generators.h"
#include "salvage/name_list.h"
#include "salvage/set_aside.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace salvage {

namespace pages {
class PageSource;
struct ColumnType;
}
class RowBatch;

struct EngineOptions {
  // The exclusion list; read when a file exists at this path. Empty: no exclusion list.
  std::string exclusionFile;
  // Recover rows past damaged records by reading the rest of a failed table record by record.
  bool deep = false;
  // The source's table list is not read (reading it ended an earlier worker): every table of the destination
  // is taken as present in the source.
  bool sourceTableListUnreadable = false;
  // The engine cannot open the source (deep option only): every table is read from the file's pages.
  bool sourceFromPages = false;
  // Tables on which the engine ended an earlier worker (deep option only): read from the file's pages alone.
  std::vector<std::string> tablesFromPages;
  // Read each table's rows on a thread of their own while the rows before them go in (never past the next
  // hard commit); the same rows arrive and the same lines are logged as without it.
  bool readAhead = true;
  // Rows go into the destination in groups, one statement per group (salvage/row_batch.h); the same rows
  // arrive and the same lines are logged, in the same order, as when each row goes alone.
  bool batches = true;
  // The run's folder of waiting rows (waiting_rows.h); empty: the rows set aside are this process's alone.
  std::string waitingFolder;
  // The rows earlier workers left waiting there, of the tables already handled, are tried again here.
  bool takeOverWaitingRows = false;
};

// The progress line while the rows set aside are tried again.
inline constexpr const char* kWaitingRowsProgress = "Copying the rows that waited for the rows they reference";

// The log line of a run whose source only its pages can give.
inline constexpr const char* kSourceReadFromPages =
    "The database engine cannot open the source database, so its file is read from its pages: ";

// The start of the log line for a source whose table list cannot be read; the cause follows.
inline constexpr const char* kSourceTableListUnreadable =
    "Unable to list the tables of the source database, so every table of the destination is tried: ";

// How TransferData ended.
enum class RunEnd { Finished, Stopped };

class Engine {
 public:
  // Both connections must be open; the engine owns the transactions, queries and table it uses on them.
  Engine(db::Database& fromDatabase, db::Database& toDatabase, report::Reporter& reporter, EngineOptions options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The run's non-window steps: the work list, every table once, then the generators unless stopped.
  // Errors it does not handle itself leave it (the run ends).
  RunEnd TransferData();
  void GetTableNames();
  void TransferTable(const std::string& tableName);
  // The user generators, then the generators of the identity columns (which the engine marks as its own),
  // each set from the source's generator of the same column.
  void TransferGenerators();
  // The source generator's value plus one (the value its next use would give); 1000000 when it cannot be read.
  std::int64_t GetGeneratorValue(const std::string& generatorName);

  // Commits the destination's open work, as closing the connection at the end of the program does. A failed
  // commit is rolled back and thrown: the rows since the last commit are not in the destination.
  void CommitDestination();

  // The run's state.
  NameList FTableNames;
  NameList FFromTableNames;
  NameList FTransfered;
  bool TerminateProgram = false;

 private:
  struct Components;
  // Reports the progress line and takes in pending input (a STOP becomes TerminateProgram).
  void UpdateProgress(const std::string& message);
  void TakeInPendingInput();
  void LogError(const std::string& message);
  void MarkHandled(const std::string& tableName);
  // A stopped run: every table of the work list it did not reach is reported as not copied.
  void ReportTablesNotReached();
  struct TableCopy;
  // The one place where a row's final refusal by the destination is logged (within the log's cap), counted
  // and reported as a loss; key names the row (RowKey).
  void RefuseRow(TableCopy& copy, const std::string& tableName, const std::string& key, const std::exception& error);
  // A value that could not be assigned: the row goes on without it.
  void LoseValue(TableCopy& copy, const std::string& tableName, const std::string& key, const std::string& fieldName,
                 const std::exception& error);
  // An external table of either database is not copied (its rows live in a file outside the database): a
  // note, not an error, and the table's figures say why. True when tableName is one.
  bool LeaveOutExternalTable(const std::string& tableName);
  // A table none of whose rows is copied, for a reason the message gives.
  void LoseTable(const std::string& tableName, const std::string& message, long code = 0,
                 report::TableFigures figures = {});
  // The table's end: the closing lines of its capped losses, then its figures.
  void FinishTable(const std::string& tableName, TableCopy& copy);
  // The source's current row named for the rejects file: its primary-key values, or its record key.
  std::string RowKey(db::Query& source, const TableCopy& copy);
  void FindKeyFields(const std::string& tableName, TableCopy& copy);
  void ReportRows(const TableCopy& copy);
  // After a hard commit within a table's copy: its figures so far are in the destination.
  void ReportCommitted(const std::string& tableName, const TableCopy& copy);
  // Steps 8 and 9 of a table's copy: open the source, then the row loop.
  void CopyRows(const std::string& tableName, TableCopy& copy);
  // Steps 9.2 to 9.5 for the source's current row: insert, values by name, post, the 501-row commit. The
  // row is held to go in with the rows after it when its values all convert (RowBatch); the rows held go in
  // before it when it goes alone, and before each hard commit.
  void CopyCurrentRow(db::Query& source, TableCopy& copy, const std::string& tableName);
  // The source's current row alone: insert, values by name, post. A row that a foreign key refuses while the
  // row it references may still come is set aside instead of refused. True when it went in.
  bool CopyRowAlone(db::Query& source, TableCopy& copy, const std::string& tableName);
  // Sets the source's current row on the destination and holds it, when every value converts.
  bool HoldRow(db::Query& source, TableCopy& copy);
  // A new pending row on the destination with the source's current row's values by name (the columns marked
  // in nullColumns left NULL); each value that cannot be assigned stays NULL and goes to failed. True when
  // every value was assigned.
  bool SetFields(db::Query& source, const TableCopy& copy, const std::vector<char>& nullColumns,
                 const std::function<void(std::size_t field, const std::exception& error)>& failed);
  // The rows held go in; those of a group the destination refuses go again one by one (CopyRowAlone).
  void SendHeldRows(TableCopy& copy, const std::string& tableName);
  // The refusal the engine would give the source's current row because the master row it references is
  // missing, when the table's copy checks that before the insert (salvage/missing_master.h).
  std::optional<db::Error> MasterMissing(db::Query& source, TableCopy& copy);
  // Insert, values by name (the columns marked in nullColumns left NULL), post; a value it cannot assign is
  // lost (and logged) only when told to. Counts a posted row; logs no refusal.
  PostOutcome PostRow(db::Query& source, TableCopy& copy, const std::string& tableName, bool loseValues,
                      const std::vector<char>& nullColumns = {});
  // Counts a row, posted or not, and commits hard after every 501; true when it committed.
  bool CommitEvery501Rows(TableCopy& copy);
  // Rows set aside: the destination's references are read at the start; after each table the waiting rows
  // are tried again, and at the end of the run they get in or are refused for good.
  void StartSetAside();
  void SettleWaitingRows(bool finish);
  db::Query& FetchWaitingRow(const std::string& tableName, const std::string& key);
  PostOutcome PostWaitingRow(const std::string& tableName, db::Query& row, const std::vector<std::string>& nullColumns);
  // The copy that retried rows of tableName count in; the previous retried table's figures are reported first.
  TableCopy& RetryCopyFor(const std::string& tableName);
  void FinishRetries();
  // With the deep option, after the table's source read failed: the table's remaining records, read one by
  // one by record key (salvage/deep_reader.h), go through the same row steps. Logs one summary line.
  struct DeepHost;
  void ReadPastDamage(const std::string& tableName, TableCopy& copy);
  // With the deep option, at the table's end: when the engine refused the table or delivered fewer rows than
  // the file's pages hold, the rows it did not deliver are read from the pages (salvage/page_tier.h) and go
  // through the same row steps. Logs one line for the table.
  void ReadFromPages(const std::string& tableName, TableCopy& copy);
  // A row read from the file's pages, its values set: post, count or refuse, the 501-row commit.
  void PostPageRow(TableCopy& copy, const std::string& tableName, const std::function<std::string()>& key);
  // After an error that leaves the source unusable, the next source statement first re-attaches it.
  void NoteError(const std::exception& e);
  void ReattachSourceIfNeeded(bool announce = true);
  // Closes a source query and ends the transaction it started; on an attachment that no longer answers the
  // transaction is rolled back quietly instead (the source is only read: nothing is lost).
  void CloseSourceQuietly(db::Query& query);

  db::Database& fromDatabase_;
  db::Database& toDatabase_;
  report::Reporter& reporter_;
  EngineOptions options_;
  std::unique_ptr<Components> c_;
  std::unique_ptr<RowBatch> batch_;
  std::unique_ptr<Generators> generators_;
  NameList mastersInProgress_;  // tables whose masters are being copied on the current path (cycle guard)
  std::unique_ptr<SetAside> setAside_;
  // The table whose waiting rows are being tried again, and what they add to its figures.
  std::unique_ptr<TableCopy> retryCopy_;
  std::string retryTable_;
  std::int64_t copiedInRun_ = 0;
  std::int64_t failedInRun_ = 0;
  bool sourceNeedsReattach_ = false;
  std::unique_ptr<pages::PageSource> pages_;  // the source file read from its pages (deep option), on first use
  // Each destination table's columns, read once for the page tier's matching of relations to tables.
  std::unique_ptr<std::vector<std::pair<std::string, std::vector<pages::ColumnType>>>> destinationColumns_;
  // Keeps a sample of the row the engine just delivered, to prove the page tier's reading of the table.
  void SampleEngineRow(db::Query& source, TableCopy& copy);
  bool fruitlessWalk_ = false;  // a walk past damage gave up without a row: later ones give up sooner
  // The external tables of the destination and of the source, with their files (GetTableNames).
  std::vector<std::pair<std::string, std::string>> externalInDestination_, externalInSource_;
};

// Reads the exclusion list: 8-bit text, lines end at CR LF, LF or CR, a last line without a break counts,
// nothing trimmed but a UTF-8 byte-order mark at the start. Throws std::runtime_error "Cannot open file <path>" when the path is not a regular file
// (a folder, FIFO or device: never opened for reading) or cannot be read, and "Cannot open file <path>: it
// is not a text file of one table name a line" when it holds a NUL byte (a UTF-16 list, say).
std::vector<std::string> ReadExclusionList(const std::string& path);

// "hh<sep>mm" of an elapsed time in milliseconds: rounded to the millisecond, seconds and whole days dropped.
std::string FormatElapsed(std::int64_t milliseconds, char timeSeparator = ':');

}  // namespace salvage
