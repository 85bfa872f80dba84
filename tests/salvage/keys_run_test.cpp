// Whole runs through the supervisor into a destination whose empty tables have their keys dropped for the
// copy: however the run ends (finished, stopped, an error that ends it, a worker killed mid-copy, or a front
// end killed before it could add them back), every constraint and index of the destination is as before it,
// every row the keys accept is there, and every row they refuse is logged once and listed as lost.

#include "process/run.h"
#include "salvage/destination_keys.h"
#include "salvage/settings_journal.h"
#include "tests/salvage/recording_reporter.h"
#include "tests/salvage/run_engine.h"
#include "tests/salvage/whole_run.h"
#include "tests/support/keys_and_indices.h"
#include "tests/support/process.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

using testsupport::TempDatabase;

constexpr int kVolume = 60000;

// The source holds no key, so that it can hold what the destination's keys refuse: duplicates of a primary
// key and of a unique key, details whose master row it lacks, details of details refused in turn.
// VOLUME holds `volume` rows.
std::vector<std::string> SourceSchema(int volume = kVolume) {
  return {
      "create table DETAILS (ID integer not null, MASTER_ID integer, NOTE varchar(40))",
      "create table KEPT (ID integer not null, LABEL varchar(40), MASTER_ID integer)",
      "create table MASTERS (ID integer not null, CODE varchar(10) not null, NAME varchar(40))",
      "create table SUBDETAILS (ID integer not null, DETAIL_ID integer)",
      "create table VOLUME (ID integer not null, PAYLOAD varchar(60))",
      "create table ZZ_LAST (ID integer not null, MASTER_ID integer)",
      "insert into ZZ_LAST values (1, 1)",
      "insert into MASTERS values (1, 'A', 'one')",
      "insert into MASTERS values (2, 'B', 'two')",
      "insert into MASTERS values (2, 'B2', 'two again')",  // the primary key's duplicate
      "insert into MASTERS values (3, 'A', 'three')",        // the unique code's duplicate
      "insert into MASTERS values (4, 'D', 'four')",
      // DETAILS is copied before MASTERS (the list's order): with the keys off, its rows need not wait.
      "insert into DETAILS values (10, 1, 'of one')",
      "insert into DETAILS values (11, 2, 'of two')",
      "insert into DETAILS values (12, 99, 'of a master the source lacks')",
      "insert into DETAILS values (13, 3, 'of the refused master')",
      "insert into DETAILS values (14, null, 'of no master')",
      "insert into DETAILS values (10, 4, 'the primary key''s duplicate')",
      "insert into DETAILS values (15, 1, null)",  // the destination's NOT NULL refuses it as it is copied
      "insert into SUBDETAILS values (100, 10)",
      "insert into SUBDETAILS values (101, 12)",  // its detail goes, for want of its master
      "insert into SUBDETAILS values (102, 11)",
      "insert into KEPT values (1, 'the source''s one', null)",  // the destination already holds 1
      "insert into KEPT values (2, 'of a master the source lacks', 99)",
      "insert into KEPT values (3, 'of four', 4)",
      "execute block as declare i integer = 1; begin while (i <= " + std::to_string(volume) +
          ") do begin insert into VOLUME values (:i, 'payload ' || :i); i = i + 1; end end",
  };
}

