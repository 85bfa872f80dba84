// The run against real databases built per case: work list, masters first, value transfer by column name,
// logged failures, commit cadence, exclusion list, stop, and generators.

#include "salvage/engine.h"
#include "tests/salvage/engine_pair.h"
#include "tests/salvage/recording_reporter.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using testsupport::Flat;
using testsupport::Pair;
using testsupport::RecordingReporter;
using testsupport::TempDatabase;

struct Scenario {
  const char* name;
  std::vector<std::string> source;       // DDL and rows of the source
  std::vector<std::string> destination;  // DDL (and rows already present) of the destination
  std::vector<std::string> exclusions;
  std::vector<std::string> expectedLog;
  std::vector<std::string> expectedHandled;
  std::string check;                      // a SELECT on the destination after the run
  std::vector<std::string> expectedRows;
  bool deep = false;                      // recover rows past damaged records
  int destinationDialect = 1;             // 3 for names dialect 1 cannot declare
  int sourceDialect = 1;
};

const std::vector<std::string> kChainDdl = {
    "CREATE TABLE C_MASTER (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(20))",
    "CREATE TABLE B_MIDDLE (ID INTEGER NOT NULL PRIMARY KEY, C_ID INTEGER REFERENCES C_MASTER(ID))",
    "CREATE TABLE A_DETAIL (ID INTEGER NOT NULL PRIMARY KEY, B_ID INTEGER REFERENCES B_MIDDLE(ID), MEMO BLOB SUB_TYPE 1)",
};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Scenario kScenarios[] = {
    {"MastersBeforeDetailsThreeLevelsDeep",
     Join(kChainDdl, {"INSERT INTO C_MASTER VALUES (1, 'one')", "INSERT INTO B_MIDDLE VALUES (10, 1)",
                      "INSERT INTO A_DETAIL VALUES (100, 10, 'a memo')"}),
     kChainDdl,
     {},
     {},
     {"C_MASTER", "B_MIDDLE", "A_DETAIL"},
     "SELECT A.ID, A.MEMO, B.ID, C.NAME FROM A_DETAIL A JOIN B_MIDDLE B ON B.ID = A.B_ID JOIN C_MASTER C ON C.ID = B.C_ID",
     {"100|a memo|10|one"}},
    {"TableMissingFromSourceIsLoggedOnce",
     {"CREATE TABLE T1 (ID INTEGER)", "INSERT INTO T1 VALUES (1)"},
     {"CREATE TABLE T1 (ID INTEGER)", "CREATE TABLE T2 (ID INTEGER)"},
     {},
     {"Table T2 does not exist in source database"},
     {"T1", "T2"},
     "SELECT ID FROM T1",
     {"1"}},
    {"ColumnsGoByNameExtraSourceIgnoredMissingBecomesNull",
     {"CREATE TABLE T (EXTRA VARCHAR(5), ID INTEGER, NAME CHAR(10))", "INSERT INTO T VALUES ('x', 1, 'ABC')"},
     {"CREATE TABLE T (ID INTEGER, NEWCOL INTEGER, NAME VARCHAR(20))"},
     {},
     {},
     {"T"},
     "SELECT ID, NEWCOL, NAME FROM T",
     {"1|NULL|ABC       "}},
    {"EmptyTextStaysEmptyAndNullStaysNullInEveryColumn",
     {"CREATE TABLE T (ID INTEGER, OPT VARCHAR(10), REQ VARCHAR(10), MEMO BLOB SUB_TYPE 1)",
      "INSERT INTO T VALUES (1, '', '', '')", "INSERT INTO T VALUES (2, 'a', 'b', 'c')",
      "INSERT INTO T VALUES (3, NULL, 'x', NULL)"},
     {"CREATE TABLE T (ID INTEGER, OPT VARCHAR(10), REQ VARCHAR(10) NOT NULL, MEMO BLOB SUB_TYPE 1)"},
     {},
     {},
     {"T"},
     "SELECT ID, OPT, '<' || REQ || '>', MEMO FROM T ORDER BY ID",
     {"1||<>|", "2|a|<b>|c", "3|NULL|<x>|NULL"}},
    {"NotNullColumnMissingInSourceFailsEveryRow",
     {"CREATE TABLE T (ID INTEGER)", "INSERT INTO T VALUES (1)", "INSERT INTO T VALUES (2)"},
     {"CREATE TABLE T (ID INTEGER, REQ INTEGER NOT NULL)"},
     {},
     // A table without a primary key names its rows by their record keys.
     {"Unable to post the record Field 'REQ' must have a value\r\nRow RDB$DB_KEY=8000000001000000 of table T",
      "Unable to post the record Field 'REQ' must have a value\r\nRow RDB$DB_KEY=8000000002000000 of table T"},
     {"T"},
     "SELECT COUNT(*) FROM T",
     {"0"}},
    {"ExcludedMasterReachedByDetailIsMissingFromSource",
     {"CREATE TABLE MASTER (ID INTEGER NOT NULL PRIMARY KEY)",
      "CREATE TABLE DETAIL (ID INTEGER, M_ID INTEGER REFERENCES MASTER(ID))", "INSERT INTO MASTER VALUES (1)",
      "INSERT INTO DETAIL VALUES (5, NULL)"},
     {"CREATE TABLE MASTER (ID INTEGER NOT NULL PRIMARY KEY)",
      "CREATE TABLE DETAIL (ID INTEGER, M_ID INTEGER REFERENCES MASTER(ID))"},
     {"master", "MASTER"},
     {"Table MASTER does not exist in source database"},
     {"MASTER", "DETAIL"},
     "SELECT (SELECT COUNT(*) FROM MASTER), (SELECT COUNT(*) FROM DETAIL) FROM RDB$DATABASE",
     {"0|1"}},
    {"SelfReferenceIsNotAMaster",
     {"CREATE TABLE TREE (ID INTEGER NOT NULL PRIMARY KEY, PARENT INTEGER REFERENCES TREE(ID))",
      "INSERT INTO TREE VALUES (1, NULL)", "INSERT INTO TREE VALUES (2, 1)"},
     {"CREATE TABLE TREE (ID INTEGER NOT NULL PRIMARY KEY, PARENT INTEGER REFERENCES TREE(ID))"},
     {},
     {},
     {"TREE"},
     "SELECT ID, PARENT FROM TREE ORDER BY ID",
     {"1|NULL", "2|1"}},
    {"TwoTableCycleCostsNoRowAndLogsNothing",
     {"CREATE TABLE A (ID INTEGER NOT NULL PRIMARY KEY, B_ID INTEGER)",
      "CREATE TABLE B (ID INTEGER NOT NULL PRIMARY KEY, A_ID INTEGER REFERENCES A(ID))",
      "ALTER TABLE A ADD CONSTRAINT FK_A_B FOREIGN KEY (B_ID) REFERENCES B(ID)", "INSERT INTO A VALUES (1, NULL)",
      "INSERT INTO B VALUES (2, NULL)"},
     {"CREATE TABLE A (ID INTEGER NOT NULL PRIMARY KEY, B_ID INTEGER)",
      "CREATE TABLE B (ID INTEGER NOT NULL PRIMARY KEY, A_ID INTEGER REFERENCES A(ID))",
      "ALTER TABLE A ADD CONSTRAINT FK_A_B FOREIGN KEY (B_ID) REFERENCES B(ID)"},
     {},
     {},
     {"B", "A"},
     "SELECT (SELECT COUNT(*) FROM A), (SELECT COUNT(*) FROM B) FROM RDB$DATABASE",
     {"1|1"}},
    // The deep option reads each row's record key too; it is no column of the table and never copied.
    {"DeepOptionOnAHealthySourceCopiesWhatTheScanReads",
     {"CREATE TABLE T (ID INTEGER, NAME VARCHAR(10))", "INSERT INTO T VALUES (1, 'one')",
      "INSERT INTO T VALUES (2, 'two')"},
     {"CREATE TABLE T (ID INTEGER, DB_KEY CHAR(8), NAME VARCHAR(10))"},
     {},
     {},
     {"T"},
     "SELECT ID, DB_KEY, NAME FROM T ORDER BY ID",
     {"1|NULL|one", "2|NULL|two"},
     true},
    // A dialect-3 destination is written with quoted names: its lower-case column takes the source's
    // column of that name, matched without regard to case.
    {"QuotedColumnOfADialect3DestinationIsWritten",
     {"CREATE TABLE A_QUOTED (ID INTEGER, NAME VARCHAR(10))", "CREATE TABLE B_PLAIN (ID INTEGER)",
      "INSERT INTO A_QUOTED VALUES (1, 'one')", "INSERT INTO B_PLAIN VALUES (7)"},
     {"CREATE TABLE A_QUOTED (ID INTEGER, \"name\" VARCHAR(10))", "CREATE TABLE B_PLAIN (ID INTEGER)"},
     {},
     {},
     {"A_QUOTED", "B_PLAIN"},
     "SELECT (SELECT COUNT(*) FROM A_QUOTED), (SELECT MAX(ID) FROM B_PLAIN), (SELECT MAX(\"name\") FROM A_QUOTED) "
     "FROM RDB$DATABASE",
     {"1|7|one"},
     false,
     3},
    // Source columns whose names differ from the destination's only in case are matched.
    {"ColumnsAreMatchedWithoutRegardToCase",
     {"CREATE TABLE T (\"Id\" INTEGER, \"name\" VARCHAR(10), \"Extra\" INTEGER)",
      "INSERT INTO T VALUES (1, 'one', 5)"},
     {"CREATE TABLE T (ID INTEGER, NAME VARCHAR(10), OTHER INTEGER)"},
     {},
     {},
     {"T"},
     "SELECT ID, NAME, OTHER FROM T",
     {"1|one|NULL"},
     false,
     1,
     3},
};

class EngineScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(EngineScenario, CopiesAndLogsAsExpected) {
  const Scenario& s = GetParam();
  Pair pair(s.source, s.destination, s.exclusions, s.deep, s.destinationDialect, s.sourceDialect);
  EXPECT_EQ(pair.Run(), salvage::RunEnd::Finished);
  EXPECT_EQ(pair.reporter.log, s.expectedLog);
  EXPECT_EQ(pair.reporter.handled, s.expectedHandled);
  EXPECT_EQ(Flat(pair.destination.Rows(s.check)), s.expectedRows);
}

INSTANTIATE_TEST_SUITE_P(Run, EngineScenario, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Engine, RowThatCollidesWithAnExistingRowIsLoggedAndTheNextIsCopied) {
  Pair pair({"CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(10))", "INSERT INTO T VALUES (1, 'new')",
             "INSERT INTO T VALUES (2, 'two')"},
            {"CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(10))", "INSERT INTO T VALUES (1, 'old')"});
  pair.Run();
  ASSERT_EQ(pair.reporter.log.size(), 1u);
  EXPECT_EQ(pair.reporter.log[0].rfind("Unable to post the record violation of PRIMARY or UNIQUE KEY constraint", 0), 0u)
      << pair.reporter.log[0];
  EXPECT_NE(pair.reporter.log[0].find("\r\n"), std::string::npos) << "the server's lines stay separate";
  EXPECT_EQ(Flat(pair.destination.Rows("SELECT ID, NAME FROM T ORDER BY ID")),
            (std::vector<std::string>{"1|old", "2|two"}));
}

