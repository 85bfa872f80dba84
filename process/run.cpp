#include "process/run.h"

#include "db/database.h"
#include "db/secret.h"
#include "process/locations.h"
#include "process/protocol.h"
#include "process/tables_in_progress.h"
#include "report/run_summary.h"
#include "salvage/destination_settings.h"
#include "salvage/engine.h"
#include "salvage/filled_keyless_tables.h"
#include "salvage/waiting_rows.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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
#include <variant>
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
  Worker(const RunSettings& settings, const proto::WorkOrder& order) {
    int toWorker[2], fromWorker[2];
    if (::pipe2(toWorker, O_CLOEXEC) != 0 || ::pipe2(fromWorker, O_CLOEXEC) != 0)
      throw std::runtime_error(std::string("Unable to start the salvage worker: ") + std::strerror(errno));
    path_ = WorkerPath(settings);
    if (::access(path_.c_str(), X_OK) != 0)
      throw std::runtime_error("Unable to start the salvage worker " + path_ + ": " + std::strerror(errno));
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
      ::execl(path_.c_str(), "data-salvage-worker", supervisor.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(toWorker[0]);
    ::close(fromWorker[1]);
    in_ = toWorker[1];
    out_ = fromWorker[0];
    std::string start = proto::VersionLine() + proto::Encode(order);
    WriteAll(in_, start);
    db::WipeSecret(start);  // it holds the password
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
  void SendStop() { WriteAll(in_, proto::Encode(proto::Stop{})); }

  // Reads what is available; false at the end of the worker's output. A line that is not a message is
  // logged, and the reading goes on. A worker of another version ends the run: throws std::runtime_error.
  bool Read(std::vector<proto::FromWorker>& messages, report::Reporter& reporter) {
    char buffer[65536];
    ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t lf; (lf = pending_.find('\n', start)) != std::string::npos; start = lf + 1) {
      const std::string line = pending_.substr(start, lf - start);
      try {
        if (!versionRead_) {
          proto::CheckVersion(line, ("The salvage worker " + path_).c_str());
          versionRead_ = true;
          continue;
        }
        messages.push_back(proto::DecodeFromWorker(line));
      } catch (const proto::Unreadable& e) {
        if (!versionRead_) throw std::runtime_error(e.what());
        reporter.LogError(std::string("The salvage worker sent a message that cannot be read: ") + e.what());
      }
    }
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
  std::string path_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
  bool versionRead_ = false;
};

// A reporter that keeps nothing: the probe's messages are only looked at for its answer.
class Unheard : public report::Reporter {
 public:
  void UpdateProgress(const std::string&) override {}
  void LogError(const std::string&) override {}
  void LogErrors(const std::string&, std::int64_t) override {}
  void AnimationStart() override {}
  void AnimationStop() override {}
  void TableHandled(const std::string&) override {}
  bool TakeInPendingInput() override { return false; }
};

}  // namespace

