// Rows set aside outlive the worker that set them aside: a worker killed while rows wait leaves them to the
// next one, which copies them; rows that cannot be tried again, or that still wait when the run is stopped,
// are each reported as not copied (the log, the error count, the rejects entries, the table's figures).

#include "process/run.h"
#include "salvage/engine.h"
#include "salvage/waiting_rows.h"
#include "tests/salvage/recording_reporter.h"
#include "tests/support/process.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <map>
#include <string>
#include <vector>

namespace {

using testsupport::TempDatabase;

// A and B reference each other row by row (A i -> B i -> A i): no order copies them, so their rows wait
// until the run's end. Each holds a row at the start, so that their keys stay on for the copy. ZZ_BIG, copied after them, is long enough to be killed or stopped in once it has
// started (its rows go in groups, far faster than the worker's few heartbeats a second).
constexpr int kPairs = 4000;
constexpr int kBig = 100000;

const std::vector<std::string> kDestination = {
    "CREATE TABLE A (ID INTEGER NOT NULL PRIMARY KEY, B_ID INTEGER)",
    "CREATE TABLE B (ID INTEGER NOT NULL PRIMARY KEY, A_ID INTEGER REFERENCES A(ID))",
    "ALTER TABLE A ADD CONSTRAINT FK_A_B FOREIGN KEY (B_ID) REFERENCES B(ID)",
    "CREATE TABLE ZZ_BIG (ID INTEGER NOT NULL PRIMARY KEY, NOTE VARCHAR(20))",
    "INSERT INTO A VALUES (0, NULL)",
    "INSERT INTO B VALUES (0, NULL)",
};

std::vector<std::string> SourceSchema() {
  return {"CREATE TABLE A (ID INTEGER NOT NULL PRIMARY KEY, B_ID INTEGER)",
          "CREATE TABLE B (ID INTEGER NOT NULL PRIMARY KEY, A_ID INTEGER)",
          "CREATE TABLE ZZ_BIG (ID INTEGER NOT NULL PRIMARY KEY, NOTE VARCHAR(20))",
          "EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN WHILE (I <= " + std::to_string(kPairs) +
              ") DO BEGIN INSERT INTO A VALUES (:I, :I); INSERT INTO B VALUES (:I, :I); I = I + 1; END "
              "I = 1; WHILE (I <= " + std::to_string(kBig) + ") DO BEGIN "
              "INSERT INTO ZZ_BIG VALUES (:I, 'row ' || :I); I = I + 1; END END"};
}

enum class Event {
  KilledInALaterTable,       // while ZZ_BIG is copied, A's and B's rows waiting
  KilledOnceWhileRetrying,   // at the run's end, once some of the waiting rows are in and committed
  KilledTwiceWhileRetrying,  // as the waiting rows are tried again, and again as the next worker tries them
  StoppedInALaterTable,      // STOP while ZZ_BIG is copied
};

struct Case {
  const char* name;
  Event event;
  bool cycleCopied;  // every row of A and B arrives; otherwise none, each reported
  // The log's lines, each by its beginning.
  std::vector<std::string> log;
};

const std::string kNotCopiedStopped = " were not copied: waiting for the rows they reference when the salvage was stopped";
const std::string kNotCopiedDied =
    " were not copied: waiting for the rows they reference when the salvage worker ended abnormally trying them again";
const std::string kRetryDied = "Copying the rows that waited for the rows they reference ended abnormally (";

const Case kCases[] = {
    {"KilledInALaterTable", Event::KilledInALaterTable, true, {"The copy of table ZZ_BIG ended abnormally ("}},
    {"KilledOnceWhileRetrying", Event::KilledOnceWhileRetrying, true, {kRetryDied}},
    {"KilledTwiceWhileRetrying",
     Event::KilledTwiceWhileRetrying,
     false,
     {kRetryDied, kRetryDied, "4,000 rows of table B" + kNotCopiedDied, "4,000 rows of table A" + kNotCopiedDied}},
    {"StoppedInALaterTable",
     Event::StoppedInALaterTable,
     false,
     {"4,000 rows of table B" + kNotCopiedStopped, "4,000 rows of table A" + kNotCopiedStopped}},
};

class WaitingRows : public ::testing::TestWithParam<Case> {};

TEST_P(WaitingRows, AreCopiedByTheNextWorkerOrEachReportedAsNotCopied) {
  const Case& c = GetParam();
  TempDatabase source(SourceSchema(), "source.fdb"), destination(kDestination, "destination.fdb");

  struct Reporter : testsupport::RecordingReporter {
    void UpdateProgress(const std::string& message) override {
      RecordingReporter::UpdateProgress(message);
      retrying = message == salvage::kWaitingRowsProgress;
      if (retrying && inOrAfterBig && (event == Event::KilledTwiceWhileRetrying && kills < 2)) Kill();
    }
    void TableStarted(const std::string& table) override {
      RecordingReporter::TableStarted(table);
      inOrAfterBig |= table == "ZZ_BIG";
      if (table != "ZZ_BIG" || kills > 0) return;
      if (event == Event::KilledInALaterTable) Kill();
      if (event == Event::StoppedInALaterTable) stop = true;
    }
    void RowsCopied(const report::RowCounts& rows) override {
      if (kills > 0) return;
      // The first commit of the retried rows is after 501 of them.
      if (event == Event::KilledOnceWhileRetrying && retrying && rows.copiedInRun >= kBig + 700) Kill();
    }
    bool TakeInPendingInput() override { return stop; }
    void Kill() {
      for (pid_t pid : testsupport::ChildProcesses())
        if (::kill(pid, SIGKILL) == 0) ++kills;
    }
    Event event{};
    bool retrying = false, inOrAfterBig = false, stop = false;
    int kills = 0;
  } reporter;
  reporter.event = c.event;

  // The run's own temporary files go in a folder of the test's, which is to be empty again at the end.
  testsupport::TempFolder temporary;
  const char* previous = std::getenv("TMPDIR");
  const std::string previousTmp = previous ? previous : "";
  ::setenv("TMPDIR", temporary.path().c_str(), 1);
  salvage::RunSettings settings;
  settings.source = source.path();
  settings.destination = destination.path();
  settings.credentials = {testsupport::kUser, testsupport::kPassword};
  salvage::RunOutcome outcome = salvage::RunOutcome::Finished;
  std::string failure;
  try {
    outcome = salvage::RunSalvage(settings, reporter);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (previous)
    ::setenv("TMPDIR", previousTmp.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
  EXPECT_EQ(outcome, c.event == Event::StoppedInALaterTable ? salvage::RunOutcome::Stopped
                                                            : salvage::RunOutcome::Finished);
  if (c.event == Event::StoppedInALaterTable)
    EXPECT_EQ(reporter.kills, 0);
  else
    EXPECT_EQ(reporter.kills, c.event == Event::KilledTwiceWhileRetrying ? 2 : 1);

  ASSERT_EQ(reporter.log.size(), c.log.size()) << ::testing::PrintToString(reporter.log);
  for (std::size_t i = 0; i < c.log.size(); ++i)
    EXPECT_EQ(reporter.log[i].substr(0, c.log[i].size()), c.log[i]) << reporter.log[i];

  // Every row of A and B arrives as the source has it, none twice; or none arrives, and each is reported. The
  // destination's own rows are left as they were.
  for (const char* table : {"A", "B"}) {
    SCOPED_TRACE(table);
    const std::string select = std::string("SELECT COUNT(*), COUNT(DISTINCT ID), SUM(CASE WHEN ") +
                               (std::string(table) == "A" ? "B_ID" : "A_ID") + " = ID THEN 1 ELSE 0 END) FROM " + table + " WHERE ID > 0";
    EXPECT_EQ(destination.Rows(std::string("SELECT COUNT(*) FROM ") + table + " WHERE ID = 0 AND " +
                               (std::string(table) == "A" ? "B_ID" : "A_ID") + " IS NULL")
                  .at(0)
                  .at(0)
                  .AsInteger(),
              1);
    const auto counts = destination.Rows(select).at(0);
    const std::int64_t expected = c.cycleCopied ? kPairs : 0;
    EXPECT_EQ(counts.at(0).AsInteger(), expected);
    EXPECT_EQ(counts.at(1).AsInteger(), expected);
    EXPECT_EQ(counts.at(2).IsNull() ? 0 : counts.at(2).AsInteger(), expected);

    std::int64_t lost = 0;
    for (const auto& loss : reporter.losses)
      if (loss.table == table) {
        ++lost;
        EXPECT_EQ(loss.kind, report::Loss::Kind::Row);
        EXPECT_EQ(loss.key.rfind("RDB$DB_KEY=", 0), 0u) << loss.key;
      }
    EXPECT_EQ(lost, kPairs - expected);
    std::int64_t copied = 0, refused = 0;
    for (const auto& figures : reporter.figures)
      if (figures.table == table) copied += figures.copied, refused += figures.refused;
    EXPECT_EQ(copied, expected);
    EXPECT_EQ(refused, kPairs - expected);
  }
  // The error count counts every row not copied.
  EXPECT_EQ(static_cast<std::int64_t>(reporter.log.size()) + reporter.countedErrors,
            static_cast<std::int64_t>(c.log.size()) + (c.cycleCopied ? 0 : 2 * (kPairs - 1)));
}

// The run's folder of waiting rows held by a live run is never taken for a dead run's, even once a worker has
// taken the files of the others over; the folder a killed run left is removed when the next run makes its own.
TEST(WaitingRowsFolder, ThoseOfDeadRunsAreRemovedAndThoseOfLiveRunsKept) {
  testsupport::TempFolder temporary;
  const char* previous = std::getenv("TMPDIR");
  const std::string previousTmp = previous ? previous : "";
  ::setenv("TMPDIR", temporary.path().c_str(), 1);
  struct Restore {
    ~Restore() {
      if (had)
        ::setenv("TMPDIR", value.c_str(), 1);
      else
        ::unsetenv("TMPDIR");
    }
    bool had;
    std::string value;
  } restore{previous != nullptr, previousTmp};

  // A killed run's folder: its lock file, free, and the files of its worker.
  const std::string dead = temporary.PathOf(std::string(salvage::WaitingRowsFolder::kFolderPrefix) + "dead01");
  std::filesystem::create_directory(dead);
  for (const char* name : {"owner.lock", "w1-1.keys", "w1.waiting"}) std::ofstream(dead + "/" + name) << "x";

  auto live = std::make_unique<salvage::WaitingRowsFolder>();
  ASSERT_FALSE(live->path().empty());
  EXPECT_FALSE(std::filesystem::exists(dead));
  const std::string path = live->path();
  std::ofstream(path + "/w1-1.keys") << std::string(8, 'k');
  salvage::WaitingRecord next(path);
  next.RemoveOthers();
  EXPECT_FALSE(std::filesystem::exists(path + "/w1-1.keys"));
  EXPECT_TRUE(std::filesystem::exists(path + "/owner.lock")) << "a worker took the run's lock for another's file";
  {
    salvage::WaitingRowsFolder second;
    ASSERT_FALSE(second.path().empty());
    EXPECT_NE(second.path(), path);
    EXPECT_TRUE(std::filesystem::exists(path + "/owner.lock")) << "a live run's folder was removed";
  }
  live.reset();
  EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
}

INSTANTIATE_TEST_SUITE_P(Ends, WaitingRows, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
