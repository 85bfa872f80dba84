// The worker process: runs the engine for a supervisor (see run.h). Reads its work order from standard input,
// then the stop request; writes the run's messages to standard output (protocol.h).

#include "db/database.h"
#include "process/process_setup.h"
#include "process/protocol.h"
#include "salvage/engine.h"
#include "salvage/file_identity.h"
#include "pages/page_reader.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace salvage;
namespace proto = salvage::protocol;

std::atomic<bool> stopRequested{false};

// Each message whole, whichever thread sends it.
void Send(const proto::FromWorker& message) {
  static std::mutex sending;
  const std::string line = proto::Encode(message);
  std::lock_guard lock(sending);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void LogError(const std::string& text) { Send(proto::LogEntry{text}); }

// The engine names the work after the tables by its progress line; the supervisor is told the phase itself.
class PipeReporter : public report::Reporter {
 public:
  void UpdateProgress(const std::string& m) override { Send(proto::Progress{m}); }
  void PhaseBegan(report::RunPhase phase) override { EnterPhase(phase); }
  void LogError(const std::string& m) override { ::LogError(m); }
  void LogErrors(const std::string& m, std::int64_t count) override { Send(proto::CountedLogEntry{m, count}); }
  void Lost(const report::Loss& loss) override { Send(proto::Lost{loss}); }
  void TablesListed(std::int64_t count) override { Send(proto::TablesListed{count}); }
  void RowsExpected(const std::string& table, std::int64_t rows) override { Send(proto::RowsExpected{table, rows}); }
  void TableFinished(const report::TableFigures& figures) override { Send(proto::TableFinished{figures}); }
  void TableCommitted(const report::TableFigures& figures) override { Send(proto::TableCommitted{figures}); }
  void AnimationStart() override { Send(proto::Animation{true}); }
  void AnimationStop() override { Send(proto::Animation{false}); }
  void TableStarted(const std::string& t) override {
    EnterPhase(proto::Phase::Tables);
    Send(proto::TableStarted{t});
  }
  void TableHandled(const std::string& t) override { Send(proto::TableHandled{t}); }
  void RowsCopied(const report::RowCounts& rows) override {
    // Also the heartbeat the supervisor's watchdog reads; a few a second are enough.
    auto now = std::chrono::steady_clock::now();
    if (now - lastRows_ < std::chrono::milliseconds(200)) return;
    lastRows_ = now;
    Send(proto::Rows{rows});
  }
  bool TakeInPendingInput() override { return stopRequested.load(); }

 private:
  void EnterPhase(proto::Phase phase) {
    if (phase == phase_) return;
    phase_ = phase;
    Send(proto::PhaseBegan{phase});
  }
  proto::Phase phase_ = proto::Phase::Tables;
  std::chrono::steady_clock::time_point lastRows_{};
};

// The supervisor's version line, then its work order. An order that cannot be read ends the worker with the
// reason, which the supervisor shows.
std::optional<proto::WorkOrder> ReadWorkOrder() {
  try {
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    proto::CheckVersion(line, "The program that started the salvage worker");
    if (!std::getline(std::cin, line)) return std::nullopt;
    auto message = proto::DecodeToWorker(line);
    if (auto* order = std::get_if<proto::WorkOrder>(&message)) return std::move(*order);
    throw proto::Unreadable("a message that is no work order: \"" + line + "\"");
  } catch (const std::exception& e) {
    Send(proto::End{proto::End::How::Failed, std::string("The salvage worker could not read its work order: ") + e.what()});
    std::fflush(stdout);
    _exit(1);
  }
}

// The supervisor's later messages: a stop request, or the end of its input when it is gone.
void ListenForStop() {
  std::thread([] {
    std::string line;
    while (std::getline(std::cin, line)) {
      try {
        if (std::holds_alternative<proto::Stop>(proto::DecodeToWorker(line))) stopRequested = true;
      } catch (const proto::Unreadable& e) {
        LogError(std::string("The salvage worker received a message it cannot read: ") + e.what());
      }
    }
    _exit(1);
  }).detach();
}

std::string DestinationGone(const std::string& path) {
  return "The destination database " + path +
         " was removed or replaced during the salvage; the rows copied are not in the file now at that path";
}

void Prepare(db::Database& database, const std::string& path, const Credentials& credentials) {
  // The database's own triggers (on connect, on transaction start and the like) do not fire for the salvage.
  database.SetNoDatabaseTriggers(true);
  database.SetDatabaseName(path);
  database.SetCredentials(credentials.userName, credentials.password);
}

// Opens the source and says whether it opened: the front ends' check of "Next >" has the engine meet a
// damaged file here, where a crash, a hang or a runaway allocation ends only this process.
[[noreturn]] void Probe(const proto::WorkOrder& order) {
  try {
    db::Database source("FromDatabase");
    source.SetNoGarbageCollect(true);
    Prepare(source, order.source, order.credentials);
    source.Connect();
    Send(proto::Connected{});
    source.Disconnect();
  } catch (const std::exception& e) {
    Send(proto::End{proto::End::How::Failed, e.what()});
  }
  std::fflush(stdout);
  _exit(0);
}

// The run and how it ended; the databases stay attached for the caller to close.
struct Run {
  std::optional<db::Database> fromDatabase, toDatabase;
  std::optional<Engine> engine;
  std::optional<FileIdentity> destination;  // the destination file as opened
  std::string failure;
  RunEnd end = RunEnd::Finished;
};

// Opens both databases and has the engine copy the rows. With deep recovery a source the engine cannot open
// is read from its own pages, when it can be.
void Salvage(proto::WorkOrder& order, report::Reporter& reporter, Run& run) {
  run.fromDatabase.emplace("FromDatabase");
  run.toDatabase.emplace("ToDatabase");
  run.fromDatabase->SetNoGarbageCollect(true);
  Prepare(*run.fromDatabase, order.source, order.credentials);
  Prepare(*run.toDatabase, order.destination, order.credentials);
  // The front ends refuse this at their check; a path changed since then must not make the source a
  // destination either.
  CheckNotSameFile(order.source, order.destination);
  try {
    run.fromDatabase->Connect();
  } catch (const std::exception& e) {
    if (!order.engine.deep || !pages::ReadableFromPages(order.source)) throw;
    order.engine.sourceFromPages = true;
    reporter.LogError(kSourceReadFromPages + std::string(e.what()));
  }
  // The destination file as opened: the rows go into it, so at the end its path must still name it.
  const auto before = IdentifyFile(order.destination);
  run.toDatabase->Connect();
  run.destination = IdentifyFile(order.destination);
  if (!run.destination || run.destination != before) throw std::runtime_error(DestinationGone(order.destination));
  Send(proto::Connected{});
  run.engine.emplace(*run.fromDatabase, *run.toDatabase, reporter, order.engine);
  for (auto& name : order.handled) run.engine->FTransfered.Add(name);
  run.end = run.engine->TransferData();
}

// As at the end of the program: the destination's open work is committed, then both are detached. The
// supervisor learns the outcome before the source is detached, which may hang on a damaged file. Every
// failure here ends the run with an error, the first one (the cause) being the one reported.
[[noreturn]] void Finish(const proto::WorkOrder& order, Run& run) {
  try {
    if (run.engine) run.engine->CommitDestination();
  } catch (const std::exception& e) {
    if (run.failure.empty()) run.failure = e.what();
  }
  run.engine.reset();
  if (run.toDatabase) run.toDatabase->Disconnect();
  // What was written is only in the destination if its path still names the file written into: a file
  // removed or replaced meanwhile took the rows with it.
  if (run.destination && run.failure.empty() && IdentifyFile(order.destination) != run.destination)
    run.failure = DestinationGone(order.destination);
  if (!run.failure.empty())
    Send(proto::End{proto::End::How::Failed, run.failure});
  else
    Send(proto::End{run.end == RunEnd::Stopped ? proto::End::How::Stopped : proto::End::How::Finished, {}});
  if (run.fromDatabase) run.fromDatabase->Disconnect();
  std::fflush(stdout);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // Ctrl-C in a terminal, or a stop sent to the whole process group, reaches this process too: only the
  // supervisor decides what it means.
  IgnoreStopSignals();
  std::signal(SIGPIPE, SIG_IGN);
  ForbidCoreDumps();
  SetLocaleFromEnvironment();
  UseOwnLockFolder();
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A supervisor that ended before the line above could take effect: this process has another parent now.
  // (The supervisor names itself: it may be process 1 itself, as a container's entry point.)
  if (argc < 2 || std::to_string(getppid()) != argv[1]) return 1;

  LimitMemory();
  const std::string version = proto::VersionLine();
  std::fwrite(version.data(), 1, version.size(), stdout);
  std::fflush(stdout);

  std::optional<proto::WorkOrder> order = ReadWorkOrder();
  if (!order) return 1;
  if (order->probe) Probe(*order);
  if (order->stop) stopRequested = true;
  ListenForStop();

  PipeReporter reporter;
  Run run;
  try {
    Salvage(*order, reporter, run);
  } catch (const std::exception& e) {
    run.failure = e.what();
    if (run.failure.empty()) run.failure = "Unknown error";
  }
  Finish(*order, run);
}