// Keys of every kind on the empty tables, with names of their own and the engine's, rules and directions; a
// table that holds a row at the start (KEPT), whose own keys stay on and whose foreign key to an empty table
// goes off with that table's keys.
const std::vector<std::string> kDestinationSchema = {
    "create table MASTERS (ID integer not null, CODE varchar(10) not null, NAME varchar(40), "
    "constraint MASTERS_PK primary key (ID), "
    "constraint MASTERS_CODE unique (CODE) using descending index MASTERS_CODE_DOWN)",
    "create table DETAILS (ID integer not null, MASTER_ID integer, NOTE varchar(40) not null, "
    "constraint DETAILS_PK primary key (ID), "
    "constraint DETAILS_MASTER foreign key (MASTER_ID) references MASTERS (ID) on delete cascade on update set null)",
    "create index DETAILS_NOTE on DETAILS (NOTE)",
    "create table SUBDETAILS (ID integer not null primary key, DETAIL_ID integer references DETAILS (ID))",
    "create table KEPT (ID integer not null constraint KEPT_PK primary key, LABEL varchar(40), MASTER_ID integer, "
    "constraint KEPT_MASTER foreign key (MASTER_ID) references MASTERS (ID) on delete set null)",
    "create table VOLUME (ID integer not null, PAYLOAD varchar(60), constraint VOLUME_PK primary key (ID))",
    "create unique index VOLUME_PAYLOAD on VOLUME (PAYLOAD)",
    "create table ZZ_LAST (ID integer not null primary key, MASTER_ID integer references MASTERS (ID))",
    "insert into KEPT values (1, 'the destination''s own', null)",
};

// What a table ends with: the source's rows that `accepted` selects are the destination's rows that
// `compared` selects, and the rows the keys refuse are named by these keys.
struct TableOutcome {
  const char* table;
  const char* accepted;
  const char* compared;
  std::vector<std::string> refused;
};

const std::vector<TableOutcome> kOutcomes = {
    // The first stored of the rows with the same key is kept.
    {"MASTERS", "NAME <> 'two again' and ID <> 3", "1 = 1", {"ID=2", "ID=3"}},
    // 13's master is refused; 15 breaks no key but the NOT NULL of the copy, named by its primary key all the
    // same, though that key is off.
    {"DETAILS", "ID in (10, 11, 14) and MASTER_ID is distinct from 4", "1 = 1", {"ID=10", "ID=12", "ID=13", "ID=15"}},
    {"SUBDETAILS", "ID <> 101", "1 = 1", {"ID=101"}},
    // Its primary key, on, refuses the source's 1 as it is copied; its foreign key, off, refuses 2 at the end.
    {"KEPT", "ID = 3", "ID <> 1", {"ID=1", "ID=2"}},
};

enum class End { Finished, Stopped, Fatal, WorkerKilled };

struct EndCase {
  End end;
  const char* name;
};

class KeysOverRun : public ::testing::TestWithParam<EndCase> {};

