// The destination's forced writes, user triggers and the keys and plain indices of its empty tables: switched
// off for the copy, and as they were before once the run has ended, however it ended; the triggers rewrite no
// copied row.

#include "db/query.h"
#include "process/run.h"
#include "salvage/destination_settings.h"
#include "tests/salvage/recording_reporter.h"
#include "tests/support/keys_and_indices.h"
#include "tests/support/process.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <algorithm>
#include <vector>

namespace {

using testsupport::TempDatabase;

const std::vector<std::string> kTables = {
    "create table ITEMS (ID integer not null primary key, NAME varchar(40), QTY integer, STAMP date)",
    "create table AUDIT_LOG (ID integer not null primary key, ITEM_ID integer, NOTE varchar(40))",
    "create table PARTS (ID integer not null primary key, ITEM_ID integer references ITEMS (ID), LABEL varchar(60))",
};

// The destination's own settings, each of a kind the switch must leave alone or put back.
const std::vector<std::string> kDestinationSettings = {
    "create generator ITEM_NUMBERS",
    "create generator AUDIT_NUMBERS",
    // Renumbers every row, and stamps it.
    "create trigger ITEMS_NUMBER for ITEMS active before insert as begin "
    "NEW.ID = GEN_ID(ITEM_NUMBERS, 1); NEW.STAMP = CURRENT_TIMESTAMP; end",
    // Writes a row the source never had.
    "create trigger ITEMS_AUDIT for ITEMS active after insert as begin "
    "insert into AUDIT_LOG (ID, ITEM_ID, NOTE) values (GEN_ID(AUDIT_NUMBERS, 1) + 1000000, NEW.ID, 'inserted'); end",
    // Already inactive: stays so.
    "create trigger PARTS_LABEL for PARTS inactive before insert as begin NEW.LABEL = 'relabelled'; end",
    // The engine's own triggers behind a CHECK constraint: never switched.
    "alter table ITEMS add constraint ITEMS_QTY_NOT_NEGATIVE check (QTY >= 0)",
    // Indices of every kind, active or not. Only the plain ones (ITEMS_QTY, PARTS_LABEL_DOWN) are switched
    // off; the run leaves each as it was.
    "create index ITEMS_QTY on ITEMS (QTY)",
    "create descending index PARTS_LABEL_DOWN on PARTS (LABEL)",
    "create unique index ITEMS_NAME on ITEMS (NAME)",
    "create index ITEMS_NAME_UPPER on ITEMS computed by (upper(NAME))",
    "create index ITEMS_STAMP on ITEMS (STAMP)",
    "alter index ITEMS_STAMP inactive",
};

constexpr int kItems = 10000;
constexpr int kParts = 60000;

// The source's rows: IDs and stamps that the destination's triggers would change, three audit rows.
std::vector<std::string> SourceSchema() {
  std::vector<std::string> ddl = kTables;
  ddl.push_back("execute block as declare i integer = 1; begin "
                "while (i <= " + std::to_string(kItems) + ") do begin "
                "insert into ITEMS values (:i * 7, 'item ' || :i, mod(:i, 50), '2001-02-03'); i = i + 1; end "
                "i = 1; while (i <= " + std::to_string(kParts) + ") do begin "
                "insert into PARTS values (:i, mod(:i, " + std::to_string(kItems) + ") * 7 + 7, 'part ' || :i); "
                "i = i + 1; end end");
  ddl.push_back("insert into AUDIT_LOG values (1, 7, 'from the source')");
  ddl.push_back("insert into AUDIT_LOG values (2, 14, 'from the source')");
  ddl.push_back("insert into AUDIT_LOG values (3, 21, 'from the source')");
  return ddl;
}

std::vector<std::string> DestinationSchema() {
  std::vector<std::string> ddl = kTables;
  ddl.insert(ddl.end(), kDestinationSettings.begin(), kDestinationSettings.end());
  return ddl;
}

// What the switch touches, read back from the database: its header's forced writes, every non-system
// trigger and index with its inactive flag.
struct Settings {
  bool forcedWrites = false;
  std::map<std::string, std::int64_t> triggers, indices;  // name -> inactive flag
  bool operator==(const Settings&) const = default;
};

std::string Name(const db::Value& value) {
  std::string name = value.AsText();
  name.erase(name.find_last_not_of(' ') + 1);
  return name;
}

Settings ReadSettings(const TempDatabase& database) {
  Settings s;
  testsupport::Connection connection(database);
  s.forcedWrites = connection.database.ForcedWrites();
  connection.database.Disconnect();
  for (const auto& row : database.Rows("select RDB$TRIGGER_NAME, coalesce(RDB$TRIGGER_INACTIVE, 0) from "
                                       "RDB$TRIGGERS where coalesce(RDB$SYSTEM_FLAG, 0) <> 1"))
    s.triggers[Name(row.at(0))] = row.at(1).AsInteger();
  for (const auto& row : database.Rows("select RDB$INDEX_NAME, coalesce(RDB$INDEX_INACTIVE, 0) from "
                                       "RDB$INDICES where coalesce(RDB$SYSTEM_FLAG, 0) = 0"))
    s.indices[Name(row.at(0))] = row.at(1).AsInteger();
  return s;
}

std::string Describe(const Settings& s) {
  std::ostringstream out;
  out << "forced writes " << s.forcedWrites << "; triggers";
  for (const auto& [name, inactive] : s.triggers) out << " " << name << "=" << inactive;
  out << "; indices";
  for (const auto& [name, inactive] : s.indices) out << " " << name << "=" << inactive;
  return out.str();
}

// The names of the CHECK constraint's triggers, which the switch must never touch.
std::vector<std::string> CheckTriggers(const TempDatabase& database) {
  std::vector<std::string> names;
  for (const auto& row : database.Rows("select RDB$TRIGGER_NAME from RDB$CHECK_CONSTRAINTS C join "
                                       "RDB$RELATION_CONSTRAINTS R on R.RDB$CONSTRAINT_NAME = C.RDB$CONSTRAINT_NAME "
                                       "where R.RDB$CONSTRAINT_TYPE = 'CHECK'"))
    names.push_back(Name(row.at(0)));
  return names;
}

class DestinationSettingsTest : public ::testing::Test {
 protected:
  DestinationSettingsTest() : destination_(DestinationSchema(), "destination.fdb") {
    before_ = ReadSettings(destination_);
    // The switch has something to do: a new database forces writes, and the fixture's triggers are active.
    EXPECT_TRUE(before_.forcedWrites);
    EXPECT_EQ(before_.triggers.at("ITEMS_NUMBER"), 0);
  }
  salvage::DestinationSettings Switch(salvage::DestinationSettings::Options options = {}) {
    return salvage::DestinationSettings(destination_.path(), {testsupport::kUser, testsupport::kPassword}, options);
  }
  TempDatabase destination_;
  Settings before_;
  testsupport::RecordingReporter reporter_;
};

TEST_F(DestinationSettingsTest, SwitchesOffOnlyWhatSlowsTheCopyOrRewritesRowsAndPutsItBack) {
  // A table that holds rows already keeps its key and plain index: rebuilding them would read those rows again.
  destination_.Execute({"create table NOTES (ID integer not null primary key, BODY varchar(40))",
                        "create index NOTES_BODY on NOTES (BODY)", "insert into NOTES values (1, 'already here')"});
  before_ = ReadSettings(destination_);
  const std::string keysBefore = testsupport::KeysAndIndices(destination_.path());
  auto settings = Switch();
  settings.SwitchOff(reporter_);

  Settings during = before_;
  during.forcedWrites = false;
  during.triggers["ITEMS_NUMBER"] = 1;
  during.triggers["ITEMS_AUDIT"] = 1;
  during.indices["ITEMS_QTY"] = 1;
  during.indices["PARTS_LABEL_DOWN"] = 1;
  // The keys of the empty tables are dropped, with their indices: the primary keys, the foreign key of PARTS,
  // the unique index of ITEMS.
  for (const char* index : {"RDB$PRIMARY1", "RDB$PRIMARY2", "RDB$PRIMARY3", "RDB$FOREIGN4", "ITEMS_NAME"})
    ASSERT_EQ(during.indices.erase(index), 1u) << index;
  EXPECT_EQ(settings.KeysSwitchedOff().size(), 5u);
  const Settings read = ReadSettings(destination_);
  EXPECT_EQ(read, during) << "read:     " << Describe(read) << "\nexpected: " << Describe(during);
  const std::vector<std::string> checks = CheckTriggers(destination_);
  ASSERT_FALSE(checks.empty());
  for (const auto& name : checks) EXPECT_EQ(read.triggers.at(name), 0) << name;

  // What a front end that ends at once tells its user to run: the keys and plain indices of each table in the
  // order of their numbers, a foreign key after the key it references.
  EXPECT_EQ(std::string(salvage::PendingRestoreCommands()),
            "alter table AUDIT_LOG add constraint INTEG_4 primary key (ID) using ascending index RDB$PRIMARY2\n"
            "alter table ITEMS add constraint INTEG_2 primary key (ID) using ascending index RDB$PRIMARY1\n"
            "alter table PARTS add constraint INTEG_6 primary key (ID) using ascending index RDB$PRIMARY3\n"
            "ALTER INDEX ITEMS_QTY ACTIVE\n"
            "alter table PARTS add constraint INTEG_7 foreign key (ITEM_ID) references ITEMS (ID) "
            "using ascending index RDB$FOREIGN4\n"
            "create unique index ITEMS_NAME on ITEMS (NAME)\n"
            "ALTER INDEX PARTS_LABEL_DOWN ACTIVE\n"
            "ALTER TRIGGER ITEMS_AUDIT ACTIVE\nALTER TRIGGER ITEMS_NUMBER ACTIVE\ngfix -write sync '" +
                destination_.path() + "'\n");

  settings.Restore(reporter_);
  const Settings after = ReadSettings(destination_);
  EXPECT_EQ(after, before_) << "after:  " << Describe(after) << "\nbefore: " << Describe(before_);
  EXPECT_EQ(testsupport::KeysAndIndices(destination_.path()), keysBefore);
  EXPECT_TRUE(reporter_.log.empty()) << reporter_.log.front();
  EXPECT_STREQ(salvage::PendingRestoreCommands(), "");
}

// Rebuilding a large index at the end takes a while: the front end keeps taking in its input meanwhile (a
// window that stopped doing so would stop repainting).
TEST_F(DestinationSettingsTest, TheFrontEndTakesInItsInputWhileTheIndicesAreRebuilt) {
  auto settings = Switch();
  settings.SwitchOff(reporter_);
  ASSERT_EQ(ReadSettings(destination_).indices.at("ITEMS_QTY"), 1);
  destination_.Execute({"execute block as declare i integer = 1; begin while (i <= 300000) do begin "
                        "insert into ITEMS (ID, NAME, QTY) values (:i, 'item ' || :i, mod(:i, 997)); i = i + 1; "
                        "end end"});
  struct Counting : testsupport::RecordingReporter {
    bool TakeInPendingInput() override {
      ++calls;
      return true;  // a stop request, which changes nothing now
    }
    int calls = 0;
  } reporter;
  const auto start = std::chrono::steady_clock::now();
  settings.Restore(reporter);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(reporter.log.empty()) << reporter.log.front();
  EXPECT_EQ(ReadSettings(destination_), before_);
  // It polls every 20 ms; a rebuild of 300,000 keys and the file's flush take longer than 100 ms.
  if (took > std::chrono::milliseconds(100)) {
    EXPECT_GT(reporter.calls, 0) << "the restore took "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
  EXPECT_EQ(destination_.Rows("select count(*) from ITEMS where QTY >= 0 plan (ITEMS index (ITEMS_QTY))")
                .at(0).at(0).AsInteger(),
            300000);
}

TEST_F(DestinationSettingsTest, KeepingForcedWritesStillSwitchesTheTriggers) {
  auto settings = Switch({.keepForcedWrites = true});
  settings.SwitchOff(reporter_);
  const Settings during = ReadSettings(destination_);
  EXPECT_TRUE(during.forcedWrites);
  EXPECT_EQ(during.triggers.at("ITEMS_NUMBER"), 1);
  EXPECT_EQ(during.indices.at("ITEMS_QTY"), 1);
  settings.Restore(reporter_);
  EXPECT_EQ(ReadSettings(destination_), before_);
}

TEST_F(DestinationSettingsTest, ADestinationWithoutForcedWritesIsLeftWithout) {
  { testsupport::Connection unforced(destination_, testsupport::kDestinationSide, testsupport::WithoutForcedWrites); }
  const Settings unforced = ReadSettings(destination_);
  ASSERT_FALSE(unforced.forcedWrites);
  auto settings = Switch();
  settings.SwitchOff(reporter_);
  EXPECT_FALSE(settings.ForcedWritesSwitchedOff());
  settings.Restore(reporter_);
  EXPECT_EQ(ReadSettings(destination_), unforced);
}

// The keys excepted: adding a key back may take rows out, which only a put-back that logs them may do. They
// stay noted, and the next run into the file puts them back and says so.
TEST_F(DestinationSettingsTest, TheDestructorPutsBackWhatIsStillSwitchedOff) {
  const std::string keysBefore = testsupport::KeysAndIndices(destination_.path());
  {
    auto settings = Switch();
    settings.SwitchOff(reporter_);
    ASSERT_TRUE(settings.ForcedWritesSwitchedOff());
    ASSERT_FALSE(settings.KeysSwitchedOff().empty());
  }
  // The plain indices of those tables wait for them: each comes back in its turn among them, to get its number.
  Settings withoutKeys = before_;
  for (const char* index : {"RDB$PRIMARY1", "RDB$PRIMARY2", "RDB$PRIMARY3", "RDB$FOREIGN4", "ITEMS_NAME"})
    withoutKeys.indices.erase(index);
  withoutKeys.indices["ITEMS_QTY"] = 1;
  withoutKeys.indices["PARTS_LABEL_DOWN"] = 1;
  EXPECT_EQ(ReadSettings(destination_), withoutKeys) << Describe(ReadSettings(destination_));
  EXPECT_TRUE(reporter_.log.empty()) << reporter_.log.front();

  auto next = Switch();
  next.SwitchOff(reporter_);
  ASSERT_EQ(reporter_.log.size(), 1u);
  EXPECT_EQ(reporter_.log[0],
            "An earlier run into this destination database ended without switching its settings back on; they are "
            "switched back on now: primary key INTEG_4 of table AUDIT_LOG, primary key INTEG_2 of table ITEMS, "
            "primary key INTEG_6 of table PARTS, index ITEMS_QTY, foreign key INTEG_7 of table PARTS, unique index "
            "ITEMS_NAME of table ITEMS, index PARTS_LABEL_DOWN");
  next.Restore(reporter_);
  EXPECT_EQ(ReadSettings(destination_), before_);
  EXPECT_EQ(testsupport::KeysAndIndices(destination_.path()), keysBefore);
}

// What cannot be put back is logged with the statement or command that does it by hand.
TEST_F(DestinationSettingsTest, WhatCannotBePutBackIsLoggedWithTheStatementThatDoesIt) {
  struct Case {
    const char* what;
    std::vector<std::string> ddl;  // run on the destination while its settings are off
    std::vector<std::string> expected;  // the log, in order
    salvage::SwitchedSettings kept;  // what the note keeps for the next run (its dialect aside)
    int dialect = 1;
  };
  const std::vector<Case> cases = {
      {"a trigger dropped meanwhile",
       {"drop trigger ITEMS_AUDIT"},
       {"Unable to switch trigger ITEMS_AUDIT of the destination database back on (",
        "); to do it, run: ALTER TRIGGER ITEMS_AUDIT ACTIVE"},
       {.triggers = {"ITEMS_AUDIT"}, .indices = {}}},
      {"an index dropped meanwhile",
       {"drop index ITEMS_QTY"},
       {"Unable to switch index ITEMS_QTY of the destination database back on (",
        "); to do it, run: ALTER INDEX ITEMS_QTY ACTIVE"},
       {.triggers = {},
        .indices = {"ITEMS_QTY"},
        .indexPlaces = {{.kind = salvage::DestinationKey::Kind::PlainIndex, .table = "ITEMS", .index = "ITEMS_QTY",
                         .indexId = 2}}}},
      {"the other trigger dropped meanwhile",
       {"drop trigger ITEMS_NUMBER"},
       {"Unable to switch trigger ITEMS_NUMBER of the destination database back on (",
        "); to do it, run: ALTER TRIGGER ITEMS_NUMBER ACTIVE"},
       {.triggers = {"ITEMS_NUMBER"}, .indices = {}}},
      // Dialect 3 names every trigger quoted, as the statement must to mean exactly that trigger.
      {"a trigger of a dialect-3 destination dropped meanwhile",
       {"drop trigger ITEMS_AUDIT"},
       {"Unable to switch trigger ITEMS_AUDIT of the destination database back on (",
        "); to do it, run: ALTER TRIGGER \"ITEMS_AUDIT\" ACTIVE"},
       {.triggers = {"ITEMS_AUDIT"}, .indices = {}, .dialect = 3},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDatabase destination(DestinationSchema(), "destination.fdb", c.dialect);
    testsupport::RecordingReporter reporter;
    {
      salvage::DestinationSettings settings(destination.path(), {testsupport::kUser, testsupport::kPassword}, {});
      settings.SwitchOff(reporter);
      destination.Execute(c.ddl);
      settings.Restore(reporter);
    }
    // What could not be put back stays noted, for the next run into the file to try again.
    {
      salvage::SettingsJournal note(destination.path());
      ASSERT_TRUE(note.LeftOver());
      EXPECT_EQ(*note.LeftOver(), c.kept);
      note.Clear();
    }
    ASSERT_EQ(reporter.log.size(), 1u);
    EXPECT_EQ(reporter.log[0].rfind(c.expected[0], 0), 0u) << reporter.log[0];
    EXPECT_NE(reporter.log[0].find(c.expected[1]), std::string::npos) << reporter.log[0];
    // Everything else is back.
    const Settings after = ReadSettings(destination);
    EXPECT_TRUE(after.forcedWrites);
    for (const auto& [name, inactive] : after.triggers) {
      if (name != "PARTS_LABEL") {
        EXPECT_EQ(inactive, 0) << name;
      }
    }
    for (const auto& [name, inactive] : after.indices) {
      if (name != "ITEMS_STAMP") {
        EXPECT_EQ(inactive, 0) << name;
      }
    }
  }
}

// Every active user trigger is switched off for the copy, whatever it fires on: one that fires on UPDATE or
// DELETE would fire where the run updates the rows it copied (the columns of a foreign-key cycle). A trigger
// that the engine can no longer compile cannot be switched: when it fires on no INSERT it cannot change a row
// as it goes in, and it gets a note that is not an error instead of stopping the run.
TEST(DestinationTriggers, ATriggerThatFiresOnNoInsertAndCannotBeSwitchedIsOnlyANote) {
  const char* const kinds[] = {
      "before insert", "after insert", "before update", "after update", "before delete", "after delete",
      "before insert or update", "after update or insert", "before delete or insert", "after update or delete",
      "before delete or update", "after update or delete or insert", "before delete or update or insert",
  };
  std::vector<std::string> ddl = {"create table ITEMS (ID integer not null primary key, QTY integer)"};
  std::vector<std::string> switched;
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    switched.push_back("T_" + std::to_string(10 + i));
    ddl.push_back("create trigger " + switched.back() + " for ITEMS active " + kinds[i] + " as begin end");
  }
  // AFTER UPDATE and BEFORE INSERT triggers that the engine can no longer compile: the procedure they read
  // was changed under them. Switching one fails ("column R is not defined in procedure P").
  ddl.insert(ddl.end(), {"create procedure P returns (R integer) as begin R = 1; suspend; end",
                         "create trigger T_OLD for ITEMS active after update as declare X integer; "
                         "begin select R from P into :X; end",
                         "create trigger T_OLD_INSERT for ITEMS active before insert as declare X integer; "
                         "begin select R from P into :X; end",
                         "alter procedure P returns (Q integer) as begin Q = 1; suspend; end"});
  TempDatabase destination(ddl, "destination.fdb");
  testsupport::RecordingReporter reporter;
  salvage::DestinationSettings settings(destination.path(), {testsupport::kUser, testsupport::kPassword},
                                        {.keepForcedWrites = true});
  settings.SwitchOff(reporter);
  for (const auto& name : switched) EXPECT_EQ(ReadSettings(destination).triggers.at(name), 1) << name;
  EXPECT_EQ(ReadSettings(destination).triggers.at("T_OLD"), 0);
  EXPECT_EQ(settings.TriggersSwitchedOff(), switched);
  ASSERT_EQ(reporter.log.size(), 2U);
  EXPECT_EQ(reporter.log[0].rfind("Trigger T_OLD of the destination database fires on no INSERT and stays active "
                                  "during the copy, as it cannot be switched off: ",
                                  0),
            0U)
      << reporter.log[0];
  EXPECT_NE(reporter.log[0].find("column R is not defined in procedure P"), std::string::npos) << reporter.log[0];
  // The one that fires on INSERT may change the rows copied: that is an error.
  EXPECT_EQ(reporter.log[1].rfind("Unable to switch off trigger T_OLD_INSERT of the destination database", 0), 0U)
      << reporter.log[1];
  EXPECT_EQ(static_cast<std::int64_t>(reporter.log.size()) + reporter.countedErrors, 1);  // the note counts none
  settings.Restore(reporter);
  for (const auto& name : switched) EXPECT_EQ(ReadSettings(destination).triggers.at(name), 0) << name;
  EXPECT_EQ(reporter.log.size(), 2U);
}

// The actions a trigger's type holds: database-level and DDL triggers fire on no INSERT.
TEST(DestinationTriggers, TheTypeSaysWhetherATriggerFiresOnInsert) {
  struct Case {
    std::int64_t type;
    bool insert;
  };
  for (const Case& c : {Case{1, true}, Case{2, true}, Case{3, false}, Case{4, false}, Case{5, false}, Case{6, false},
                        Case{17, true}, Case{18, true}, Case{25, true}, Case{27, false}, Case{28, false},
                        Case{113, true}, Case{114, true}, Case{8192, false}, Case{8193, false}, Case{16385, false},
                        Case{16386, false}})
    EXPECT_EQ(salvage::FiresOnInsert(c.type), c.insert) << c.type;
}

// Trigger, index and table names that only a quoted name can write: switched off and back on like any
// other, in the dialect of the destination, and the commands to put them back by hand write them the same
// way.
TEST(DestinationSettingNames, AreWrittenForTheDestinationsDialect) {
  struct Case {
    const char* what;
    int dialect;
    std::string table;    // as created
    std::string name;     // the trigger's and the index's, as created (quoted where it must be)
    std::string stored;   // as the destination stores it
    std::string written;  // as the statements that put them back write it
    std::string key;      // the statement that adds the table's primary key back
  };
  const std::string quotedKey = "add constraint \"INTEG_2\" primary key (\"ID\") using ascending index \"RDB$PRIMARY1\"";
  const std::vector<Case> cases = {
      {"lower case", 3, "\"items list\"", "\"items_lower\"", "items_lower", "\"items_lower\"",
       "alter table \"items list\" " + quotedKey},
      {"a blank and a quote", 3, "\"items list\"", "\"odd \"\"one\"\"\"", "odd \"one\"", "\"odd \"\"one\"\"\"",
       "alter table \"items list\" " + quotedKey},
      {"a plain name in dialect 3", 3, "ITEMS", "ITEMS_PLAIN", "ITEMS_PLAIN", "\"ITEMS_PLAIN\"",
       "alter table \"ITEMS\" " + quotedKey},
      {"a plain name in dialect 1", 1, "ITEMS", "ITEMS_PLAIN", "ITEMS_PLAIN", "ITEMS_PLAIN",
       "alter table ITEMS add constraint INTEG_2 primary key (ID) using ascending index RDB$PRIMARY1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDatabase destination({"create table " + c.table + " (ID integer not null primary key, QTY integer)",
                              "create trigger " + c.name + " for " + c.table +
                                  " active before insert as begin NEW.QTY = 0; end",
                              "create index " + c.name + " on " + c.table + " (QTY)"},
                             "destination.fdb", c.dialect);
    ASSERT_EQ(ReadSettings(destination).triggers.at(c.stored), 0);
    ASSERT_EQ(ReadSettings(destination).indices.at(c.stored), 0);
    testsupport::RecordingReporter reporter;
    salvage::DestinationSettings settings(destination.path(), {testsupport::kUser, testsupport::kPassword},
                                          {.keepForcedWrites = true});
    settings.SwitchOff(reporter);
    EXPECT_EQ(ReadSettings(destination).triggers.at(c.stored), 1);
    EXPECT_EQ(ReadSettings(destination).indices.at(c.stored), 1);
    EXPECT_EQ(std::string(salvage::PendingRestoreCommands()),
              c.key + "\nALTER INDEX " + c.written + " ACTIVE\nALTER TRIGGER " + c.written + " ACTIVE\n");
    settings.Restore(reporter);
    EXPECT_EQ(ReadSettings(destination).triggers.at(c.stored), 0);
    EXPECT_EQ(ReadSettings(destination).indices.at(c.stored), 0);
    EXPECT_TRUE(reporter.log.empty()) << reporter.log.front();
  }
}

TEST_F(DestinationSettingsTest, ADestinationThatIsGoneAtTheEndGetsEveryCommandLogged) {
  auto settings = Switch();
  settings.SwitchOff(reporter_);
  const std::string moved = destination_.PathOf("moved.fdb");
  std::filesystem::rename(destination_.path(), moved);
  settings.Restore(reporter_);
  std::filesystem::rename(moved, destination_.path());
  const std::vector<std::string> expected = {
      "Unable to add primary key INTEG_4 of table AUDIT_LOG back to the destination database (",
      "Unable to add primary key INTEG_2 of table ITEMS back to the destination database (",
      "Unable to add primary key INTEG_6 of table PARTS back to the destination database (",
      "to do it, run: ALTER INDEX ITEMS_QTY ACTIVE",
      "to do it, run: alter table PARTS add constraint INTEG_7 foreign key (ITEM_ID) references ITEMS (ID) "
      "using ascending index RDB$FOREIGN4",
      "Unable to add unique index ITEMS_NAME of table ITEMS back to the destination database (",
      "to do it, run: ALTER INDEX PARTS_LABEL_DOWN ACTIVE",
      "to do it, run: ALTER TRIGGER ITEMS_AUDIT ACTIVE",
      "to do it, run: ALTER TRIGGER ITEMS_NUMBER ACTIVE",
      "to do it, run: gfix -write sync '" + destination_.path() + "'",
  };
  ASSERT_EQ(reporter_.log.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_NE(reporter_.log[i].find(expected[i]), std::string::npos) << reporter_.log[i];
}

// ---- whole runs ----

enum class End { Finished, Stopped, Fatal, WorkerKilled };

struct EndCase {
  End end;
  const char* name;
};

class RunEnd : public ::testing::TestWithParam<EndCase> {};

// However the run ends, the destination's settings are as before it, its rows are the source's (the
// triggers changed none and added none), and a finished run copied every row.
TEST_P(RunEnd, LeavesTheDestinationsSettingsAsTheyWereAndItsRowsAsTheSources) {
  const EndCase c = GetParam();
  TempDatabase source(SourceSchema(), "source.fdb");
  TempDatabase destination(DestinationSchema(), "destination.fdb");
  const Settings before = ReadSettings(destination);
  // The fatal end: the worker killed in PARTS, and the exclusion list that the next worker reads is then a
  // pipe, which is never read as one ("Cannot open file"): that ends the run with an error.
  const std::string exclusion = destination.PathOf("DoNotTransfer.ini");

  // STOP at the first copied row (the run stops at the start of its next table); or the worker killed as it
  // starts PARTS, the last table (masters first: AUDIT_LOG, ITEMS, PARTS), whose rows take long enough to be
  // killed in (a row count would come with the worker's few heartbeats a second, maybe after PARTS).
  struct Reporter : testsupport::RecordingReporter {
    void RowsCopied(const report::RowCounts&) override {
      if (stopAtFirstRow) stopNow = true;
    }
    void TableStarted(const std::string& table) override {
      RecordingReporter::TableStarted(table);
      if (killInParts && !killed && table == "PARTS") {
        if (!unreadableExclusion.empty()) ::mkfifo(unreadableExclusion.c_str(), 0600);
        for (pid_t pid : testsupport::ChildProcesses()) killed |= ::kill(pid, SIGKILL) == 0;
      }
    }
    bool TakeInPendingInput() override { return stopNow; }
    bool stopAtFirstRow = false, stopNow = false, killInParts = false, killed = false;
    std::string unreadableExclusion;
  } reporter;
  reporter.stopAtFirstRow = c.end == End::Stopped;
  reporter.killInParts = c.end == End::WorkerKilled || c.end == End::Fatal;
  if (c.end == End::Fatal) reporter.unreadableExclusion = exclusion;

  salvage::RunSettings settings;
  settings.source = source.path();
  settings.destination = destination.path();
  settings.credentials = {testsupport::kUser, testsupport::kPassword};
  settings.exclusionFile = exclusion;  // absent at the start: nothing is excluded
  std::string failure;
  salvage::RunOutcome outcome = salvage::RunOutcome::Finished;
  try {
    outcome = salvage::RunSalvage(settings, reporter);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  switch (c.end) {
    case End::Finished: {
      // The destination's own generators, which the source lacks, are set to 1000000 with their lines.
      std::vector<std::string> log = reporter.log;
      std::sort(log.begin(), log.end());
      EXPECT_EQ(log, (std::vector<std::string>{
                         "Unable to read generator AUDIT_NUMBERS from source database, set to 1000000",
                         "Unable to read generator ITEM_NUMBERS from source database, set to 1000000"}));
      break;
    }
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

  const Settings after = ReadSettings(destination);
  EXPECT_EQ(after, before) << "after:  " << Describe(after) << "\nbefore: " << Describe(before);
  for (const char* table : {"ITEMS", "AUDIT_LOG", "PARTS"}) {
    SCOPED_TRACE(table);
    const auto sourceRows = source.Rows(std::string("select * from ") + table + " order by ID");
    const auto copied = destination.Rows(std::string("select * from ") + table + " order by ID");
    std::map<std::int64_t, testsupport::Row> byId;
    for (const auto& row : sourceRows) byId[row.at(0).AsInteger()] = row;
    for (const auto& row : copied) {
      auto it = byId.find(row.at(0).AsInteger());
      ASSERT_NE(it, byId.end()) << "a row the source does not have: " << testsupport::Describe(row.at(0));
      ASSERT_EQ(row, it->second);
    }
    const bool whole = c.end == End::Finished ||
                       ((c.end == End::WorkerKilled || c.end == End::Fatal) && std::string(table) != "PARTS");
    if (whole) {
      EXPECT_EQ(copied.size(), sourceRows.size());
    }
  }
  // The plain indices, rebuilt at the end, hold a key for every row copied (a plan naming an inactive index
  // is refused).
  const std::vector<std::pair<std::string, std::string>> plain = {
      {"select count(*) from ITEMS where QTY >= 0 plan (ITEMS index (ITEMS_QTY))", "select count(*) from ITEMS"},
      {"select count(*) from PARTS where LABEL <= 'zzz' plan (PARTS index (PARTS_LABEL_DOWN))",
       "select count(*) from PARTS"},
  };
  for (const auto& [byIndex, all] : plain) {
    EXPECT_EQ(destination.Rows(byIndex).at(0).at(0).AsInteger(), destination.Rows(all).at(0).at(0).AsInteger())
        << byIndex;
  }
}

// Rows of a table, counted on a connection that does not fire the database's own triggers itself.
std::int64_t CountWithoutDatabaseTriggers(const TempDatabase& database, const std::string& table) {
  testsupport::Connection connection(database, testsupport::kDestinationSide, testsupport::WithoutDatabaseTriggers);
  db::Query query(connection.database, connection.transaction, "Count");
  query.SetSQL("select count(*) from " + table);
  query.Open();
  const std::int64_t count = query.Field(0).AsInteger();
  query.Close();
  return count;
}

// Neither database's ON CONNECT or ON TRANSACTION START triggers fire for the salvage: the source is never
// written, and the destination gets only the source's rows.
TEST(DatabaseTriggers, DoNotFireForTheSalvage) {
  const std::vector<std::string> logging = {
      "create table CONNECTS (AT_ timestamp, WHAT varchar(20))",
      "create trigger LOG_CONNECT on connect as begin insert into CONNECTS values (current_timestamp, 'connect'); end",
      "create trigger LOG_START on transaction start as begin "
      "insert into CONNECTS values (current_timestamp, 'transaction'); end",
  };
  std::vector<std::string> sourceDdl = SourceSchema(), destinationDdl = kTables;
  sourceDdl.insert(sourceDdl.end(), logging.begin(), logging.end());
  destinationDdl.insert(destinationDdl.end(), logging.begin(), logging.end());
  TempDatabase source(sourceDdl, "source.fdb");
  TempDatabase destination(destinationDdl, "destination.fdb");
  // An ordinary connection to each, which the triggers log.
  source.Rows("select 1 from RDB$DATABASE");
  destination.Rows("select 1 from RDB$DATABASE");
  const std::int64_t sourceLogged = CountWithoutDatabaseTriggers(source, "CONNECTS");
  const std::int64_t destinationLogged = CountWithoutDatabaseTriggers(destination, "CONNECTS");
  ASSERT_GT(sourceLogged, 0) << "the triggers do not fire for an ordinary connection";

  salvage::RunSettings settings;
  settings.source = source.path();
  settings.destination = destination.path();
  settings.credentials = {testsupport::kUser, testsupport::kPassword};
  // The destination's log table, which has no key, holds rows of its own: copied into all the same.
  settings.copyFilledKeylessTables = true;
  testsupport::RecordingReporter reporter;
  ASSERT_NO_THROW(salvage::RunSalvage(settings, reporter));
  // Only the note that the log table, holding rows already, is copied into as chosen.
  ASSERT_EQ(reporter.log.size(), 1u) << reporter.log.front();
  EXPECT_EQ(reporter.log[0].rfind("Table CONNECTS has no primary or unique key and already held rows", 0), 0u);
  EXPECT_EQ(reporter.countedErrors, -1) << "a note, not an error";
  EXPECT_EQ(CountWithoutDatabaseTriggers(source, "CONNECTS"), sourceLogged);
  // The destination's log table holds its own rows and the source's, which the run copied, and nothing more.
  EXPECT_EQ(CountWithoutDatabaseTriggers(destination, "CONNECTS"), destinationLogged + sourceLogged);
  EXPECT_EQ(CountWithoutDatabaseTriggers(destination, "PARTS"), kParts);
}

INSTANTIATE_TEST_SUITE_P(Ends, RunEnd,
                         ::testing::Values(EndCase{End::Finished, "Finished"}, EndCase{End::Stopped, "Stopped"},
                                           EndCase{End::Fatal, "Fatal"},
                                           EndCase{End::WorkerKilled, "WorkerKilled"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The printed command to switch forced writes back on, pasted into a shell, hands the path to the program
// as one word, exactly, whatever it holds, and runs nothing else.
TEST(ForcedWritesOnCommand, APastedCommandPassesThePathAsItIsAndRunsNothingElse) {
  const TempDatabase folder({}, "unused.fdb");
  const std::string marker = folder.PathOf("ran");
  const std::vector<std::string> paths = {
      "/data/new.fdb",
      "/data/with blanks/new.fdb",
      "/data/$(touch " + marker + ").fdb",
      "/data/`touch " + marker + "`.fdb",
      "/data/it's; touch " + marker + "; '.fdb",
      "/data/\"quoted\" \\ $HOME *.fdb",
      "/data/two\nlines.fdb",
  };
  const std::string program = "gfix -write sync ";
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const std::string command = salvage::ForcedWritesOnCommand(path);
    ASSERT_EQ(command.rfind(program, 0), 0u) << command;
    // The same words, given to printf instead of the repair program.
    std::FILE* shell = ::popen(("printf '%s|' " + command.substr(program.size())).c_str(), "r");
    ASSERT_NE(shell, nullptr);
    std::string words;
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, shell)) words.append(buffer, n);
    EXPECT_EQ(::pclose(shell), 0);
    EXPECT_EQ(words, path + "|");
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

}  // namespace
