#pragma once
// The conversation between a front end's supervisor and the worker process that runs the engine (run.h).
//
// Each side first writes its version line; a side that reads another version ends the conversation with an
// error that says so. Then every message is one line: its name and its fields, each field escaped and the
// fields joined by TAB (tab_fields.h), so a line may be of any length and hold any text. Each message below is
// described once, by its name and the list of its fields; encoding and decoding both follow that list. A
// message gains a field by one more line in its list (and both programs are built together: a changed list
// changes kVersion).

#include "report/reporter.h"
#include "salvage/credentials.h"
#include "salvage/engine.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace salvage::protocol {

inline constexpr int kVersion = 5;
// "data-salvage link 5", with its LF.
std::string VersionLine();
// Throws Unreadable, naming both versions, unless line (without its LF) is this program's version line.
void CheckVersion(const std::string& line, const char* otherSide);

// A line that is not a message of this version: what() says why, and quotes the start of the line.
class Unreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Supervisor -> worker: what to do. With probe the worker only opens the source, says whether it opened, and
// ends. A stop requested before the worker starts goes with its order, so it is in force from the first table.
struct WorkOrder {
  static constexpr const char* kName = "order";
  std::string source, destination;
  Credentials credentials;
  EngineOptions engine;               // sourceFromPages is the worker's own finding, not sent
  std::vector<std::string> handled;   // tables already handled by earlier workers of the run
  bool stop = false;
  bool probe = false;
  template <class Self, class Field>
  static void Fields(Self& m, Field&& field) {
    field("source", m.source);
    field("destination", m.destination);
    field("user_name", m.credentials.userName);
    field("password", m.credentials.password);
    field("exclusion", m.engine.exclusionFile);
    field("deep", m.engine.deep);
    field("read_ahead", m.engine.readAhead);
    field("batches", m.engine.batches);
    field("source_table_list_unreadable", m.engine.sourceTableListUnreadable);
    field("from_pages", m.engine.tablesFromPages);
    field("waiting_folder", m.engine.waitingFolder);
    field("take_over_waiting_rows", m.engine.takeOverWaitingRows);
    field("keys_off", m.engine.keysOff);
    field("handled", m.handled);
    field("stop", m.stop);
    field("probe", m.probe);
  }
};

// Supervisor -> worker, at any time after the order.
struct Stop {
  static constexpr const char* kName = "stop";
  template <class Self, class Field> static void Fields(Self&, Field&&) {}
};

// Worker -> supervisor. The databases are open (for a probe: the source).
struct Connected {
  static constexpr const char* kName = "connected";
  template <class Self, class Field> static void Fields(Self&, Field&&) {}
};

// The one-line progress text, as shown.
struct Progress {
  static constexpr const char* kName = "progress";
  std::string text;
  template <class Self, class Field> static void Fields(Self& m, Field&& field) { field("text", m.text); }
};

// What the run is doing: what the supervisor says of a worker that ends abnormally depends on it.
using Phase = report::RunPhase;
struct PhaseBegan {
  static constexpr const char* kName = "phase";
  Phase phase = Phase::Tables;
  template <class Self, class Field> static void Fields(Self& m, Field&& field) { field("phase", m.phase); }
};

// An entry of the error log (Reporter::LogError), or one that stands for count errors (LogErrors).
struct LogEntry {
  static constexpr const char* kName = "log";
  std::string text;
  template <class Self, class Field> static void Fields(Self& m, Field&& field) { field("text", m.text); }
};
struct CountedLogEntry {
  static constexpr const char* kName = "log_counted";
  std::string text;
  std::int64_t count = 0;
  template <class Self, class Field>
  static void Fields(Self& m, Field&& field) {
    field("text", m.text);
    field("count", m.count);
  }
};

struct Lost {
  static constexpr const char* kName = "lost";
  report::Loss loss;
  template <class Self, class Field>
  static void Fields(Self& m, Field&& field) {
    field("kind", m.loss.kind);
    field("table", m.loss.table);
    field("key", m.loss.key);
    field("column", m.loss.column);
    field("code", m.loss.code);
    field("message", m.loss.message);
  }
};