bool EngineSurvivesOpening(const std::string& path, const Credentials& credentials, std::chrono::seconds patience) {
  RunSettings settings;
  proto::WorkOrder order;
  order.source = path;
  order.credentials = credentials;
  order.probe = true;
  Worker worker(settings, order);
  Unheard unheard;
  bool answered = false;  // opened, or refused with an error of the engine's
  const auto deadline = Clock::now() + patience;
  for (bool open = true; open && !answered && Clock::now() < deadline;) {
    pollfd pfd{worker.out(), POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    std::vector<proto::FromWorker> messages;
    open = worker.Read(messages, unheard);
    for (const auto& m : messages)
      answered |= std::holds_alternative<proto::Connected>(m) || std::holds_alternative<proto::End>(m);
  }
  // The file is free for the caller's own connection only once the worker has let it go.
  bool killed = false;
  worker.Reap(answered ? std::chrono::seconds(10) : std::chrono::seconds(0), killed);
  return answered;
}

namespace {

// A worker that dies while trying the rows set aside again is followed by one that tries them once more; after
// a second such death they are left for the run's end, which reports them as not copied.
constexpr int kDeathsWhileRetrying = 2;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// What one worker has said, as far as the supervisor needs it once that worker is gone.
struct Shift {
  TablesInProgress started;
  // What of each table this worker copies is committed in the destination, as it last said.
  std::map<std::string, report::TableFigures> committed;
  bool connected = false;  // the worker has both databases open
  proto::Phase phase = proto::Phase::Tables;
  report::RowCounts rows;  // the last counts the worker sent
  std::optional<proto::End> end;
  bool hung = false;  // ended for want of progress
  std::size_t handledBefore = 0;
  std::int64_t copiedBefore = 0, refusedBefore = 0;
};

// The run proper: workers one after the other until one of them ends the run. The rows set aside live in
// waitingFolder; leftWhy says why rows were left there, when a worker gave them up.
class Supervision {
 public:
  // handled: the tables handled by this run so far (before the first worker, those it skips); keysOff: the
  // destination's keys dropped for the copy, told to every worker.
  Supervision(const RunSettings& settings, report::Reporter& reporter, std::string waitingFolder,
              std::vector<std::string> handled, std::vector<DestinationKey> keysOff)
      : settings_(settings),
        reporter_(reporter),
        waitingFolder_(std::move(waitingFolder)),
        keysOff_(std::move(keysOff)),
        handled_(std::move(handled)),
        watchdog_(std::max(1, settings.watchdogSeconds)),
        noAnswerNotice_(std::max(1, settings.noAnswerNoticeSeconds)),
        stopRequested_(reporter.TakeInPendingInput()) {}

  RunOutcome Run(std::string& leftWhy) {
    for (bool takeOverWaiting = false;; takeOverWaiting = true) {  // the first worker finds nothing to take over
      Worker worker(settings_, Order(takeOverWaiting && deathsWhileRetrying_ < kDeathsWhileRetrying));
      Shift shift;
      shift.handledBefore = handled_.size();
      shift.copiedBefore = copiedReported_;
      shift.refusedBefore = refusedReported_;
      Watch(worker, shift);
      if (silentSeconds_ > 0) reporter_.NoAnswer(0, settings_.watchdogSeconds);
      silentSeconds_ = 0;
      bool killed = false;
      // Once the outcome is known, the destination is committed and detached; the worker only detaches the
      // source, which may hang on a damaged file: nothing is lost by ending it after a short grace.
      const auto grace = std::min<std::chrono::milliseconds>(watchdog_, std::chrono::seconds(10));
      const int status = worker.Reap(shift.end ? grace : std::chrono::milliseconds(0), killed);
      if (shift.end) {
        if (shift.end->how == proto::End::How::Failed) throw std::runtime_error(shift.end->message);
        return shift.end->how == proto::End::How::Stopped ? RunOutcome::Stopped : RunOutcome::Finished;
      }
      const std::string cause = shift.hung ? "no progress for " + std::to_string(settings_.watchdogSeconds) +
                                                 " seconds; the database engine was stopped"
                                           : DescribeExit(status);
      if (auto outcome = CarryOnAfter(shift, cause, leftWhy)) return *outcome;
    }
  }

 private:
  proto::WorkOrder Order(bool takeOverWaiting) const {
    proto::WorkOrder order;
    order.source = settings_.source;
    order.destination = settings_.destination;
    order.credentials = settings_.credentials;
    order.engine.exclusionFile = settings_.exclusionFile;
    order.engine.deep = settings_.deep;
    order.engine.readAhead = settings_.readAhead;
    order.engine.batches = settings_.batches;
    order.engine.sourceTableListUnreadable = sourceTableListUnreadable_;
    order.engine.tablesFromPages = fromPages_;
    order.engine.waitingFolder = waitingFolder_;
    order.engine.takeOverWaitingRows = takeOverWaiting;
    order.engine.keysOff = keysOff_;
    order.handled = handled_;
    order.stop = stopRequested_;
    return order;
  }

  // Passes the worker's messages on until it tells the run's end, its output ends, or it is silent too long.
  void Watch(Worker& worker, Shift& shift) {
    auto lastHeard = Clock::now();
    for (bool open = true; open;) {
      pollfd pfd{worker.out(), POLLIN, 0};
      // Often enough for a window that takes in its events here to repaint smoothly.
      const int ready = ::poll(&pfd, 1, 40);
      // Taken in at every turn, also once a stop was requested: the window repaints and answers through
      // this call until the run ends.
      if (reporter_.TakeInPendingInput() && !stopRequested_) {
        stopRequested_ = true;
        worker.SendStop();
      }
      if (ready > 0) {
        std::vector<proto::FromWorker> messages;
        open = worker.Read(messages, reporter_);
        if (!messages.empty()) {
          lastHeard = Clock::now();
          if (silentSeconds_ > 0) reporter_.NoAnswer(0, settings_.watchdogSeconds);
          silentSeconds_ = 0;
        }
        for (const auto& m : messages) Take(shift, m);
      } else if (ready < 0 && errno != EINTR) {
        open = false;
      }
      if (shift.end) return;
      const auto silence = Clock::now() - lastHeard;
      if (open && silence > watchdog_) {
        shift.hung = true;
        return;
      }
      if (open && silence >= noAnswerNotice_) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(silence).count();
        if (seconds != silentSeconds_) {
          silentSeconds_ = seconds;
          reporter_.NoAnswer(seconds, settings_.watchdogSeconds);
        }
      }
    }
  }

  // One message: what the front end is to show, and what the supervisor keeps of it.
  void Take(Shift& shift, const proto::FromWorker& message) {
    std::visit(
        Overloaded{
            [&](const proto::Connected&) { shift.connected = true; },
            [&](const proto::Progress& m) { reporter_.UpdateProgress(m.text); },
            [&](const proto::PhaseBegan& m) { shift.phase = m.phase; },
            [&](const proto::LogEntry& m) { reporter_.LogError(m.text); },
            [&](const proto::CountedLogEntry& m) { reporter_.LogErrors(m.text, m.count); },
            [&](const proto::Lost& m) { reporter_.Lost(m.loss); },
            [&](const proto::TablesListed& m) { reporter_.TablesListed(m.count); },
            [&](const proto::RowsExpected& m) { reporter_.RowsExpected(m.table, m.rows); },
            [&](const proto::TableStarted& m) {
              shift.started.Started(m.table);
              shift.rows.copiedInTable = shift.rows.failedInTable = 0;
              reporter_.TableStarted(m.table);
            },
            [&](const proto::TableHandled& m) {
              handled_.push_back(m.table);
              shift.started.Handled(m.table);
              shift.committed.erase(m.table);
              shift.rows.copiedInTable = shift.rows.failedInTable = 0;
              reporter_.TableHandled(m.table);
            },
            [&](const proto::TableFinished& m) { TableFinished(m.figures); },
            [&](const proto::TableCommitted& m) { shift.committed[m.figures.table] = m.figures; },
            [&](const proto::Animation& m) {
              if (m.running) reporter_.AnimationStart(); else reporter_.AnimationStop();
            },
            [&](const proto::Rows& m) {
              shift.rows = m.counts;
              // A new worker counts its run's rows from zero: they add to those of the earlier ones.
              report::RowCounts inRun = m.counts;
              inRun.copiedInRun += shift.copiedBefore;
              inRun.failedInRun += shift.refusedBefore;
              reporter_.RowsCopied(inRun);
            },
            [&](const proto::End& m) { shift.end = m; },
        },
        message);
  }

  void TableFinished(const report::TableFigures& figures) {
    copiedReported_ += figures.copied;
    refusedReported_ += figures.refused;
    reporter_.TableFinished(figures);
  }

  // After a worker that ended abnormally, for the cause given: logs it, and either sets the next worker's
  // order and returns nothing, or returns how the run ended, or throws the error that ends it.
  std::optional<RunOutcome> CarryOnAfter(const Shift& shift, const std::string& cause, std::string& leftWhy) {
    if (shift.phase == proto::Phase::WaitingRows && shift.connected) {
      // Not the copy of a table: the tables it was within are copied by the next worker as if not begun.
      ++deathsWhileRetrying_;
      const bool again = deathsWhileRetrying_ < kDeathsWhileRetrying;
      reporter_.LogError("Copying the rows that waited for the rows they reference ended abnormally (" + cause +
                         (again ? "); a new worker tries them again and carries on with the tables not yet handled"
                                : "); they are not tried again, and the salvage goes on with the tables not yet handled"));
      if (!again) leftWhy = "the salvage worker ended abnormally trying them again";
      reporter_.AnimationStop();
      return std::nullopt;
    }
    if (!shift.started.empty()) {
      TableEndedAbnormally(shift, cause);
      return std::nullopt;
    }
    if (shift.phase == proto::Phase::Generators) {
      reporter_.LogError("Setting the generators ended abnormally (" + cause + ")");
      return stopRequested_ ? RunOutcome::Stopped : RunOutcome::Finished;
    }
    if (handled_.size() > shift.handledBefore) {
      reporter_.LogError("The salvage worker ended abnormally between tables (" + cause +
                         "); a new one carries on with the tables not yet handled");
      return std::nullopt;
    }
    if (!shift.connected) {
      // The engine died or hung opening a database: another worker would meet the same.
      throw std::runtime_error("The salvage ended abnormally (" + cause + ")");
    }
    if (!sourceTableListUnreadable_) {
      // Ended before its first table: reading the source's table list (a damaged system table) is what the
      // engine can die on there. The next worker does without it, as the engine does when the list fails.
      sourceTableListUnreadable_ = true;
      reporter_.LogError(kSourceTableListUnreadable + cause);
      return std::nullopt;
    }
    throw std::runtime_error("The salvage ended abnormally (" + cause + ")");
  }

  // The worker ended inside a table's copy: the table is reported with what of it is in the destination, and
  // is skipped, or with deep recovery read from the file's pages by the next worker.
  void TableEndedAbnormally(const Shift& shift, const std::string& cause) {
    const std::string table = shift.started.Current();
    const bool readPages =
        settings_.deep && std::find(fromPages_.begin(), fromPages_.end(), table) == fromPages_.end();
    // The rows of the table committed before the worker ended are in the destination; those copied since
    // went with it. Rows refused since were refused all the same (and reported as such).
    report::TableFigures figures;
    if (auto it = shift.committed.find(table); it != shift.committed.end()) figures = it->second;
    figures.table = table;
    figures.refused = std::max(figures.refused, shift.rows.failedInTable);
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
    reporter_.LogError(message);
    figures.readFailure = "ended abnormally (" + cause + ")";
    reporter_.Lost({report::Loss::Kind::Table, table, {}, {}, message, 0});
    TableFinished(figures);
    if (readPages) {
      fromPages_.push_back(table);
    } else {
      handled_.push_back(table);
      reporter_.TableHandled(table);
    }
    reporter_.AnimationStop();
  }

  const RunSettings& settings_;
  report::Reporter& reporter_;
  const std::string waitingFolder_;
  const std::vector<DestinationKey> keysOff_;
  std::vector<std::string> handled_;
  const std::chrono::seconds watchdog_, noAnswerNotice_;
  bool stopRequested_;
  bool sourceTableListUnreadable_ = false;
  // With deep recovery, tables on which the engine ended its worker: the next worker reads them from the
  // file's pages alone.
  std::vector<std::string> fromPages_;
  int deathsWhileRetrying_ = 0;
  // The rows copied and refused in the tables whose figures were reported so far: a new worker counts its
  // run's rows from zero, and they add to these.
  std::int64_t copiedReported_ = 0, refusedReported_ = 0;
  std::int64_t silentSeconds_ = 0;  // the last "no answer" notice given
};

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
    outcome = Supervision(settings, reporter, waiting.path(), SkipFilledKeylessTables(settings, reporter),
                          destination.KeysSwitchedOff())
                  .Run(leftWhy);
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
