// The destination's primary, unique and foreign keys of the tables that hold no row at the start: dropped for
// the copy and added back after it, each exactly as it was; the rows that break a key when it comes back
// removed, logged once each and listed as rejects, and the table's figures corrected.

#include "db/database.h"
#include "salvage/destination_keys.h"
#include "salvage/destination_settings.h"
#include "salvage/settings_journal.h"
#include "tests/salvage/recording_reporter.h"
#include "tests/support/keys_and_indices.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using testsupport::TempDatabase;

// Keys of every kind on empty tables: a descending primary key, a unique constraint, a unique index behind no
// constraint, a composite foreign key with rules, a table that references itself, two tables that reference
// each other, plain indices; and a table that holds rows at the start, which keeps its keys.
const std::vector<std::string> kSchema = {
    "create table MASTERS (ID integer not null, CODE varchar(10), "
    "constraint MASTERS_PK primary key (ID) using descending index MASTERS_PK_DOWN, "
    "constraint MASTERS_CODE unique (CODE))",
    "create table ORDERS (A integer not null, B integer not null, NOTE varchar(20), "
    "constraint ORDERS_PK primary key (A, B))",
    "create table LINES (ID integer not null primary key, OA integer, OB integer, PARENT integer, MASTER integer, "
    "LABEL varchar(10), "
    "constraint LINES_ORDER foreign key (OA, OB) references ORDERS (A, B) on delete cascade on update set null, "
    "constraint LINES_PARENT foreign key (PARENT) references LINES (ID), "
    "constraint LINES_MASTER foreign key (MASTER) references MASTERS (ID) on delete no action "
    "using descending index LINES_MASTER_DOWN)",
    "create unique descending index LINES_LABEL on LINES (LABEL)",
    "create index LINES_PLAIN on LINES (OB)",
    "create table CYC_A (ID integer not null constraint CYC_A_PK primary key, B_ID integer)",
    "create table CYC_B (ID integer not null constraint CYC_B_PK primary key, "
    "A_ID integer constraint B_TO_A references CYC_A (ID) on update cascade)",
    "alter table CYC_A add constraint A_TO_B foreign key (B_ID) references CYC_B (ID) on delete set null",
    "create index CYC_B_PLAIN on CYC_B (A_ID)",
    "create table KEPT (ID integer not null constraint KEPT_PK primary key, "
    "MASTER integer constraint KEPT_MASTER references MASTERS (ID), NAME varchar(10) constraint KEPT_NAME unique)",
    "create index KEPT_PLAIN on KEPT (NAME)",
    "insert into KEPT values (1, null, 'here')",
};

salvage::DestinationSettings Settings(const TempDatabase& database) {
  return salvage::DestinationSettings(database.path(), {testsupport::kUser, testsupport::kPassword}, {});
}

TEST(SwitchedKeys, EveryConstraintAndIndexIsAsBeforeOnceTheyArePutBack) {
  for (int dialect : {1, 3}) {
    SCOPED_TRACE("dialect " + std::to_string(dialect));
    TempDatabase destination(kSchema, "keys.fdb", dialect);
    const std::string before = testsupport::KeysAndIndices(destination.path());
    testsupport::RecordingReporter reporter;
    auto settings = Settings(destination);
    settings.SwitchOff(reporter);
    EXPECT_NE(testsupport::KeysAndIndices(destination.path()), before);
    settings.Restore(reporter);
    EXPECT_EQ(testsupport::KeysAndIndices(destination.path()), before);
    EXPECT_TRUE(reporter.log.empty()) << reporter.log.front();
  }
}

// Rows the keys refuse, put in while the keys are off (as a copy does): each kind of row a key refuses, and
// more rows of one reason than the log shows in full.
std::vector<std::string> RowsTheKeysRefuse() {
  return {
      "insert into MASTERS values (1, 'a')",
      "insert into MASTERS values (2, 'b')",
      "insert into MASTERS values (1, 'again')",  // the primary key again: goes, the first stored stays
      "insert into MASTERS values (3, 'a')",      // CODE again: goes
      "insert into ORDERS values (1, 1, 'x')",
      "insert into LINES values (1, 1, 1, null, 1, 'l1')",
      "insert into LINES values (2, 9, 9, null, null, null)",     // no order (9, 9): goes
      "insert into LINES values (3, null, null, 99, null, null)",  // no line 99: goes
      "insert into LINES values (4, null, null, 3, null, null)",   // its parent goes: goes
      "insert into LINES values (5, null, null, null, 3, null)",   // its master goes: goes
      "insert into KEPT values (2, 7, 'k2')",  // a table that held rows: its foreign key to MASTERS came off
      "insert into CYC_A values (1, null)",
      "insert into CYC_B values (1, 1)",
      // 103 rows without their master: 100 logged in full, then one line for the other 3.
      "execute block as declare i integer = 0; begin while (i < 103) do begin "
      "insert into CYC_B values (100 + :i, 500 + :i); i = i + 1; end end",
  };
}

