// A stand-in for the salvage worker, for tests of the supervisor: it speaks the worker's protocol but touches
// no database, and crashes, stalls, hangs or takes its time where its script says. The script comes in the
// environment variable FAKE_WORKER_SCRIPT, as "key=value" items separated by ";":
//   tables=A,B,C      the tables it copies, in this order (those the supervisor lists as handled are skipped)
//   <table>=crash     dies by a signal inside that table's copy, after some rows: 10 rows committed, then 5 more
//   <table>=stall     stops answering inside that table's copy (alive, but no progress), at the same point
//   <table>=exit      ends with exit status 3 just after the table was handled (between tables)
//   <table>=slow:N    the table's copy takes N milliseconds, with a row count every 50 ms
//   <table>=long:N    logs one entry of N bytes (LongLogEntry) inside that table's copy, then a short one
//   connect=crash     dies before the databases are open
//   start=crash       dies after opening the databases, before the first table, unless told that the
//                     source's table list cannot be read (as the engine dies reading a damaged list);
//                     =crash-always dies there in any case
//   generators=crash  dies, or =stall stops answering, while setting the generators
//   end=hang          hangs after telling the outcome (as detaching a damaged source can)
//   <table>=garbage   sends a line that is no message inside that table's copy, then goes on
//   echo=source       logs the source path of its work order, as it read it
//   version=N         begins with the version line of version N of the link
//   once=FILE         follows the script only while FILE does not exist (and creates it); every later start
//                     is the real worker program beside this one, so a run goes on with real databases
//                     after a scripted crash
// A stop request takes effect when the next table's copy would start, as in the real worker.

#include "process/protocol.h"
#include "salvage/engine.h"
#include "tests/support/fake_worker.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace proto = salvage::protocol;

std::atomic<bool> stopRequested{false};

void Write(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void Send(const proto::FromWorker& message) { Write(proto::Encode(message)); }

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  for (std::string part; std::getline(stream, part, separator);)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

[[noreturn]] void Crash() {
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  std::signal(SIGSEGV, SIG_DFL);
  ::raise(SIGSEGV);
  _exit(99);
}

[[noreturn]] void Stall() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc < 2 || std::to_string(getppid()) != argv[1]) return 1;

  std::map<std::string, std::string> script;
  const char* text = std::getenv("FAKE_WORKER_SCRIPT");
  for (const std::string& item : Split(text ? text : "", ';')) {
    const auto eq = item.find('=');
    if (eq != std::string::npos) script[item.substr(0, eq)] = item.substr(eq + 1);
  }
  auto action = [&](const std::string& key) {
    auto it = script.find(key);
    return it == script.end() ? std::string() : it->second;
  };
  if (const std::string once = action("once"); !once.empty()) {
    if (::access(once.c_str(), F_OK) == 0) {
      std::string self(4096, '\0');
      const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
      if (n <= 0) return 1;
      self.resize(static_cast<std::size_t>(n));
      const std::string real = self.substr(0, self.rfind('/') + 1) + "data-salvage-worker";
      ::execl(real.c_str(), "data-salvage-worker", argv[1], static_cast<char*>(nullptr));
      return 127;
    }
    std::FILE* marker = std::fopen(once.c_str(), "w");
    if (marker) std::fclose(marker);
  }

  const std::string version = action("version");
  Write(version.empty() ? proto::VersionLine() : "data-salvage link " + version + "\n");
  proto::WorkOrder order;
  std::string line;
  if (!std::getline(std::cin, line)) return 1;
  proto::CheckVersion(line, "the supervisor");
  if (!std::getline(std::cin, line)) return 1;
  order = std::get<proto::WorkOrder>(proto::DecodeToWorker(line));
  if (order.stop) stopRequested = true;
  std::thread([] {
    std::string line;
    while (std::getline(std::cin, line))
      if (std::holds_alternative<proto::Stop>(proto::DecodeToWorker(line))) stopRequested = true;
    _exit(1);
  }).detach();

  if (action("connect") == "crash") Crash();
  Send(proto::Connected{});
  if (action("echo") == "source") Send(proto::LogEntry{order.source});
  if ((action("start") == "crash" && !order.engine.sourceTableListUnreadable) || action("start") == "crash-always") Crash();

  report::RowCounts counts;
  for (const std::string& table : Split(action("tables"), ',')) {
    if (std::find(order.handled.begin(), order.handled.end(), table) != order.handled.end()) continue;
    if (stopRequested) break;
    Send(proto::TableStarted{table});
    Send(proto::Progress{"Transfering records from table " + table});
    Send(proto::Animation{true});
    const std::string what = action(table);
    auto rows = [&](int count) {
      counts.copiedInTable += count;
      counts.copiedInRun += count;
      Send(proto::Rows{counts});
    };
    counts.copiedInTable = counts.failedInTable = 0;
    rows(10);
    report::TableFigures figures;
    figures.table = table;
    if (what == "crash" || what == "stall") {
      figures.read = figures.copied = counts.copiedInTable;
      Send(proto::TableCommitted{figures});
      rows(5);
      if (what == "crash") Crash();
      Stall();
    }
    if (what.rfind("slow:", 0) == 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoi(what.substr(5)));
      while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        rows(10);
      }
    }
    if (what == "garbage") Write("no message of the link\n");
    if (what.rfind("long:", 0) == 0) {
      Send(proto::LogEntry{testsupport::LongLogEntry(std::stoul(what.substr(5)))});
      Send(proto::LogEntry{"after the long entry"});
    }
    figures.read = figures.copied = counts.copiedInTable;
    Send(proto::TableFinished{figures});
    Send(proto::Animation{false});
    Send(proto::TableHandled{table});
    if (what == "exit") _exit(3);
  }
  if (!stopRequested) {
    Send(proto::PhaseBegan{proto::Phase::Generators});
    Send(proto::Progress{salvage::kGeneratorProgress});
    if (action("generators") == "crash") Crash();
    if (action("generators") == "stall") Stall();
  }
  Send(proto::End{stopRequested ? proto::End::How::Stopped : proto::End::How::Finished, {}});
  if (action("end") == "hang") Stall();
  _exit(0);
}