TEST_P(KeysOverRun, LeavesEveryKeyAsBeforeWithTheRowsItAcceptsAndEachRefusalLoggedOnce) {
  const EndCase c = GetParam();
  TempDatabase source(SourceSchema(), "source.fdb");
  TempDatabase destination(kDestinationSchema, "destination.fdb");
  const std::string before = testsupport::KeysAndIndices(destination.path());
  // The fatal end: the worker killed as VOLUME starts, and the exclusion list that the next worker reads is
  // then a pipe, never read as one ("Cannot open file"). STOP as VOLUME starts: the worker takes it in as its
  // next table, ZZ_LAST, starts, once VOLUME's rows are in.
  const std::string exclusion = destination.PathOf("DoNotTransfer.ini");
  struct Reporter : testsupport::RecordingReporter {
    void TableStarted(const std::string& table) override {
      RecordingReporter::TableStarted(table);
      if (table != "VOLUME") return;
      stopNow = stopInVolume;
      if (killInVolume && !killed) {
        if (!unreadableExclusion.empty()) ::mkfifo(unreadableExclusion.c_str(), 0600);
        for (pid_t pid : testsupport::ChildProcesses()) killed |= ::kill(pid, SIGKILL) == 0;
      }
    }
    bool TakeInPendingInput() override { return stopNow; }
    bool stopInVolume = false, stopNow = false, killInVolume = false, killed = false;
    std::string unreadableExclusion;
  } reporter;
  reporter.stopInVolume = c.end == End::Stopped;
  reporter.killInVolume = c.end == End::WorkerKilled || c.end == End::Fatal;
  if (c.end == End::Fatal) reporter.unreadableExclusion = exclusion;

  salvage::RunSettings settings = testsupport::WholeRunSettings(source.path(), destination);
  settings.exclusionFile = exclusion;  // absent at the start: nothing is excluded
  std::string failure;
  salvage::RunOutcome outcome = salvage::RunOutcome::Finished;
  try {
    outcome = salvage::RunSalvage(settings, reporter);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  switch (c.end) {
    case End::Finished: EXPECT_EQ(outcome, salvage::RunOutcome::Finished); break;
    case End::Stopped: EXPECT_EQ(outcome, salvage::RunOutcome::Stopped); break;
    case End::Fatal:
      EXPECT_TRUE(reporter.killed);
      EXPECT_EQ(failure, "Cannot open file " + exclusion);
      break;
    case End::WorkerKilled:
      EXPECT_TRUE(reporter.killed);
      EXPECT_EQ(outcome, salvage::RunOutcome::Finished);
      break;
  }
  if (c.end != End::Fatal) {
    EXPECT_EQ(failure, "");
  }

  EXPECT_EQ(testsupport::KeysAndIndices(destination.path()), before);

  // Each refused row: one log line, as the engine refuses a row, and one loss for the rejects file; no other
  // row is lost.
  std::vector<std::pair<std::string, std::string>> expectedLosses, losses;
  for (const TableOutcome& t : kOutcomes) {
    SCOPED_TRACE(t.table);
    EXPECT_EQ(destination.Rows(std::string("select * from ") + t.table + " where " + t.compared + " order by ID"),
              source.Rows(std::string("select * from ") + t.table + " where " + t.accepted + " order by ID"));
    for (const std::string& key : t.refused) {
      expectedLosses.emplace_back(t.table, key);
      const std::string named = "Row " + key + " of table " + t.table;
      const auto lines = std::count_if(reporter.log.begin(), reporter.log.end(), [&](const std::string& line) {
        return line.rfind("Unable to post the record ", 0) == 0 && line.find(named) != std::string::npos;
      });
      EXPECT_EQ(lines, 1) << named;
    }
  }
  EXPECT_EQ(destination.Rows("select LABEL from KEPT where ID = 1").at(0).at(0).AsText(), "the destination's own");
  for (const report::Loss& loss : reporter.losses)
    if (loss.kind == report::Loss::Kind::Row) losses.emplace_back(loss.table, loss.key);
  std::sort(expectedLosses.begin(), expectedLosses.end());
  std::sort(losses.begin(), losses.end());
  EXPECT_EQ(losses, expectedLosses);

  // ZZ_LAST, whose keys are off too, is copied unless the run ended before it.
  EXPECT_EQ(destination.Count("ZZ_LAST"), c.end == End::Finished || c.end == End::WorkerKilled ? 1 : 0);
  // VOLUME: whole when the run finished, otherwise what of it was copied, every row the source's.
  const auto copied = testsupport::RowsById(destination, "VOLUME");
  const auto sourceRows = testsupport::RowsById(source, "VOLUME");
  for (const auto& [id, row] : copied) {
    auto it = sourceRows.find(id);
    ASSERT_NE(it, sourceRows.end()) << id;
    ASSERT_EQ(row, it->second);
  }
  if (c.end == End::Finished) {
    EXPECT_EQ(copied.size(), sourceRows.size());
  }
}

// The engine alone, told which keys are off: a row of such a table that the copy refuses (for a reason other
// than a key) is named by the primary key noted for it, though the destination no longer has that key.
TEST(KeysOffInTheEngine, ARefusedRowIsNamedByItsTablesNotedPrimaryKey) {
  TempDatabase source(SourceSchema(0), "source.fdb");
  TempDatabase destination(kDestinationSchema, "destination.fdb");
  salvage::EngineOptions options;
  {
    testsupport::Connection connection(destination);
    options.keysOff = salvage::DropKeys(connection.database,
                                        salvage::ReadDestinationKeys(connection.database, {"DETAILS", "MASTERS"}));
  }
  ASSERT_FALSE(options.keysOff.empty());
  testsupport::RecordingReporter reporter;
  testsupport::RunEngine(source, destination, reporter, options);
  std::vector<std::string> refused;
  for (const report::Loss& loss : reporter.losses)
    if (loss.kind == report::Loss::Kind::Row && loss.table == "DETAILS") refused.push_back(loss.key);
  EXPECT_EQ(refused, std::vector<std::string>{"ID=15"});
  // Every other detail is in, its master row there or not: the keys decide once they are back.
  EXPECT_EQ(destination.Count("DETAILS"), 6);
}

// A front end killed outright while the keys are off leaves its note, as a killed supervisor does: the next run
// into the file adds them back before anything else, says so, and removes the rows the killed run had copied
// that break them, each logged once.
TEST(KeysLeftOff, ByAKilledFrontEndAreAddedBackByTheNextRunAndLogged) {
  std::vector<std::string> tablesOnly = SourceSchema(0);
  tablesOnly.resize(6);  // the tables without their rows
  TempDatabase source(tablesOnly, "source.fdb");
  TempDatabase destination(kDestinationSchema, "destination.fdb");
  const std::string before = testsupport::KeysAndIndices(destination.path());
  {
    salvage::SettingsJournal note(destination.path());
    ASSERT_TRUE(note.Held());
    {
      testsupport::Connection connection(destination);
      salvage::SwitchedSettings switched;
      switched.keys = salvage::ReadDestinationKeys(connection.database, {"DETAILS", "MASTERS", "SUBDETAILS", "VOLUME"});
      switched.dialect = 1;
      ASSERT_TRUE(note.Record(switched));
      ASSERT_EQ(salvage::DropKeys(connection.database, switched.keys).size(), switched.keys.size());
    }
    // The killed run's copy: a duplicate of a primary key, and a detail whose master it had not reached.
    destination.Execute({"insert into MASTERS values (7, 'G', 'seven')",
                         "insert into MASTERS values (7, 'H', 'seven again')",
                         "insert into DETAILS values (20, 8, 'of a master not yet copied')"});
  }  // the note stays: nothing cleared it
  ASSERT_NE(testsupport::KeysAndIndices(destination.path()), before);

  testsupport::RecordingReporter reporter;
  ASSERT_NO_THROW(salvage::RunSalvage(testsupport::WholeRunSettings(source.path(), destination), reporter));
  EXPECT_EQ(testsupport::KeysAndIndices(destination.path()), before);
  ASSERT_FALSE(reporter.log.empty());
  EXPECT_EQ(reporter.log[0].rfind("An earlier run into this destination database ended without switching its "
                                  "settings back on",
                                  0),
            0u)
      << reporter.log[0];
  for (const auto& [table, key] : std::vector<std::pair<std::string, std::string>>{{"MASTERS", "ID=7"},
                                                                                    {"DETAILS", "ID=20"}}) {
    const std::string named = "Row " + key + " of table " + table;
    EXPECT_EQ(std::count_if(reporter.log.begin(), reporter.log.end(),
                            [&](const std::string& line) {
                              return line.rfind("Unable to post the record ", 0) == 0 &&
                                     line.find(named) != std::string::npos;
                            }),
              1)
        << named;
    EXPECT_EQ(std::count_if(reporter.losses.begin(), reporter.losses.end(),
                            [&](const report::Loss& loss) { return loss.table == table && loss.key == key; }),
              1)
        << named;
  }
  const auto masters = destination.Rows("select ID, CODE from MASTERS");
  ASSERT_EQ(masters.size(), 1u);
  EXPECT_EQ(masters[0].at(0).AsInteger(), 7);
  EXPECT_EQ(masters[0].at(1).AsText(), "G") << "the first stored of the two is kept";
  EXPECT_EQ(destination.Count("DETAILS"), 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, KeysOverRun,
                         ::testing::Values(EndCase{End::Finished, "Finished"}, EndCase{End::Stopped, "Stopped"},
                                           EndCase{End::Fatal, "Fatal"},
                                           EndCase{End::WorkerKilled, "WorkerKilled"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
