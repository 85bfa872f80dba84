#include "salvage/run.h"

#include "report/run_summary.h"
#include "salvage/destination_settings.h"
#include "salvage/engine.h"
#include "salvage/filled_keyless_tables.h"
#include "salvage/protocol.h"
#include "salvage/tables_in_progress.h"
#include "salvage/waiting_rows.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

namespace salvage {

namespace proto = protocol;
using Clock = std::chrono::steady_clock;

std::string ExecutableFolder() {
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string p(path, static_cast<std::size_t>(n));
  auto slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

std::string NoAnswerText(std::int64_t seconds, std::int64_t patience) {
  const std::string limit = patience % 60 == 0
                                ? std::to_string(patience / 60) + (patience == 60 ? " minute" : " minutes")
                                : std::to_string(patience) + " s";
  return "No answer from the database engine for " + std::to_string(seconds) + " s; waiting up to " + limit;
}

namespace {

std::string WorkerPath(const RunSettings& settings) {
  return settings.workerProgram.empty() ? ExecutableFolder() + "/data-salvage-worker" : settings.workerProgram;
}

// Writes to a worker that may have died already: a pipe with no reader gives EPIPE here, not a SIGPIPE that
// would end the calling program (the window, with its log). The signal is held back for this thread only, and
// one it raised is taken off again, so the program's own handling of SIGPIPE is left as it was.
bool WriteAll(int fd, const std::string& text) {
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  const bool alreadyPending = sigismember(&pendingBefore, SIGPIPE) == 1;

  const char* p = text.data();
  std::size_t left = text.size();
  bool written = true;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0 && errno == EPIPE && !alreadyPending) {
        const timespec now{0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
        }
      }
      written = false;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return written;
}

std::string DescribeExit(int status) {
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    return std::string("the database engine ended with signal ") + std::to_string(sig) + " (" + strsignal(sig) + ")";
  }
  return "the worker process ended with exit status " + std::to_string(WEXITSTATUS(status));
}

// One worker process and the pipes to it.
class Worker {
 public:
  // A stop requested before the worker starts goes with its settings, so it is in force from the first table.
  // With probe, the worker only opens the source, says whether it opened, and ends.
  // The rows set aside are kept in waitingFolder (waiting_rows.h) when it is not empty; with
  // takeOverWaiting the worker tries again those an earlier worker left there.
  Worker(const RunSettings& settings, const std::vector<std::string>& handled, bool stopRequested,
         bool sourceTableListUnreadable, bool probe = false, const std::vector<std::string>& fromPages = {},
         const std::string& waitingFolder = {}, bool takeOverWaiting = false) {
    int toWorker[2], fromWorker[2];
    if (::pipe2(toWorker, O_CLOEXEC) != 0 || ::pipe2(fromWorker, O_CLOEXEC) != 0)
      throw std::runtime_error(std::string("Unable to start the salvage worker: ") + std::strerror(errno));
    const std::string path = WorkerPath(settings);
    if (::access(path.c_str(), X_OK) != 0)
      throw std::runtime_error("Unable to start the salvage worker " + path + ": " + std::strerror(errno));
    const std::string supervisor = std::to_string(::getpid());
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error(std::string("Unable to start the salvage worker: ") + std::strerror(errno));
    if (pid_ == 0) {
      // The stop signals stay held back until the worker has set itself to drop them: one sent to the whole
      // process group in between is for this program, not for the worker.
      sigset_t stops;
      sigemptyset(&stops);
      sigaddset(&stops, SIGINT);
      sigaddset(&stops, SIGTERM);
      ::sigprocmask(SIG_SETMASK, &stops, nullptr);
      ::dup2(toWorker[0], 0);
      ::dup2(fromWorker[1], 1);
      ::execl(path.c_str(), "data-salvage-worker", supervisor.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(toWorker[0]);
    ::close(fromWorker[1]);
    in_ = toWorker[1];
    out_ = fromWorker[0];
    std::string setup;
    auto set = [&](const char* key, const std::string& value) {
      setup += proto::Encode(proto::kSetting, std::string(key) + "=" + value);
    };
    set("source", settings.source);
    set("destination", settings.destination);
    set("user_name", settings.credentials.userName);
    set("password", settings.credentials.password);
    set("exclusion", settings.exclusionFile);
    set("deep", settings.deep ? "1" : "0");
    set("read_ahead", settings.readAhead ? "1" : "0");
    set("batches", settings.batches ? "1" : "0");
    set("stop", stopRequested ? "1" : "0");
    set("source_tables", sourceTableListUnreadable ? "destination" : "source");
    set("probe", probe ? "1" : "0");
    set("waiting_folder", waitingFolder);
    set("waiting_take_over", takeOverWaiting ? "1" : "0");
    for (const auto& table : handled) setup += proto::Encode(proto::kHandled, table);
    for (const auto& table : fromPages) set("from_pages", table);
    setup += proto::Encode(proto::kGo, "");
    WriteAll(in_, setup);
  }
  ~Worker() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  int out() const { return out_; }
  void SendStop() { WriteAll(in_, proto::Encode(proto::kStop, "")); }

  // Reads what is available; false at the end of the worker's output.
  bool Read(std::vector<proto::Message>& messages) {
    char buffer[65536];
    ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t lf; (lf = pending_.find('\n', start)) != std::string::npos; start = lf + 1)
      if (auto m = proto::Decode(pending_.substr(start, lf - start))) messages.push_back(std::move(*m));
    pending_.erase(0, start);
    return true;
  }

  // Waits for the worker to end, at most the given time, then ends it. Returns its wait status.
  int Reap(std::chrono::milliseconds patience, bool& killed) {
    killed = false;
    auto deadline = Clock::now() + patience;
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (r < 0 && errno != EINTR) break;
      if (Clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        killed = true;
        break;
      }
      ::usleep(20000);
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
};

}  // namespace

bool EngineSurvivesOpening(const std::string& path, const Credentials& credentials, std::chrono::seconds patience) {
  RunSettings settings;
  settings.source = path;
  settings.credentials = credentials;
  Worker worker(settings, {}, false, false, /*probe=*/true);
  bool answered = false;  // opened, or refused with an error of the engine's
  const auto deadline = Clock::now() + patience;
  for (bool open = true; open && !answered && Clock::now() < deadline;) {
    pollfd pfd{worker.out(), POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    std::vector<proto::Message> messages;
    open = worker.Read(messages);
    for (const auto& m : messages) answered |= m.kind == proto::kConnected || m.kind == proto::kFailed;
  }
  // The file is free for the caller's own connection only once the worker has let it go.
  bool killed = false;
  worker.Reap(answered ? std::chrono::seconds(10) : std::chrono::seconds(0), killed);
  return answered;
}

void LimitMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  rlim_t bound = rlim_t{4} << 30;
  if (pages > 0 && pageSize > 0)
    bound = std::max(bound, static_cast<rlim_t>(pages) * static_cast<rlim_t>(pageSize) / 2);
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0) return;
  limit.rlim_cur = std::min(bound, limit.rlim_cur);
  ::setrlimit(RLIMIT_AS, &limit);
}

namespace {

// A worker that dies while trying the rows set aside again is followed by one that tries them once more; after
// a second such death they are left for the run's end, which reports them as not copied.
constexpr int kDeathsWhileRetrying = 2;

// The run proper: workers one after the other until one of them ends the run. The rows set aside live in
// waitingFolder; leftWhy says why rows were left there, when a worker gave them up.
RunOutcome RunWorkers(const RunSettings& settings, report::Reporter& reporter, const std::string& waitingFolder,
                      std::string& leftWhy, std::vector<std::string> handled) {
  // handled: the tables handled by this run so far (before the first worker, those it skips)
  const auto watchdog = std::chrono::seconds(settings.watchdogSeconds > 0 ? settings.watchdogSeconds : 1);
  const auto noAnswerNotice = std::chrono::seconds(std::max(1, settings.noAnswerNoticeSeconds));
  // The rows copied and refused in the tables whose figures were reported so far: a new worker counts its
  // run's rows from zero, and they add to these.
  std::int64_t copiedReported = 0, refusedReported = 0;
  auto tableFinished = [&](const report::TableFigures& figures) {
    copiedReported += figures.copied;
    refusedReported += figures.refused;
    reporter.TableFinished(figures);
  };
  bool stopRequested = reporter.TakeInPendingInput();
  bool sourceTableListUnreadable = false;
  // With deep recovery, tables on which the engine ended its worker: the next worker reads them from the
  // file's pages alone.
  std::vector<std::string> fromPages;
  int deathsWhileRetrying = 0;
  bool takeOverWaiting = false;  // the first worker finds nothing to take over
  for (;;) {
    const std::size_t handledBefore = handled.size();
    Worker worker(settings, handled, stopRequested, sourceTableListUnreadable, false, fromPages, waitingFolder,
                  takeOverWaiting && deathsWhileRetrying < kDeathsWhileRetrying);
    takeOverWaiting = true;
    TablesInProgress started;
    // What of each table this worker copies is committed in the destination, as it last said.
    std::map<std::string, report::TableFigures> committed;
    const std::int64_t copiedBefore = copiedReported, refusedBefore = refusedReported;
    bool connected = false;  // the worker has both databases open
    bool inGenerators = false;
    bool retrying = false;  // trying the rows set aside again (after a table, or at the end)
    report::RowCounts rows;  // the last counts the worker sent
    std::optional<proto::Message> outcome;
    bool hung = false;
    auto lastHeard = Clock::now();
    std::int64_t silentSeconds = 0;  // the last "no answer" notice given
    for (bool open = true; open;) {
      pollfd pfd{worker.out(), POLLIN, 0};
      // Often enough for a window that takes in its events here to repaint smoothly.
      int ready = ::poll(&pfd, 1, 40);
      // Taken in at every turn, also once a stop was requested: the window repaints and answers through
      // this call until the run ends.
      if (reporter.TakeInPendingInput() && !stopRequested) {
        stopRequested = true;
        worker.SendStop();
      }
      if (ready > 0) {
        std::vector<proto::Message> messages;
        open = worker.Read(messages);
        if (!messages.empty()) {
          lastHeard = Clock::now();
          if (silentSeconds > 0) reporter.NoAnswer(0, settings.watchdogSeconds);
          silentSeconds = 0;
        }
        for (auto& m : messages) {
          switch (m.kind) {
            case proto::kProgress:
              if (m.payload == kGeneratorProgress) inGenerators = true;
              retrying = m.payload == kWaitingRowsProgress;
              reporter.UpdateProgress(m.payload);
              break;
            case proto::kLog: reporter.LogError(m.payload); break;
            case proto::kLogCounted: {
              const auto blank = m.payload.find(' ');
              long long count = 1;
              if (blank != std::string::npos && std::sscanf(m.payload.c_str(), "%lld", &count) == 1)
                reporter.LogErrors(m.payload.substr(blank + 1), count);
              else
                reporter.LogError(m.payload);
              break;
            }
            case proto::kLost:
              if (auto loss = proto::DecodeLoss(m.payload)) reporter.Lost(*loss);
              break;
            case proto::kTablesListed: {
              long long count = 0;
              if (std::sscanf(m.payload.c_str(), "%lld", &count) == 1) reporter.TablesListed(count);
              break;
            }
            case proto::kRowsExpected: {
              const auto blank = m.payload.find(' ');
              long long rows = 0;
              if (blank != std::string::npos && std::sscanf(m.payload.c_str(), "%lld", &rows) == 1)
                reporter.RowsExpected(m.payload.substr(blank + 1), rows);
              break;
            }
            case proto::kTableFigures:
              if (auto figures = proto::DecodeFigures(m.payload)) tableFinished(*figures);
              break;
            case proto::kTableCommitted:
              if (auto figures = proto::DecodeFigures(m.payload)) committed[figures->table] = *figures;
              break;
            case proto::kConnected: connected = true; break;
            case proto::kAnimation:
              if (m.payload == "1") reporter.AnimationStart(); else reporter.AnimationStop();
              break;
            case proto::kTableStarted:
              retrying = false;
              started.Started(m.payload);
              rows.copiedInTable = rows.failedInTable = 0;
              reporter.TableStarted(m.payload);
              break;
            case proto::kTableHandled:
              handled.push_back(m.payload);
              started.Handled(m.payload);
              committed.erase(m.payload);
              rows.copiedInTable = rows.failedInTable = 0;
              reporter.TableHandled(m.payload);
              break;
            case proto::kRows:
              if (auto counts = proto::DecodeRows(m.payload)) {
                rows = *counts;
                report::RowCounts inRun = rows;
                inRun.copiedInRun += copiedBefore;
                inRun.failedInRun += refusedBefore;
                reporter.RowsCopied(inRun);
              }
              break;
            case proto::kFinished:
            case proto::kFailed: outcome = m; break;
            default: break;
          }
        }
      } else if (ready < 0 && errno != EINTR) {
        open = false;
      }
      if (outcome) break;
      const auto silence = Clock::now() - lastHeard;
      if (open && silence > watchdog) {
        hung = true;
        break;
      }
      if (open && silence >= noAnswerNotice) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(silence).count();
        if (seconds != silentSeconds) {
          silentSeconds = seconds;
          reporter.NoAnswer(seconds, settings.watchdogSeconds);
        }
      }
    }

    if (silentSeconds > 0) reporter.NoAnswer(0, settings.watchdogSeconds);
    bool killed = false;
    // Once the outcome is known, the destination is committed and detached; the worker only detaches the
    // source, which may hang on a damaged file: nothing is lost by ending it after a short grace.
    const auto grace = std::min<std::chrono::milliseconds>(watchdog, std::chrono::seconds(10));
    int status = worker.Reap(outcome ? grace : std::chrono::milliseconds(0), killed);
    if (outcome) {
      if (outcome->kind == proto::kFailed) throw std::runtime_error(outcome->payload);
      return outcome->payload == "stopped" ? RunOutcome::Stopped : RunOutcome::Finished;
    }

    const std::string cause = hung ? "no progress for " + std::to_string(settings.watchdogSeconds) +
                                         " seconds; the database engine was stopped"
                                   : DescribeExit(status);
    if (retrying && connected) {
      // Not the copy of a table: the tables it was within are copied by the next worker as if not begun.
      ++deathsWhileRetrying;
      const bool again = deathsWhileRetrying < kDeathsWhileRetrying;
      reporter.LogError("Copying the rows that waited for the rows they reference ended abnormally (" + cause +
                        (again ? "); a new worker tries them again and carries on with the tables not yet handled"
                               : "); they are not tried again, and the salvage goes on with the tables not yet handled"));
      if (!again) leftWhy = "the salvage worker ended abnormally trying them again";
      reporter.AnimationStop();
      continue;
    }
    if (!started.empty()) {
      const std::string table = started.Current();
      const bool readPages =
          settings.deep && std::find(fromPages.begin(), fromPages.end(), table) == fromPages.end();
      // The rows of the table committed before the worker ended are in the destination; those copied since
      // went with it. Rows refused since were refused all the same (and reported as such).
      report::TableFigures figures;
      if (auto it = committed.find(table); it != committed.end()) figures = it->second;
      figures.table = table;
      figures.refused = std::max(figures.refused, rows.failedInTable);
      figures.read = std::max(figures.read, figures.copied + figures.refused);
      figures.topReason.clear();
      figures.topReasonCount = 0;
      const std::string inDestination =
          figures.copied == 0 ? "no row of it is in the destination"
                              : report::GroupedNumber(figures.copied) + (figures.copied == 1 ? " row" : " rows") +
                                    " of it " + (figures.copied == 1 ? "is" : "are") + " in the destination";
      const std::string message =
          "The copy of table " + table + " ended abnormally (" + cause + "); " + inDestination +
          (readPages ? "; its rows are read from the file's pages instead"
                     : figures.copied == 0
                         ? "; the table is skipped and the salvage goes on with the tables not yet handled"
                         : "; the rest of the table is skipped and the salvage goes on with the tables not yet "
                           "handled");
      reporter.LogError(message);
      figures.readFailure = "ended abnormally (" + cause + ")";
      reporter.Lost({report::Loss::Kind::Table, table, {}, {}, message, 0});
      tableFinished(figures);
      if (readPages) {
        fromPages.push_back(table);
        reporter.AnimationStop();
        continue;
      }
      handled.push_back(table);
      reporter.TableHandled(table);
      reporter.AnimationStop();
      continue;
    }
    if (inGenerators) {
      reporter.LogError("Setting the generators ended abnormally (" + cause + ")");
      return stopRequested ? RunOutcome::Stopped : RunOutcome::Finished;
    }
    if (handled.size() > handledBefore) {
      reporter.LogError("The salvage worker ended abnormally between tables (" + cause +
                        "); a new one carries on with the tables not yet handled");
      continue;
    }
    if (!connected) {
      // The engine died or hung opening a database: another worker would meet the same.
      throw std::runtime_error("The salvage ended abnormally (" + cause + ")");
    }
    if (!sourceTableListUnreadable) {
      // Ended before its first table: reading the source's table list (a damaged system table) is what the
      // engine can die on there. The next worker does without it, as the engine does when the list fails.
      sourceTableListUnreadable = true;
      reporter.LogError(kSourceTableListUnreadable + cause);
      continue;
    }
    throw std::runtime_error("The salvage ended abnormally (" + cause + ")");
  }
}

// The tables without a key that hold rows at the start (filled_keyless_tables.h): logged, and unless the run is
// to copy them again, reported as lost and returned, to be handled by no worker. A destination that cannot be
// read here is left to the worker, which reports why.
std::vector<std::string> SkipFilledKeylessTables(const RunSettings& settings, report::Reporter& reporter) {
  std::vector<std::string> tables;
  try {
    db::Database destination("ToDatabase.Keyless");
    ConnectDestination(destination, settings.destination, settings.credentials);
    tables = FilledKeylessTables(destination, settings.exclusionFile);
    destination.Disconnect();
  } catch (const std::exception&) {
    return {};
  }
  if (settings.copyFilledKeylessTables) {
    for (const auto& table : tables) reporter.LogErrors(FilledKeylessCopiedAgain(table), 0);  // a note
    return {};
  }
  for (const auto& table : tables) {
    const std::string message = FilledKeylessSkipped(table);
    reporter.LogError(message);
    reporter.Lost({report::Loss::Kind::Table, table, {}, {}, message, 0});
    report::TableFigures figures;
    figures.table = table;
    figures.readFailure = message;
    reporter.TableFinished(figures);
    reporter.TableHandled(table);
  }
  return tables;
}

}  // namespace

RunOutcome RunSalvage(const RunSettings& settings, report::Reporter& reporter) {
  DestinationSettings destination(settings.destination, settings.credentials,
                                  {.keepForcedWrites = settings.keepForcedWrites}, settings.destinationNote);
  destination.SwitchOff(reporter);
  // Rows still waiting when the run ends were not copied: each is reported, whatever ended the run.
  WaitingRowsFolder waiting;
  std::string leftWhy;
  RunOutcome outcome;
  try {
    outcome = RunWorkers(settings, reporter, waiting.path(), leftWhy, SkipFilledKeylessTables(settings, reporter));
  } catch (...) {
    waiting.ReportRowsLeft(reporter, "the salvage ended with an error");
    destination.Restore(reporter);
    throw;
  }
  waiting.ReportRowsLeft(reporter, outcome == RunOutcome::Stopped ? "the salvage was stopped"
                                   : leftWhy.empty()               ? "the salvage ended"
                                                                   : leftWhy);
  destination.Restore(reporter);
  return outcome;
}

}  // namespace salvage