// Rows whose post fails (a check on the destination) mark points of the run; at each failure the rows already
// committed are counted from another connection. Failed posts count towards the 501.
TEST(Engine, HardCommitAfterEvery501RowsCountingFailedPosts) {
  std::vector<std::string> source = {"CREATE TABLE T (ID INTEGER NOT NULL)"};
  source.push_back(
      "EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN WHILE (I <= 1003) DO BEGIN INSERT INTO T VALUES (:I); "
      "I = I + 1; END END");
  Pair pair(source, {"CREATE TABLE T (ID INTEGER NOT NULL CHECK (ID NOT IN (500, 501, 1002, 1003)))"});
  std::vector<std::int64_t> committedAtFailure;
  pair.reporter.onLog = [&](const std::string&) { committedAtFailure.push_back(pair.destination.Count("T")); };
  pair.Run();
  EXPECT_EQ(committedAtFailure, (std::vector<std::int64_t>{0, 0, 499, 999}));
  EXPECT_EQ(pair.destination.Count("T"), 999);
}

TEST(Engine, StopBeforeTheFirstTableMarksItHandledAndSkipsTheGenerators) {
  Pair pair(Join(kChainDdl, {"INSERT INTO C_MASTER VALUES (1, 'one')", "CREATE GENERATOR G_ONE",
                             "SET GENERATOR G_ONE TO 41"}),
            Join(kChainDdl, {"CREATE GENERATOR G_ONE"}));
  pair.reporter.stopFromInputPoint = 1;
  EXPECT_EQ(pair.Run(), salvage::RunEnd::Stopped);
  // A_DETAIL comes first in the work list; its masters are pulled forward, and the deepest one's copy is the
  // first to take in the stop.
  EXPECT_EQ(pair.reporter.handled, std::vector<std::string>{"C_MASTER"});
  EXPECT_EQ(pair.destination.Count("C_MASTER"), 0);
  EXPECT_EQ(Flat(pair.destination.Rows("SELECT GEN_ID(G_ONE, 0) FROM RDB$DATABASE")), std::vector<std::string>{"0"});
  EXPECT_TRUE(pair.reporter.log.empty());
}