struct TablesListed {
  static constexpr const char* kName = "tables_listed";
  std::int64_t count = 0;
  template <class Self, class Field> static void Fields(Self& m, Field&& field) { field("count", m.count); }
};

// The rows a table of the work list is expected to hold (rows < 0: unknown); one per table, after TablesListed.
struct RowsExpected {
  static constexpr const char* kName = "rows_expected";
  std::string table;
  std::int64_t rows = 0;
  template <class Self, class Field>
  static void Fields(Self& m, Field&& field) {
    field("table", m.table);
    field("rows", m.rows);
  }
};

// A table's own work began / it was added to the handled list.
struct TableStarted {
  static constexpr const char* kName = "table_started";
  std::string table;
  template <class Self, class Field> static void Fields(Self& m, Field&& field) { field("table", m.table); }
};
struct TableHandled {
  static constexpr const char* kName = "table_handled";
  std::string table;
  template <class Self, class Field> static void Fields(Self& m, Field&& field) { field("table", m.table); }
};

// A table's figures: at its end (TableFinished), or as of the destination's last commit (TableCommitted).
template <class Self, class Field>
void FiguresFields(Self& t, Field&& field) {
  field("table", t.table);
  field("read", t.read);
  field("copied", t.copied);
  field("refused", t.refused);
  field("top_reason", t.topReason);
  field("top_reason_count", t.topReasonCount);
  field("values", t.values);
  field("recovered", t.recovered);
  field("damaged_records", t.damagedRecords);
  field("damaged_pages", t.damagedPages);
  field("read_failure", t.readFailure);
  field("from_pages", t.fromPages);
  field("stopped", t.stopped);
  field("not_copied", t.notCopied);
  field("read_in_full", t.readInFull);
}
struct TableFinished {
  static constexpr const char* kName = "table_finished";
  report::TableFigures figures;
  template <class Self, class Field> static void Fields(Self& m, Field&& field) { FiguresFields(m.figures, field); }
};
struct TableCommitted {
  static constexpr const char* kName = "table_committed";
  report::TableFigures figures;
  template <class Self, class Field> static void Fields(Self& m, Field&& field) { FiguresFields(m.figures, field); }
};

// The copy animation started (a table's rows begin) or stopped.
struct Animation {
  static constexpr const char* kName = "animation";
  bool running = false;
  template <class Self, class Field> static void Fields(Self& m, Field&& field) { field("running", m.running); }
};

// The row figures of the current table and of this worker's run; also the supervisor's heartbeat.
struct Rows {
  static constexpr const char* kName = "rows";
  report::RowCounts counts;
  template <class Self, class Field>
  static void Fields(Self& m, Field&& field) {
    field("copied_in_table", m.counts.copiedInTable);
    field("failed_in_table", m.counts.failedInTable);
    field("copied_in_run", m.counts.copiedInRun);
    field("failed_in_run", m.counts.failedInRun);
  }
};

// The run's end: finished or stopped (the destination's work is committed), or failed with its message.
struct End {
  static constexpr const char* kName = "end";
  enum class How { Finished, Stopped, Failed };
  How how = How::Finished;
  std::string message;
  template <class Self, class Field>
  static void Fields(Self& m, Field&& field) {
    field("how", m.how);
    field("message", m.message);
  }
};

using ToWorker = std::variant<WorkOrder, Stop>;
using FromWorker = std::variant<Connected, Progress, PhaseBegan, LogEntry, CountedLogEntry, Lost, TablesListed, RowsExpected,
                                TableStarted, TableHandled, TableFinished, TableCommitted, Animation, Rows, End>;

// One line, with its LF.
std::string Encode(const ToWorker& message);
std::string Encode(const FromWorker& message);
// One line without its LF; throws Unreadable for a line that is not such a message.
ToWorker DecodeToWorker(const std::string& line);
FromWorker DecodeFromWorker(const std::string& line);

}  // namespace salvage::protocol