// The rows removed, by table, from what the reporter was told was lost.
std::map<std::string, std::set<std::string>> RemovedRows(const testsupport::RecordingReporter& reporter) {
  std::map<std::string, std::set<std::string>> rows;
  for (const auto& loss : reporter.losses) {
    EXPECT_EQ(loss.kind, report::Loss::Kind::Row);
    EXPECT_NE(loss.code, 0) << loss.message;
    EXPECT_TRUE(rows[loss.table].insert(loss.key).second) << "listed twice: " << loss.table << " " << loss.key;
  }
  return rows;
}

const std::map<std::string, std::set<std::string>> kRemoved = {
    {"MASTERS", {"ID=1", "ID=3"}},
    {"LINES", {"ID=2", "ID=3", "ID=4", "ID=5"}},
    {"KEPT", {"ID=2"}},
};

// The log of a put-back that removed the rows of RowsTheKeysRefuse, from its entry `first` on.
void ExpectRemovedRowsLogged(const testsupport::RecordingReporter& reporter, std::size_t first) {
  // Each row once, as a refused row is logged; of CYC_B's 103, the first 100 and a closing line.
  ASSERT_EQ(reporter.log.size(), first + 7 + 100 + 1);
  const auto logged = [&](const std::string& entry) {
    return std::find(reporter.log.begin() + static_cast<long>(first), reporter.log.end(), entry) != reporter.log.end();
  };
  EXPECT_TRUE(logged("Unable to post the record violation of PRIMARY or UNIQUE KEY constraint \"MASTERS_PK\" on table "
                     "\"MASTERS\"\r\nProblematic key value is (\"ID\" = 1)\r\nRow ID=1 of table MASTERS"));
  EXPECT_TRUE(logged("Unable to post the record violation of PRIMARY or UNIQUE KEY constraint \"MASTERS_CODE\" on "
                     "table \"MASTERS\"\r\nProblematic key value is (\"CODE\" = 'a')\r\nRow ID=3 of table MASTERS"));
  EXPECT_TRUE(logged("Unable to post the record violation of FOREIGN KEY constraint \"KEPT_MASTER\" on table \"KEPT\""
                     "\r\nForeign key reference target does not exist\r\nProblematic key value is (\"MASTER\" = 7)\r\n"
                     "Row ID=2 of table KEPT"));
  EXPECT_TRUE(logged("Unable to post the record violation of FOREIGN KEY constraint \"LINES_MASTER\" on table "
                     "\"LINES\"\r\nForeign key reference target does not exist\r\nProblematic key value is "
                     "(\"MASTER\" = 3)\r\nRow ID=5 of table LINES"));
  EXPECT_EQ(reporter.log.back(), "... and 3 more rows of table CYC_B were refused for the same reason");
  EXPECT_EQ(reporter.countedErrors, 2);  // the closing line stands for 3 errors
  for (std::size_t i = first; i + 1 < reporter.log.size(); ++i)
    EXPECT_EQ(reporter.log[i].rfind("Unable to post the record violation of ", 0), 0u) << reporter.log[i];

  auto removed = RemovedRows(reporter);
  EXPECT_EQ(removed["CYC_B"].size(), 103u);
  removed.erase("CYC_B");
  EXPECT_EQ(removed, kRemoved);
}

// What stays: the rows every key accepts, the first stored of those with the same key.
void ExpectRowsKept(const TempDatabase& destination) {
  const auto ids = [&](const std::string& select) {
    std::vector<std::string> lines;
    for (const auto& row : destination.Rows(select)) lines.push_back(testsupport::FlatRow(row));
    return lines;
  };
  EXPECT_EQ(ids("select ID, CODE from MASTERS order by ID"),
            ids("select 1, cast('a' as varchar(10)) from RDB$DATABASE union all "
                "select 2, cast('b' as varchar(10)) from RDB$DATABASE"));
  EXPECT_EQ(ids("select ID from LINES"), ids("select 1 from RDB$DATABASE"));
  EXPECT_EQ(ids("select ID from KEPT"), ids("select 1 from RDB$DATABASE"));
  EXPECT_EQ(destination.Count("CYC_B"), 1);
}