TEST(ExclusionList, LinesEndAtCrLfLfOrCrAndNothingIsTrimmedButAByteOrderMarkAndAListThatIsNotTextIsRefused) {
  TempDatabase scratch;
  const std::string path = scratch.PathOf("DoNotTransfer.ini");
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"A\r\nB\nC\rD", {"A", "B", "C", "D"}},
      {"A\r\n\r\nB\r\n", {"A", "", "B"}},
      {" A \tB\r\n", {" A \tB"}},
      {"", {}},
      // A UTF-8 byte-order mark is skipped at the start only; elsewhere it is part of the line.
      {"\xEF\xBB\xBF" "A\r\nB\r\n", {"A", "B"}},
      {"\xEF\xBB\xBF", {}},
      {"A\r\n\xEF\xBB\xBF" "B", {"A", "\xEF\xBB\xBF" "B"}},
      {"\xEF\xBB" "A", {"\xEF\xBB" "A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::ofstream(path, std::ios::binary) << c.bytes;
    EXPECT_EQ(salvage::ReadExclusionList(path), c.lines);
  }
  // Not text: a NUL byte would hide the names after it, and a UTF-16 list would name no table at all.
  for (const std::string& bytes : {std::string("A\nB\0C\nD", 7), std::string("\xFF\xFE" "A\0\r\0\n\0", 8),
                                   std::string("A\0", 2)}) {
    SCOPED_TRACE(bytes);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    try {
      salvage::ReadExclusionList(path);
      ADD_FAILURE() << "the list was read";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot open file " + path + ": it is not a text file of one table name a line");
    }
  }
}

// A list that opens but whose reading fails (here: the process's own memory at address 0) is a file that
// cannot be read, with the program's message.
TEST(ExclusionList, AFileThatCannotBeReadGivesCannotOpenFile) {
  TempDatabase scratch;
  const std::string path = scratch.PathOf("DoNotTransfer.ini");
  std::filesystem::create_symlink("/proc/self/mem", path);
  try {
    salvage::ReadExclusionList(path);
    ADD_FAILURE() << "the list was read";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open file " + path);
  }
}

TEST(ElapsedTime, HoursAndMinutesWithSecondsAndDaysDropped) {
  struct Case {
    std::int64_t ms;
    char separator;
    const char* text;
  } const cases[] = {
      {0, ':', "00:00"},           {59999, ':', "00:00"}, {60000, ':', "00:01"},
      {(25 * 60 + 30) * 60000LL, ':', "01:30"}, {(9 * 60 + 5) * 60000LL + 1, '.', "09.05"},
  };
  for (const auto& c : cases) EXPECT_EQ(salvage::FormatElapsed(c.ms, c.separator), c.text) << c.ms;
}

}  // namespace
