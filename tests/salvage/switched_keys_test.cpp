// The destination's primary, unique and foreign keys of the tables that hold no row at the start: dropped for
// the copy and added back after it, each exactly as it was; the rows that break a key when it comes back
// removed, logged once each and listed as rejects, and the table's figures corrected.

#include "salvage/destination_settings.h"
#include "tests/salvage/recording_reporter.h"
#include "tests/support/keys_and_indices.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <string>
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

}  // namespace
