#pragma once
// The salvage run: the work list of tables, the copy of each table with its masters first, and the
// generators. It talks to its caller only through report::Reporter.

#include "db/database.h"
#include "db/error.h"
#include "db/query.h"
#include "report/reporter.h"
#include "salvage/destination_keys.h"
#include "salvage/generators.h"
#include "salvage/held_read_failure.h"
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
struct PageRow;
struct RecordLoss;
}
class CopiedKeys;
class RowSink;
struct RecordPage;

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
  // The destination's keys dropped for the copy (destination_settings.h), added back after the run. The tables
  // they leave without a key of their own take their rows in any order: no row of theirs waits for its master
  // row or is looked up before its insert; their rows are named by the primary key noted here.
  std::vector<DestinationKey> keysOff;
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
  // One table's reading (the row sink holds its copy).
  struct TableCopy;
  // Reports the progress line and takes in pending input (a STOP becomes TerminateProgram).
  void UpdateProgress(const std::string& message);
  void TakeInPendingInput();
  void LogError(const std::string& message);
  void MarkHandled(const std::string& tableName);
  // A stopped run: every table of the work list it did not reach is reported as not copied.
  void ReportTablesNotReached();

  // A table's copy, step by step: a table that cannot be copied is left out (true); its masters first (false
  // when the run was stopped); the destination table, its key and what its refusals mean, the source
  // statement; its rows read; its end.
  bool LeaveOutTable(const std::string& tableName);
  // An external table of either database is not copied (its rows live in a file outside the database): a
  // note, not an error, and the table's figures say why. True when tableName is one.
  bool LeaveOutExternalTable(const std::string& tableName);
  // A table none of whose rows is copied, for a reason the message gives.
  // A data page whose line index lost its end (found while the rows are estimated, without the deep option):
  // its hidden lines are logged as lost.
  void LoseZeroedLines(const std::string& tableName, const RecordPage& page);
  void LoseTable(const std::string& tableName, const std::string& message, long code = 0,
                 report::TableFigures figures = {});
  bool TransferMasters(const std::string& tableName);
  // The tables whose keys are off for the copy, each with its noted primary key's columns (empty: it had none).
  using KeysOffList = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // The table's entry in keysOff_ (its end when the table's keys are on), and whether there is one.
  KeysOffList::const_iterator KeysOffOf(const std::string& tableName) const;
  bool KeysOff(const std::string& tableName) const;
  void StartTableCopy(const std::string& tableName, TableCopy& copy);
  // The table's rows: the engine's scan; with the deep option, past the damage that ended it, and then the
  // rows the engine did not deliver from the file's pages.
  void ReadTable(const std::string& tableName, TableCopy& copy);
  // The table's scan failed (reading the source, or copying into the destination).
  void ReportBrokenCopy(const std::string& tableName, const TableCopy& copy, const std::exception& e);
  // The closing lines of its capped losses, its figures, and the run's work between tables.
  void EndTableCopy(const std::string& tableName);
  // Whether the engine ended an earlier worker reading the table (deep option only).
  bool EngineDiedOn(const std::string& tableName) const;

  // The table's scan: each row of the source query goes to the row sink.
  void CopyRows(const std::string& tableName, TableCopy& copy);

  // Rows set aside: the destination's references are read at the start; after each table the waiting rows
  // are tried again, and at the end of the run they get in or are refused for good.
  void StartSetAside();
  void SettleWaitingRows(bool finish);
  db::Query& FetchWaitingRow(const std::string& tableName, const std::string& key);
  // The row sink takes the retried rows of tableName (the previous retried table's figures are reported first).
  void RetryRowsOf(const std::string& tableName);
  void FinishRetries();

  // With the deep option, after the table's source read failed: the table's remaining records, read one by
  // one by record key (salvage/deep_reader.h), go to the row sink. Logs one summary line.
  struct DeepHost;
  void ReadPastDamage(const std::string& tableName, TableCopy& copy);
  // A row read past damage goes in only when proven (salvage/deep_row_proof.h); one that is not is logged,
  // counted and reported as a damaged record. True when it may go in.
  bool ProvenPastDamage(db::Query& row, TableCopy& copy, const std::string& tableName);
  // The table's end with the deep option: when every row was read in the end, as the file's pages prove, its
  // held read-failure lines become notes (salvage/held_read_failure.h); otherwise they go as errors.
  void SettleReadFailure(const std::string& tableName, TableCopy& copy);
  // With the deep option, at the table's end: when the engine refused the table or delivered fewer rows than
  // the file's pages hold, the rows it did not deliver are read from the pages (salvage/page_tier.h) and go
  // to the row sink, each alone. Logs one line for the table.
  struct PagesTable;
  void ReadFromPages(const std::string& tableName, TableCopy& copy);
  // The table's relation in the file and its columns; nullopt when they cannot be known (logged).
  std::optional<PagesTable> FindOnPages(const std::string& tableName);
  // The relation whose records have the table's layout, when the engine cannot say.
  std::optional<std::uint16_t> RelationOfLayout(const std::string& tableName,
                                                const std::vector<pages::ColumnType>& columns, std::string& why);
  void CopyFromPages(const std::string& tableName, TableCopy& copy, const PagesTable& table);
  void CopyPageRow(const std::string& tableName, const pages::PageRow& row, std::uint16_t relation,
                   CopiedKeys& copiedKeys, std::int64_t& alreadyCopied);
  void LoseRecordOnPages(const std::string& tableName, const pages::RecordLoss& loss);
  // A table whose rows the engine did not all deliver and the pages do not give either: logged once, with a
  // table entry in the rejects file, and the records the pages hold when known.
  void PagesCannotGive(const std::string& tableName, const std::string& why,
                       std::optional<std::uint64_t> held = std::nullopt);
  // Keeps a sample of the row the engine just delivered, to prove the page tier's reading of the table.
  void SampleEngineRow(db::Query& source, TableCopy& copy);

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
  std::unique_ptr<RowSink> sink_;  // every row's one way into the destination
  std::unique_ptr<Generators> generators_;
  NameList mastersInProgress_;  // tables whose masters are being copied on the current path (cycle guard)
  std::unique_ptr<SetAside> setAside_;
  // The table whose waiting rows are being tried again (empty: none).
  std::string retryTable_;
  bool sourceNeedsReattach_ = false;
  std::unique_ptr<pages::PageSource> pages_;  // the source file read from its pages (deep option), on first use
  // Each destination table's columns, read once for the page tier's matching of relations to tables.
  std::unique_ptr<std::vector<std::pair<std::string, std::vector<pages::ColumnType>>>> destinationColumns_;
  // The current table's read-failure lines, held while its rows are still being recovered (deep option).
  HeldReadFailure heldFailure_;
  bool fruitlessWalk_ = false;  // a walk past damage gave up without a row: later ones give up sooner
  KeysOffList keysOff_;  // from EngineOptions::keysOff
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
