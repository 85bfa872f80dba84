// The supervisor's recovery, with a stand-in worker (tests/support/fake_worker.cpp) that crashes, stalls or
// hangs where a test tells it to: each way a worker can end abnormally is logged with its cause, the run goes
// on with the tables not yet handled where it can, and ends with the cause where it cannot.

#include "salvage/engine.h"
#include "salvage/run.h"
#include "tests/salvage/recording_reporter.h"
#include "tests/support/fake_worker.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using testsupport::WorkerScript;

salvage::RunSettings FakeRun(int watchdogSeconds = 300) {
  salvage::RunSettings settings;
  settings.source = "source.fdb";
  settings.destination = "destination.fdb";
  settings.watchdogSeconds = watchdogSeconds;
  settings.workerProgram = FAKE_WORKER;
  return settings;
}

// No worker is left behind: every child of the test has been reaped.
bool NoChildLeft() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) < 0 && errno == ECHILD;
}

const std::vector<std::string> kAll = {"A", "B", "C"};

const std::string kCrashed = "the database engine ended with signal 11 (Segmentation fault)";
const std::string kNoProgress = "no progress for 1 seconds; the database engine was stopped";
const std::string kSkipped = "; the table is skipped and the salvage goes on with the tables not yet handled";

struct RecoveryCase {
  const char* name;
  std::string script;
  int watchdogSeconds;
  std::vector<std::string> log;      // what the run logs, in order
  std::vector<std::string> started;  // tables whose copy began, over every worker
};

TEST(Supervisor, RecoversFromAWorkerThatEndsAbnormally) {
  const RecoveryCase cases[] = {
      {"crash inside a table", "tables=A,B,C;B=crash", 300,
       {"The copy of table B ended abnormally (" + kCrashed + ")" + kSkipped}, {"A", "B", "C"}},
      {"no progress inside a table", "tables=A,B,C;B=stall", 1,
       {"The copy of table B ended abnormally (" + kNoProgress + ")" + kSkipped}, {"A", "B", "C"}},
      {"crash inside the last table", "tables=A,B,C;C=crash", 300,
       {"The copy of table C ended abnormally (" + kCrashed + ")" + kSkipped}, {"A", "B", "C"}},
      {"end between tables", "tables=A,B,C;A=exit", 300,
       {"The salvage worker ended abnormally between tables (the worker process ended with exit status 3); a "
        "new one carries on with the tables not yet handled"},
       {"A", "B", "C"}},
      {"crash while setting the generators", "tables=A,B,C;generators=crash", 300,
       {"Setting the generators ended abnormally (" + kCrashed + ")"}, {"A", "B", "C"}},
      {"no progress while setting the generators", "tables=A,B,C;generators=stall", 1,
       {"Setting the generators ended abnormally (" + kNoProgress + ")"}, {"A", "B", "C"}},
      {"crash reading the source's table list", "tables=A,B,C;start=crash", 300,
       {salvage::kSourceTableListUnreadable + kCrashed}, {"A", "B", "C"}},
      // The outcome is known and the destination committed: a worker that then hangs is ended.
      {"hang after the outcome", "tables=A,B,C;end=hang", 1, {}, {"A", "B", "C"}},
      {"two crashes", "tables=A,B,C;A=crash;C=crash", 300,
       {"The copy of table A ended abnormally (" + kCrashed + ")" + kSkipped,
        "The copy of table C ended abnormally (" + kCrashed + ")" + kSkipped},
       {"A", "B", "C"}},
  };
  for (const RecoveryCase& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerScript script(c.script);
    testsupport::RecordingReporter reporter;
    salvage::RunOutcome outcome = salvage::RunOutcome::Stopped;
    ASSERT_NO_THROW(outcome = salvage::RunSalvage(FakeRun(c.watchdogSeconds), reporter));
    EXPECT_EQ(outcome, salvage::RunOutcome::Finished);
    EXPECT_EQ(reporter.log, c.log);
    EXPECT_EQ(reporter.started, c.started);
    EXPECT_EQ(reporter.handled, kAll) << "every table is handled once";
    EXPECT_EQ(reporter.animationStarts, reporter.animationStops) << "the animation is stopped after each table";
    EXPECT_TRUE(NoChildLeft());
  }
}

TEST(Supervisor, AWorkerThatCannotOpenTheDatabasesEndsTheRunWithItsCause) {
  const struct {
    std::string script;
    std::vector<std::string> log;
  } cases[] = {
      {"tables=A;connect=crash", {}},
      // The next worker does without the source's table list, and dies again before its first table.
      {"tables=A;start=crash-always", {salvage::kSourceTableListUnreadable + kCrashed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    WorkerScript script(c.script);
    testsupport::RecordingReporter reporter;
    try {
      salvage::RunSalvage(FakeRun(), reporter);
      ADD_FAILURE() << "the run did not fail";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), "The salvage ended abnormally (" + kCrashed + ")");
    }
    EXPECT_EQ(reporter.log, c.log);
    EXPECT_TRUE(reporter.handled.empty());
    EXPECT_TRUE(NoChildLeft());
  }
}

TEST(Supervisor, AMissingWorkerProgramIsNamed) {
  salvage::RunSettings settings = FakeRun();
  settings.workerProgram = std::string(FAKE_WORKER) + ".missing";
  testsupport::RecordingReporter reporter;
  try {
    salvage::RunSalvage(settings, reporter);
    ADD_FAILURE() << "the run did not fail";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to start the salvage worker " + settings.workerProgram +
                                         ": No such file or directory");
  }
}

// STOP in the middle of a long table: the run still takes in the front end's input at every turn until the
// table is done (a window repaints and answers there), and stops before the next table.
TEST(Supervisor, TakesInInputUntilAStoppedRunEnds) {
  WorkerScript script("tables=A,B,C;B=slow:1500");
  struct StopInB : testsupport::RecordingReporter {
    bool TakeInPendingInput() override {
      RecordingReporter::TakeInPendingInput();
      if (!stopped && !started.empty() && started.back() == "B") stopped = true;
      if (stopped) {
        ++afterStop;
        if (handled.size() < 2) ++beforeBEnded;
      }
      return stopped;
    }
    bool stopped = false;
    int afterStop = 0;
    int beforeBEnded = 0;  // input points after the stop while B was still being copied
  } reporter;
  salvage::RunOutcome outcome = salvage::RunOutcome::Finished;
  ASSERT_NO_THROW(outcome = salvage::RunSalvage(FakeRun(), reporter));
  EXPECT_EQ(outcome, salvage::RunOutcome::Stopped);
  EXPECT_EQ(reporter.handled, (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(reporter.log.empty());
  // The table takes 1.5 s and the supervisor polls every 40 ms: far more than a few turns, also when loaded.
  EXPECT_GE(reporter.beforeBEnded, 5) << "input was not taken in after the stop";
  EXPECT_TRUE(NoChildLeft());
}

}  // namespace
