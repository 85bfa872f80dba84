// The worker process: runs the engine for a supervisor (see run.h). Reads its settings from standard input,
// then the stop request; writes the run's messages to standard output.

#include "db/database.h"
#include "salvage/engine.h"
#include "salvage/page_reader.h"
#include "salvage/process_setup.h"
#include "salvage/protocol.h"
#include "salvage/run.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace salvage;
namespace proto = salvage::protocol;

std::atomic<bool> stopRequested{false};

void Send(char kind, const std::string& payload) {
  const std::string line = proto::Encode(kind, payload);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

class PipeReporter : public report::Reporter {
 public:
  void UpdateProgress(const std::string& m) override { Send(proto::kProgress, m); }
  void LogError(const std::string& m) override { Send(proto::kLog, m); }
  void LogErrors(const std::string& m, std::int64_t count) override {
    Send(proto::kLogCounted, std::to_string(count) + " " + m);
  }
  void Lost(const report::Loss& loss) override { Send(proto::kLost, proto::EncodeLoss(loss)); }
  void TablesListed(std::int64_t count) override { Send(proto::kTablesListed, std::to_string(count)); }
  void RowsExpected(const std::string& table, std::int64_t rows) override {
    Send(proto::kRowsExpected, std::to_string(rows) + " " + table);
  }
  void TableFinished(const report::TableFigures& figures) override {
    Send(proto::kTableFigures, proto::EncodeFigures(figures));
  }
  void TableCommitted(const report::TableFigures& figures) override {
    Send(proto::kTableCommitted, proto::EncodeFigures(figures));
  }
  void AnimationStart() override { Send(proto::kAnimation, "1"); }
  void AnimationStop() override { Send(proto::kAnimation, "0"); }
  void TableStarted(const std::string& t) override { Send(proto::kTableStarted, t); }
  void TableHandled(const std::string& t) override { Send(proto::kTableHandled, t); }
  void RowsCopied(const report::RowCounts& rows) override {
    // Also the heartbeat the supervisor's watchdog reads; a few a second are enough.
    auto now = std::chrono::steady_clock::now();
    if (now - lastRows_ < std::chrono::milliseconds(200)) return;
    lastRows_ = now;
    Send(proto::kRows, proto::EncodeRows(rows));
  }
  bool TakeInPendingInput() override { return stopRequested.load(); }

 private:
  std::chrono::steady_clock::time_point lastRows_{};
};

struct Settings {
  std::string source, destination, userName, password, exclusionFile;
  bool deep = false;
  bool readAhead = true;
  bool batches = true;
  bool sourceTableListUnreadable = false;
  bool probe = false;  // only open the source, say whether it opened, and end
  std::vector<std::string> handled;
  std::vector<std::string> fromPages;
  std::string waitingFolder;
  bool takeOverWaitingRows = false;
};

bool ReadSettings(Settings& s) {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto message = proto::Decode(line);
    if (!message) continue;
    if (message->kind == proto::kGo) return true;
    if (message->kind == proto::kHandled) {
      s.handled.push_back(message->payload);
    } else if (message->kind == proto::kSetting) {
      auto eq = message->payload.find('=');
      if (eq == std::string::npos) continue;
      std::string key = message->payload.substr(0, eq), value = message->payload.substr(eq + 1);
      if (key == "source") s.source = value;
      else if (key == "destination") s.destination = value;
      else if (key == "user_name") s.userName = value;
      else if (key == "password") s.password = value;
      else if (key == "exclusion") s.exclusionFile = value;
      else if (key == "deep") s.deep = value == "1";
      else if (key == "read_ahead") s.readAhead = value == "1";
      else if (key == "batches") s.batches = value == "1";
      else if (key == "probe") s.probe = value == "1";
      else if (key == "source_tables") s.sourceTableListUnreadable = value == "destination";
      else if (key == "from_pages") s.fromPages.push_back(value);
      else if (key == "waiting_folder") s.waitingFolder = value;
      else if (key == "waiting_take_over") s.takeOverWaitingRows = value == "1";
      else if (key == "stop" && value == "1") stopRequested = true;
    }
  }
  return false;
}

std::string DestinationGone(const std::string& path) {
  return "The destination database " + path +
         " was removed or replaced during the salvage; the rows copied are not in the file now at that path";
}

