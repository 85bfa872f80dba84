#pragma once
// The narrow interface through which the salvage run talks to whoever shows it: the window, the headless
// command, the worker's pipe, or a test's recorder. Every call is a small message that can cross a process
// boundary; nothing here shares objects with the run.

#include <cstdint>
#include <string>

namespace report {

// One value, row or table that did not reach the destination, as a script reading the rejects file wants it.
struct Loss {
  enum class Kind { Value, Row, Table };
  Kind kind = Kind::Row;
  std::string table;
  // The row: its primary-key values ("ID=5, CODE='A'") or, in a table without one, its record key
  // ("RDB$DB_KEY=8100000001000000"); empty for a table, or where the row is not known.
  std::string key;
  std::string column;   // the destination column of a value not copied
  std::string message;  // why (the database engine's message, or the program's own)
  long code = 0;        // the database engine's error code; 0 for a loss the program found itself
};

// A table's figures when its work ends: what the source gave, what the destination took, what was lost.
struct TableFigures {
  std::string table;
  std::int64_t read = 0;       // rows the source delivered, recovered ones included
  std::int64_t copied = 0;     // rows that reached the destination
  std::int64_t refused = 0;    // rows the destination refused
  std::string topReason;       // the most frequent reason among the refusals, and how many had it
  std::int64_t topReasonCount = 0;
  std::int64_t values = 0;     // values that could not be copied (the row went without them)
  std::int64_t recovered = 0;  // rows found by reading past damage record by record
  std::int64_t damagedRecords = 0;
  std::int64_t damagedPages = 0;
  std::int64_t fromPages = 0;  // rows read from the database file's own pages, without the engine (in read)
  // Why the source's rows stopped short of the table's end ("" when it was read to its end). With
  // read == 0 the table could not be read at all.
  std::string readFailure;
  // The read failed, yet every row of the table was read in the end (past the damage, or from the file's
  // pages), as the file's pages prove: nothing of it was lost in reading.
  bool readInFull = false;
  // The salvage was stopped before this table's copy ended, or before it began (then nothing of it was
  // copied).
  bool stopped = false;
  // Why none of the table's rows was to be copied, for a table left out on purpose (an external table);
  // "" otherwise.
  std::string notCopied;
};

// Row counts for the live progress display.
struct RowCounts {
  std::int64_t copiedInTable = 0;  // rows of the current table that reached the destination
  std::int64_t failedInTable = 0;  // rows of the current table the destination refused
  std::int64_t copiedInRun = 0;
  std::int64_t failedInRun = 0;
};

// The parts of a run, in their order: the tables, the rows that waited for their master rows, the generators.
enum class RunPhase { Tables, WaitingRows, Generators };

class Reporter {
 public:
  virtual ~Reporter() = default;
  // The one-line progress message. The run calls TakeInPendingInput right after it.
  virtual void UpdateProgress(const std::string& message) = 0;
  // One entry of the error log, exactly as composed by the run (it may span several lines).
  virtual void LogError(const std::string& message) = 0;
  // One entry of the error log that stands for count errors (the closing line of repeated refusals that
  // were counted, not logged one by one). Every front end counts it as count errors.
  virtual void LogErrors(const std::string& message, std::int64_t count) = 0;
  // Every value, row or table that did not reach the destination, whether or not its log line was written.
  virtual void Lost(const Loss& loss) { (void)loss; }
  // The length of the run's work list, once it is known.
  virtual void TablesListed(std::int64_t count) { (void)count; }
  // The run entered a part of its work (the tables' part also begins with each TableStarted).
  virtual void PhaseBegan(RunPhase phase) { (void)phase; }
  // The rows a table of the work list is expected to hold, estimated from the source's pages before the copy
  // (rows < 0: unknown); sent for each table of the list right after TablesListed, for a progress display
  // that follows rows.
  virtual void RowsExpected(const std::string& table, std::int64_t rows) {
    (void)table;
    (void)rows;
  }
  // A table's figures, sent once when its work ends (before TableHandled).
  virtual void TableFinished(const TableFigures& figures) { (void)figures; }
  // Rows of a table that reached the destination and were taken out of it again at the run's end, as a key
  // added back refused them (each also logged and reported Lost): the table's figures count them as refused,
  // no longer as copied. removed.refused is how many; topReason and topReasonCount their most frequent reason.
  virtual void RowsRemoved(const TableFigures& removed) { (void)removed; }
  // The copy animation: started when a table's rows begin, stopped at the table's end.
  virtual void AnimationStart() = 0;
  virtual void AnimationStop() = 0;
  // A table's own work begins (its masters are then looked up and copied first).
  virtual void TableStarted(const std::string& table) { (void)table; }
  // A table was added to the handled list (copied, failed part-way, stopped, or missing from the source).
  virtual void TableHandled(const std::string& table) = 0;
  // Rows copied and refused so far in the current table and in the whole run. Sent often (it is also the
  // run's heartbeat); a front end may ignore it.
  virtual void RowsCopied(const RowCounts& rows) { (void)rows; }
  // The current table's figures as of the destination's last commit: what of it is in the destination
  // whatever happens to the worker later. Sent after every hard commit of a table's copy.
  virtual void TableCommitted(const TableFigures& figures) { (void)figures; }
  // The worker has sent nothing for this many seconds; the run ends it after patience seconds of silence.
  // Sent about once a second from the first notice on; seconds == 0 when it answers again.
  virtual void NoAnswer(std::int64_t seconds, std::int64_t patience) {
    (void)seconds;
    (void)patience;
  }
  // The point at which pending user input is taken in; returns true when a stop has been requested.
  // Only here may the run learn of a STOP.
  virtual bool TakeInPendingInput() = 0;
};

}  // namespace report
