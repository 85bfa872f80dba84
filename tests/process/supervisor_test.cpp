// The supervisor's recovery, with a stand-in worker (tests/support/fake_worker.cpp) that crashes, stalls or
// hangs where a test tells it to: each way a worker can end abnormally is logged with its cause, the run goes
// on with the tables not yet handled where it can, and ends with the cause where it cannot.

#include "process/protocol.h"
#include "process/run.h"
#include "report/run_summary.h"
#include "salvage/engine.h"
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
// The stand-in commits 10 rows of a table before it dies in it.
const std::string kSkipped =
    "; 10 rows of it are in the destination; the rest of the table is skipped and the salvage goes on with the "
    "tables not yet handled";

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

// The rows a worker committed before it died are in the destination: the table's figures, the run's totals
// and the live count of the whole run keep them, and the log says how many of the table's rows are there.
TEST(Supervisor, FiguresAfterAWorkerDiesCountEveryCommittedRow) {
  for (const char* death : {"crash", "stall"}) {
    SCOPED_TRACE(death);
    WorkerScript script(std::string("tables=A,B,C;B=") + death);
    testsupport::RecordingReporter reporter;
    ASSERT_NO_THROW(salvage::RunSalvage(FakeRun(1), reporter));
    ASSERT_EQ(reporter.log.size(), 1u);
    EXPECT_NE(reporter.log[0].find("; 10 rows of it are in the destination; the rest of the table is skipped"),
              std::string::npos)
        << reporter.log[0];
    report::RunSummary summary;
    for (const auto& f : reporter.figures) summary.Add(f);
    ASSERT_EQ(summary.tables().size(), 3u);
    const report::TableFigures& b = summary.tables()[1];
    EXPECT_EQ(b.table, "B");
    EXPECT_EQ(b.copied, 10) << "the 10 committed rows, not the 15 copied nor the 0 of a lost count";
    EXPECT_EQ(b.readFailure.rfind("ended abnormally (", 0), 0u) << b.readFailure;
    EXPECT_EQ(summary.Totals().copied, 30);
    // A new worker counts its rows from zero; the run's count goes on from what reached the destination.
    ASSERT_FALSE(reporter.rows.empty());
    EXPECT_EQ(reporter.rows.back().copiedInRun, 30);
    EXPECT_EQ(reporter.rows.back().copiedInTable, 10);
    EXPECT_TRUE(NoChildLeft());
  }
}

// A message longer than the pipe's atomic write (4096 bytes), and longer than one read of it, arrives whole,
// and so does the message after it.
TEST(Supervisor, AMessageLongerThanOneReadOfThePipeArrivesWhole) {
  constexpr std::size_t kSize = 70000;
  WorkerScript script("tables=A,B;A=long:" + std::to_string(kSize));
  testsupport::RecordingReporter reporter;
  salvage::RunOutcome outcome = salvage::RunOutcome::Stopped;
  ASSERT_NO_THROW(outcome = salvage::RunSalvage(FakeRun(), reporter));
  EXPECT_EQ(outcome, salvage::RunOutcome::Finished);
  ASSERT_EQ(reporter.log.size(), 2u);
  EXPECT_EQ(reporter.log[0].size(), kSize);
  EXPECT_TRUE(reporter.log[0] == testsupport::LongLogEntry(kSize)) << "the long entry differs";
  EXPECT_EQ(reporter.log[1], "after the long entry");
  EXPECT_EQ(reporter.handled, (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(NoChildLeft());
}

// A work order longer than the pipe's buffer reaches the worker whole: here a source path the stand-in
// sends back as a log entry.
TEST(Supervisor, AWorkOrderLongerThanThePipeReachesTheWorkerWhole) {
  WorkerScript script("tables=A;echo=source");
  salvage::RunSettings settings = FakeRun();
  settings.source = testsupport::LongLogEntry(70000);
  testsupport::RecordingReporter reporter;
  ASSERT_NO_THROW(salvage::RunSalvage(settings, reporter));
  ASSERT_EQ(reporter.log.size(), 1u);
  EXPECT_TRUE(reporter.log[0] == settings.source) << "the source path differs";
  EXPECT_TRUE(NoChildLeft());
}

// A line from the worker that is no message is an error in the log, and the run goes on; a worker of another
// version of the link ends the run with an error that says so.
TEST(Supervisor, WhatTheWorkerSaysThatCannotBeReadIsAnError) {
  {
    WorkerScript script("tables=A,B;A=garbage");
    testsupport::RecordingReporter reporter;
    ASSERT_NO_THROW(salvage::RunSalvage(FakeRun(), reporter));
    EXPECT_EQ(reporter.log, (std::vector<std::string>{
                                "The salvage worker sent a message that cannot be read: a message of an unknown "
                                "kind \"no message of the link\": \"no message of the link\""}));
    EXPECT_EQ(reporter.handled, (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(NoChildLeft());
  }
  {
    WorkerScript script("tables=A;version=1");
    testsupport::RecordingReporter reporter;
    try {
      salvage::RunSalvage(FakeRun(), reporter);
      ADD_FAILURE() << "the run did not fail";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "The salvage worker " + std::string(FAKE_WORKER) +
                                           " speaks version 1 of the link between the programs, this program "
                                           "version " + std::to_string(salvage::protocol::kVersion) +
                                           ": the programs come from different installations; install the "
                                           "program again");
    }
    EXPECT_TRUE(reporter.handled.empty());
    EXPECT_TRUE(NoChildLeft());
  }
}

// A worker that stops answering is shown as such from the notice on, every second, until it is ended; then
// the notice goes.
TEST(Supervisor, AWorkerThatDoesNotAnswerIsShownBeforeItIsEnded) {
  WorkerScript script("tables=A,B,C;B=stall");
  salvage::RunSettings settings = FakeRun(2);
  settings.noAnswerNoticeSeconds = 1;
  testsupport::RecordingReporter reporter;
  ASSERT_NO_THROW(salvage::RunSalvage(settings, reporter));
  ASSERT_GE(reporter.noAnswers.size(), 2u);
  EXPECT_EQ(reporter.noAnswers.front(), (std::pair<std::int64_t, std::int64_t>{1, 2}));
  for (std::size_t i = 1; i + 1 < reporter.noAnswers.size(); ++i)
    EXPECT_GT(reporter.noAnswers[i].first, reporter.noAnswers[i - 1].first);
  EXPECT_EQ(reporter.noAnswers.back(), (std::pair<std::int64_t, std::int64_t>{0, 2})) << "the notice goes";
  EXPECT_EQ(reporter.firstNoAnswerAtLog, 0) << "shown before the worker was ended and logged";
  EXPECT_EQ(reporter.log.size(), 1u);
  EXPECT_EQ(reporter.handled, kAll);

  const struct {
    std::int64_t seconds, patience;
    const char* text;
  } texts[] = {
      {45, 300, "No answer from the database engine for 45 s; waiting up to 5 minutes"},
      {31, 60, "No answer from the database engine for 31 s; waiting up to 1 minute"},
      {40, 90, "No answer from the database engine for 40 s; waiting up to 90 s"},
  };
  for (const auto& t : texts) EXPECT_EQ(salvage::NoAnswerText(t.seconds, t.patience), t.text);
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