// Opens the source and says whether it opened: the front ends' check of "Next >" has the engine meet a
// damaged file here, where a crash, a hang or a runaway allocation ends only this process.
[[noreturn]] void Probe(const Settings& settings) {
  try {
    db::Database source("FromDatabase");
    source.SetNoGarbageCollect(true);
    source.SetNoDatabaseTriggers(true);
    source.SetDatabaseName(settings.source);
    source.SetCredentials(settings.userName, settings.password);
    source.Connect();
    Send(proto::kConnected, "");
    source.Disconnect();
  } catch (const std::exception& e) {
    Send(proto::kFailed, e.what());
  }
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

  Settings settings;
  if (!ReadSettings(settings)) return 1;
  if (settings.probe) Probe(settings);
  // The supervisor's later messages: a stop request, or the end of its input when it is gone.
  std::thread([] {
    std::string line;
    while (std::getline(std::cin, line)) {
      auto message = proto::Decode(line);
      if (message && message->kind == proto::kStop) stopRequested = true;
    }
    _exit(1);
  }).detach();

  PipeReporter reporter;
  std::optional<db::Database> fromDatabase, toDatabase;
  std::optional<Engine> engine;
  std::string failure;
  RunEnd end = RunEnd::Finished;
  std::optional<FileIdentity> destination;
  try {
    fromDatabase.emplace("FromDatabase");
    toDatabase.emplace("ToDatabase");
    fromDatabase->SetNoGarbageCollect(true);
    // Neither database's own triggers (on connect, on transaction start and the like) fire for the salvage.
    fromDatabase->SetNoDatabaseTriggers(true);
    toDatabase->SetNoDatabaseTriggers(true);
    fromDatabase->SetDatabaseName(settings.source);
    fromDatabase->SetCredentials(settings.userName, settings.password);
    toDatabase->SetDatabaseName(settings.destination);
    toDatabase->SetCredentials(settings.userName, settings.password);
    // The front ends refuse this at their check; a path changed since then must not make the source a
    // destination either.
    CheckNotSameFile(settings.source, settings.destination);
    bool fromPages = false;
    try {
      fromDatabase->Connect();
    } catch (const std::exception& e) {
      // With deep recovery a file the engine cannot open is read from its own pages, when it can be.
      if (!settings.deep || settings.probe || !pages::ReadableFromPages(settings.source)) throw;
      fromPages = true;
      reporter.LogError(kSourceReadFromPages + std::string(e.what()));
    }
    // The destination file as opened: the rows go into it, so at the end its path must still name it.
    const auto before = IdentifyFile(settings.destination);
    toDatabase->Connect();
    destination = IdentifyFile(settings.destination);
    if (!destination || destination != before) throw std::runtime_error(DestinationGone(settings.destination));
    Send(proto::kConnected, "");
    EngineOptions options;
    options.exclusionFile = settings.exclusionFile;
    options.deep = settings.deep;
    options.readAhead = settings.readAhead;
    options.batches = settings.batches;
    options.sourceTableListUnreadable = settings.sourceTableListUnreadable;
    options.sourceFromPages = fromPages;
    options.tablesFromPages = settings.fromPages;
    options.waitingFolder = settings.waitingFolder;
    options.takeOverWaitingRows = settings.takeOverWaitingRows;
    engine.emplace(*fromDatabase, *toDatabase, reporter, options);
    for (auto& name : settings.handled) engine->FTransfered.Add(name);
    end = engine->TransferData();
  } catch (const std::exception& e) {
    failure = e.what();
    if (failure.empty()) failure = "Unknown error";
  }
  // As at the end of the program: the destination's open work is committed, then both are detached. The
  // supervisor learns the outcome before the source is detached, which may hang on a damaged file.
  // Every failure there ends the run with an error, the first one (the cause) being the one reported.
  try {
    if (engine) engine->CommitDestination();
  } catch (const std::exception& e) {
    if (failure.empty()) failure = e.what();
  }
  engine.reset();
  if (toDatabase) toDatabase->Disconnect();
  // What was written is only in the destination if its path still names the file written into: a file
  // removed or replaced meanwhile took the rows with it.
  if (destination && failure.empty() && IdentifyFile(settings.destination) != destination)
    failure = DestinationGone(settings.destination);
  if (failure.empty())
    Send(proto::kFinished, end == RunEnd::Stopped ? "stopped" : "finished");
  else
    Send(proto::kFailed, failure);
  if (fromDatabase) fromDatabase->Disconnect();
  std::fflush(stdout);
  _exit(0);
}
