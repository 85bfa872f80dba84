// data-salvage-cli: the salvage run without a window, for servers and scripts. The same checks, connections
// and run as the window's "Next >", without the confirmation question.

#include "cli/command_line.h"
#include "cli/console_reporter.h"
#include "db/database.h"
#include "process/locations.h"
#include "process/process_setup.h"
#include "process/run.h"
#include "process/signal_thread.h"
#include "report/error_log.h"
#include "salvage/destination_settings.h"
#include "salvage/engine.h"
#include "salvage/filled_keyless_tables.h"
#include "salvage/source_copy.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef DATA_SALVAGE_VERSION
#define DATA_SALVAGE_VERSION "unknown"
#endif

namespace {

enum ExitStatus { kClean = 0, kErrorsLogged = 1, kFailed = 2, kStopped = 3 };

std::atomic<bool> stopRequested{false};

// The first SIGINT or SIGTERM is the STOP button; the second ends the command at once.
void TakeStopSignal() {
  if (stopRequested.exchange(true)) {
    const char text[] = "\nStopped at once; the destination keeps what was committed.\n";
    (void)!::write(STDERR_FILENO, text, sizeof text - 1);
    // The run had no time to put back the destination's settings: say how.
    const char* const commands = salvage::PendingRestoreCommands();
    if (*commands != '\0') {
      const char more[] = "Its triggers or forced writes are still switched off; to put them back, run:\n";
      (void)!::write(STDERR_FILENO, more, sizeof more - 1);
      (void)!::write(STDERR_FILENO, commands, std::strlen(commands));
    }
    _exit(kStopped);
  }
}

extern "C" void OnStopSignal(int) { TakeStopSignal(); }

// The stop signals are held back in every thread (the database engine's threads, made later, inherit that)
// and taken by one thread of their own: a signal landing in the middle of a database call would interrupt it
// (an attach then fails, or the engine crashes). Must run before any other thread starts.
void InstallStopHandlers() {
  // A handler of our own, also where the caller ignored SIGINT (a script's background job does): an ignored
  // signal would be dropped, and a stop sent to the command must always mean STOP. The signals are taken by
  // the signal thread; the handler only serves a signal that reaches the process before it blocks them.
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  salvage::TakeSignalsOnOwnThread({SIGINT, SIGTERM}, [](int) { TakeStopSignal(); });
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", report::WithFinalPeriod(message).c_str());
  return kFailed;
}

salvage::RunSettings SettingsOf(const cli::CommandLine& line) {
  salvage::RunSettings settings;
  settings.source = line.source;
  settings.destination = line.destination;
  settings.deep = line.deep;
  settings.keepForcedWrites = line.forcedWrites;
  settings.copyFilledKeylessTables = line.copyKeylessAgain;
  settings.exclusionFile = line.exclusionGiven ? line.exclusionFile : salvage::ExecutableFolder() + "/DoNotTransfer.ini";
  return settings;
}

// A named list must be a regular file that can be read; a FIFO or device is refused here, never opened.
bool ExclusionListReadable(const cli::CommandLine& line) {
  if (!line.exclusionGiven) return true;
  try {
    salvage::ReadExclusionList(line.exclusionFile);
  } catch (const std::exception& e) {
    Fail(e.what());
    return false;
  }
  return true;
}

// A source this program may not write is read through a private copy; the file itself is never opened by the
// database engine.
void CheckAndConnectSource(db::Database& from, const cli::CommandLine& line, salvage::RunSettings& settings,
                          std::unique_ptr<salvage::SourceCopy>& sourceCopy) {
  salvage::CheckSourceLocation(line.source);
  sourceCopy = salvage::SourceCopy::MakeIfReadOnly(line.source);
  if (sourceCopy) settings.source = sourceCopy->path();
  salvage::ConnectSource(from, settings.source, settings.credentials, line.deep);
}

// The destination's note is held from here to the run's end: a second run into the same file is refused
// here, before it opens it.
void ClaimAndConnectDestination(db::Database& to, const cli::CommandLine& line, salvage::RunSettings& settings) {
  salvage::CheckDestinationLocation(line.destination);
  salvage::CheckNotSameFile(line.source, line.destination);
  settings.destinationNote = salvage::ClaimDestination(line.destination);
  salvage::ConnectDestination(to, line.destination, settings.credentials);
}

void WarnOfFilledKeylessTables(db::Database& to, const cli::CommandLine& line, const salvage::RunSettings& settings) {
  try {
    const std::string warning = salvage::FilledKeylessWarning(salvage::WithoutKeysLeftOff(
        salvage::FilledKeylessTables(to, settings.exclusionFile), settings.destinationNote.get()));
    if (!warning.empty())
      std::fprintf(stderr, "Warning: %s. %s\n", warning.c_str(),
                   line.copyKeylessAgain ? "They are copied again (--copy-keyless-again)."
                                         : "They are skipped; --copy-keyless-again copies them again.");
  } catch (const std::exception&) {
    // The run looks again and reports a failure there.
  }
}

// The window's checks of "Next >": the credentials, both databases opened once, the destination claimed for
// the run. False, with the message printed, where one fails.
bool CheckBeforeRun(const cli::CommandLine& line, salvage::RunSettings& settings,
                    std::unique_ptr<salvage::SourceCopy>& sourceCopy) {
  try {
    std::vector<std::string> warnings;
    settings.credentials = salvage::ReadCredentials(&warnings);
    for (const auto& warning : warnings) std::fprintf(stderr, "Warning: %s\n", warning.c_str());
    db::Database from("FromDatabase");
    db::Database to("ToDatabase");
    CheckAndConnectSource(from, line, settings, sourceCopy);
    ClaimAndConnectDestination(to, line, settings);
    WarnOfFilledKeylessTables(to, line, settings);
    // The embedded engine lets one process at a time open a database file: the worker attaches both again.
    from.Disconnect();
    to.Disconnect();
  } catch (const salvage::ConnectError& e) {
    // The program's message, then the database engine's reason on a line of its own.
    Fail(e.what());
    if (!e.reason().empty()) std::fprintf(stderr, "%s\n", e.reason().c_str());
    return false;
  } catch (const std::exception& e) {
    Fail(e.what());
    return false;
  }
  return true;
}

// The rejects file is made before the run, so a path that cannot be written fails before any copy.
bool OpenRejectsFile(const std::string& path, std::optional<report::RejectsFile>& rejects) {
  if (path.empty()) return true;
  try {
    rejects.emplace(path);
  } catch (const std::exception& e) {
    Fail(e.what());
    return false;
  }
  return true;
}

// How the run ended, for the summary and the exit status.
struct RunEnd {
  salvage::RunOutcome outcome = salvage::RunOutcome::Finished;
  std::string failure;  // the error that ended the run
  std::chrono::steady_clock::duration elapsed{};
  std::string stoppedLine;  // what a stopped run did not do
};

RunEnd RunToItsEnd(const salvage::RunSettings& settings, cli::ConsoleReporter& reporter) {
  RunEnd end;
  const auto start = std::chrono::steady_clock::now();
  try {
    end.outcome = salvage::RunSalvage(settings, reporter);
  } catch (const std::exception& e) {
    end.failure = e.what();
  }
  end.elapsed = std::chrono::steady_clock::now() - start;
  reporter.Finish();
  // What a stopped run did not do, in the log as a line that is not an error, and under the summary.
  if (end.failure.empty() && end.outcome == salvage::RunOutcome::Stopped)
    end.stoppedLine = reporter.summary().StoppedLine();
  if (!end.stoppedLine.empty()) reporter.LogErrors(end.stoppedLine, 0);
  return end;
}

// Closes the rejects file and saves the error list; returns what failed. A rejects file that failed (a write
// error, the file removed during the run) is an error of the log, in the error list and its count, and fails
// the command.
std::vector<std::string> SaveRunFiles(const cli::CommandLine& line, cli::ConsoleReporter& reporter,
                                      std::optional<report::RejectsFile>& rejects) {
  std::vector<std::string> saveFailures;
  if (rejects) {
    std::string failure = reporter.rejectsFailure();
    try {
      rejects->Close();
    } catch (const std::exception& e) {
      if (failure.empty()) failure = e.what();
    }
    if (!failure.empty()) {
      reporter.LogError(failure);
      saveFailures.push_back(failure);
    }
  }
  // The error list is saved whenever the run began, also after an error ended it, so nothing logged is lost.
  if (!line.errorsFile.empty()) {
    try {
      reporter.errorLog().SaveTo(line.errorsFile);
    } catch (const std::exception& e) {
      saveFailures.push_back(e.what());
    }
  }
  return saveFailures;
}

// Prints the summary and returns the command's exit status.
int Summarise(const cli::ConsoleReporter& reporter, const RunEnd& end, const std::vector<std::string>& saveFailures) {
  for (const std::string& summaryLine : reporter.summary().Lines()) std::fprintf(stderr, "%s\n", summaryLine.c_str());
  if (!end.stoppedLine.empty()) std::fprintf(stderr, "%s\n", end.stoppedLine.c_str());
  if (!end.failure.empty()) {
    Fail(end.failure);
    for (const auto& saveFailure : saveFailures) Fail(saveFailure);
    return kFailed;
  }
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(end.elapsed).count();
  std::fprintf(stderr, "Total time (hh:mm): %s\n", salvage::FormatElapsed(milliseconds).c_str());
  std::fprintf(stderr, "Error count %lld\n", static_cast<long long>(reporter.errorLog().count()));
  for (const auto& saveFailure : saveFailures) Fail(saveFailure);
  if (!saveFailures.empty()) return kFailed;
  if (end.outcome == salvage::RunOutcome::Stopped) return kStopped;
  return reporter.errorLog().count() == 0 ? kClean : kErrorsLogged;
}

int Run(const cli::CommandLine& line) {
  salvage::RunSettings settings = SettingsOf(line);
  if (!ExclusionListReadable(line)) return kFailed;
  std::unique_ptr<salvage::SourceCopy> sourceCopy;
  if (!CheckBeforeRun(line, settings, sourceCopy)) return kFailed;
  std::optional<report::RejectsFile> rejects;
  if (!OpenRejectsFile(line.rejectsFile, rejects)) return kFailed;

  const bool statusLine = ::isatty(STDERR_FILENO) == 1;
  cli::ConsoleReporter reporter(stopRequested, line.quiet, statusLine);
  if (rejects) reporter.SetRejectsFile(&*rejects);
  // A line of the log, not an error.
  if (sourceCopy) reporter.LogErrors(sourceCopy->note(), 0);
  const RunEnd end = RunToItsEnd(settings, reporter);
  const std::vector<std::string> saveFailures = SaveRunFiles(line, reporter, rejects);
  return Summarise(reporter, end, saveFailures);
}

}  // namespace

int main(int argc, char** argv) {
  salvage::ForbidCoreDumps();
  salvage::SetLocaleFromEnvironment();
  salvage::UseOwnLockFolder();
  salvage::LimitMemory();
  InstallStopHandlers();
  cli::CommandLine line;
  try {
    line = cli::ParseCommandLine(argc, argv);
  } catch (const cli::UsageError& e) {
    std::fprintf(stderr, "data-salvage-cli: %s\nTry 'data-salvage-cli --help' for more information.\n", e.what());
    return kFailed;
  }
  switch (line.action) {
    case cli::CommandLine::Action::Help:
      std::fputs(cli::HelpText().c_str(), stdout);
      return kClean;
    case cli::CommandLine::Action::Version:
      std::printf("data-salvage-cli %s\n", DATA_SALVAGE_VERSION);
      return kClean;
    case cli::CommandLine::Action::Run:
      break;
  }
  return Run(line);
}