TEST(SwitchedKeys, RowsTheyRefuseAreTakenOutLoggedOnceEachListedAndNoLongerCountedAsCopied) {
  TempDatabase destination(kSchema, "refused.fdb");
  const std::string before = testsupport::KeysAndIndices(destination.path());
  testsupport::RecordingReporter reporter;
  auto settings = Settings(destination);
  settings.SwitchOff(reporter);
  // KEPT held a row: only its foreign key to an empty table came off.
  std::set<std::string> off;
  for (const auto& key : settings.KeysSwitchedOff()) off.insert(key.constraint.empty() ? key.index : key.constraint);
  EXPECT_TRUE(off.count("KEPT_MASTER") && off.count("MASTERS_PK") && off.count("A_TO_B") && off.count("LINES_LABEL"));
  EXPECT_FALSE(off.count("KEPT_PK") || off.count("KEPT_NAME"));
  destination.Execute(RowsTheKeysRefuse());

  settings.Restore(reporter);
  EXPECT_EQ(testsupport::KeysAndIndices(destination.path()), before);
  ExpectRemovedRowsLogged(reporter, 0);
  ExpectRowsKept(destination);
  // The tables' figures: the rows removed are refused ones now, with their most frequent reason.
  std::map<std::string, std::int64_t> refused;
  for (const auto& figures : reporter.removed) {
    EXPECT_EQ(figures.copied, 0);
    refused[figures.table] += figures.refused;
    if (figures.table == "CYC_B") {
      EXPECT_EQ(figures.topReasonCount, 103);
      EXPECT_EQ(figures.topReason, "violation of FOREIGN KEY constraint \"B_TO_A\" on table \"CYC_B\" "
                                   "Foreign key reference target does not exist");
    }
  }
  EXPECT_EQ(refused, (std::map<std::string, std::int64_t>{{"CYC_B", 103}, {"KEPT", 1}, {"LINES", 4}, {"MASTERS", 2}}));
  EXPECT_STREQ(salvage::PendingRestoreCommands(), "");
}

// A run that ended without putting the keys back (killed, the machine down) left them off, and its note: the
// next run into the file puts them back first, says so, and logs the rows they refuse as it does its own;
// those rows are not of its copy, whose figures stay as they are.
TEST(SwitchedKeys, ThoseAKilledRunLeftOffAreAddedBackByTheNextRun) {
  TempDatabase destination(kSchema, "killed.fdb");
  const std::string before = testsupport::KeysAndIndices(destination.path());
  {
    // What the killed run left: its note, then the keys and plain indices of the empty tables off.
    const std::vector<std::string> empty = {"MASTERS", "ORDERS", "LINES", "CYC_A", "CYC_B"};
    salvage::SettingsJournal journal(destination.path());
    ASSERT_TRUE(journal.Held());
    db::Database connection;
    destination.Configure(connection);
    connection.Connect();
    salvage::SwitchedSettings left;
    left.keys = salvage::ReadDestinationKeys(connection, empty);
    for (const auto& row : destination.Rows("select trim(RDB$INDEX_NAME), trim(RDB$RELATION_NAME), RDB$INDEX_ID "
                                            "from RDB$INDICES where RDB$INDEX_NAME in ('LINES_PLAIN', 'CYC_B_PLAIN')")) {
      left.indices.push_back(row.at(0).AsText());
      left.indexPlaces.push_back({.kind = salvage::DestinationKey::Kind::PlainIndex, .table = row.at(1).AsText(),
                                  .index = row.at(0).AsText(), .indexId = static_cast<int>(row.at(2).AsInteger())});
    }
    ASSERT_EQ(left.indices.size(), 2u);
    ASSERT_TRUE(journal.Record(left));
    ASSERT_EQ(salvage::DropKeys(connection, left.keys).size(), left.keys.size());
    connection.Disconnect();
    destination.Execute({"alter index LINES_PLAIN inactive", "alter index CYC_B_PLAIN inactive"});
  }
  destination.Execute(RowsTheKeysRefuse());

  testsupport::RecordingReporter reporter;
  auto next = Settings(destination);
  next.SwitchOff(reporter);
  ASSERT_FALSE(reporter.log.empty());
  EXPECT_EQ(reporter.log[0].rfind("An earlier run into this destination database ended without switching its "
                                  "settings back on; they are switched back on now: primary key CYC_A_PK of table "
                                  "CYC_A, primary key CYC_B_PK of table CYC_B, ",
                                  0),
            0u)
      << reporter.log[0];
  ExpectRemovedRowsLogged(reporter, 1);
  EXPECT_TRUE(reporter.removed.empty());
  // The tables hold rows now: this run keeps their keys on.
  EXPECT_TRUE(next.KeysSwitchedOff().empty());
  next.Restore(reporter);
  EXPECT_EQ(testsupport::KeysAndIndices(destination.path()), before);
  ExpectRowsKept(destination);
  salvage::SettingsJournal after(destination.path());
  EXPECT_FALSE(after.LeftOver());
}

}  // namespace
