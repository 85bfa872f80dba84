// Rows that arrive before the rows they reference: foreign-key cycles between tables and within a table, rows
// stored child first, and rows whose master is truly missing; and the file that holds the waiting rows' keys.

#include "salvage/set_aside.h"
#include "tests/salvage/run_engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testsupport::RecordingReporter;
using testsupport::TempDatabase;

TEST(KeySpill, GivesBackEveryKeyLastFirstAcrossBlocks) {
  salvage::KeySpill spill;
  constexpr std::uint32_t kKeys = 10000;  // several read blocks
  for (std::uint32_t i = 0; i < kKeys; ++i) {
    std::string key(salvage::KeySpill::kKeySize, '\0');
    for (int b = 0; b < 4; ++b) key[static_cast<std::size_t>(4 + b)] = static_cast<char>((i >> (8 * b)) & 0xff);
    spill.Add(key);
  }
  EXPECT_EQ(spill.size(), kKeys);
  std::uint32_t expected = kKeys;
  bool inOrder = true;
  spill.ForEachLastFirst([&](const std::string& key) {
    --expected;
    std::uint32_t i = 0;
    for (int b = 0; b < 4; ++b) i |= static_cast<std::uint32_t>(static_cast<unsigned char>(key[static_cast<std::size_t>(4 + b)])) << (8 * b);
    if (i != expected) inOrder = false;
  });
  EXPECT_EQ(expected, 0u);
  EXPECT_TRUE(inOrder);
  EXPECT_THROW(spill.Add("short"), std::runtime_error);
}

struct Case {
  const char* name;
  std::vector<std::string> source;       // DDL and rows of the source (its constraints may be missing)
  std::vector<std::string> destination;  // DDL of the destination
  std::string check;                     // a SELECT on the destination after the run
  std::vector<std::string> expectedRows;
  int refusedForeignKeys = 0;            // rows logged as refused by a foreign key
  int dialect = 1;                       // of both databases
};

// Rows as "a|b" lines, NULL as "NULL".
std::vector<std::string> Flat(const std::vector<testsupport::Row>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i)
      line += (i ? "|" : "") + (row[i].IsNull() ? std::string("NULL") : row[i].ToText());
    out.push_back(line);
  }
  return out;
}

const std::vector<std::string> kTwoTables = {
    "CREATE TABLE A (ID INTEGER NOT NULL PRIMARY KEY, B_ID INTEGER, NAME VARCHAR(10))",
    "CREATE TABLE B (ID INTEGER NOT NULL PRIMARY KEY, A_ID INTEGER REFERENCES A(ID))",
    "ALTER TABLE A ADD CONSTRAINT FK_A_B FOREIGN KEY (B_ID) REFERENCES B(ID)",
};
// No primary keys: what the foreign keys refer to is a unique constraint, NOT NULL or not.
std::vector<std::string> TwoTablesUnique(const std::string& nullability) {
  return {"CREATE TABLE A (ID INTEGER " + nullability + " UNIQUE, B_ID INTEGER, NAME VARCHAR(10))",
          "CREATE TABLE B (ID INTEGER " + nullability + " UNIQUE, A_ID INTEGER REFERENCES A(ID))",
          "ALTER TABLE A ADD CONSTRAINT FK_A_B FOREIGN KEY (B_ID) REFERENCES B(ID)"};
}
const std::vector<std::string> kTwoTablesCycleRows = {
    "INSERT INTO A VALUES (1, NULL, 'one')", "INSERT INTO B VALUES (2, 1)", "UPDATE A SET B_ID = 2 WHERE ID = 1",
    "INSERT INTO A VALUES (3, NULL, 'three')", "INSERT INTO B VALUES (4, 3)"};

const std::vector<std::string> kThreeTables = {
    "CREATE TABLE X (ID INTEGER NOT NULL PRIMARY KEY, Z_ID INTEGER)",
    "CREATE TABLE Y (ID INTEGER NOT NULL PRIMARY KEY, X_ID INTEGER REFERENCES X(ID))",
    "CREATE TABLE Z (ID INTEGER NOT NULL PRIMARY KEY, Y_ID INTEGER REFERENCES Y(ID))",
    "ALTER TABLE X ADD CONSTRAINT FK_X_Z FOREIGN KEY (Z_ID) REFERENCES Z(ID)",
};
// P's side of the cycle is NOT NULL, Q's may be NULL.
const std::vector<std::string> kNotNullSide = {
    "CREATE TABLE P (ID INTEGER NOT NULL PRIMARY KEY, Q_ID INTEGER NOT NULL)",
    "CREATE TABLE Q (ID INTEGER NOT NULL PRIMARY KEY, P_ID INTEGER REFERENCES P(ID))",
    "ALTER TABLE P ADD CONSTRAINT FK_P_Q FOREIGN KEY (Q_ID) REFERENCES Q(ID)",
};
// Dialect 3: tables and key columns whose names are no plain identifiers (lower case, blanks, a reserved
// word, a quote).
const std::vector<std::string> kQuotedTables = {
    "CREATE TABLE \"Order\" (\"Id\" INTEGER NOT NULL PRIMARY KEY, \"last line\" INTEGER, \"Name\" VARCHAR(10))",
    "CREATE TABLE \"order line\" (\"Id\" INTEGER NOT NULL PRIMARY KEY, "
    "\"order\" INTEGER REFERENCES \"Order\"(\"Id\"))",
    "ALTER TABLE \"Order\" ADD CONSTRAINT \"fk last\" FOREIGN KEY (\"last line\") "
    "REFERENCES \"order line\"(\"Id\")",
};
const std::string kQuotedTreeName = "\"tree \"\"node\"\"\"";
const std::string kQuotedTree =
    "CREATE TABLE " + kQuotedTreeName + " (\"key\" INTEGER NOT NULL PRIMARY KEY, \"parent key\" INTEGER";

const std::string kTree = "CREATE TABLE TREE (ID INTEGER NOT NULL PRIMARY KEY, PARENT INTEGER";
const std::vector<std::string> kTreeWithKey = {kTree + " REFERENCES TREE(ID))"};

std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Case kCases[] = {
    {"TwoTableCycleAtRowLevel",
     With(kTwoTables, {"INSERT INTO A VALUES (1, NULL, 'one')", "INSERT INTO B VALUES (2, 1)",
                       "UPDATE A SET B_ID = 2 WHERE ID = 1", "INSERT INTO A VALUES (3, NULL, 'three')",
                       "INSERT INTO B VALUES (4, 3)"}),
     kTwoTables,
     "SELECT 'A', ID, B_ID, NAME FROM A UNION ALL SELECT 'B', ID, A_ID, NULL FROM B ORDER BY 1, 2",
     {"A|1|2|one", "A|3|NULL|three", "B|2|1|NULL", "B|4|3|NULL"}},
    // Without a primary key a row is found again by a unique constraint whose columns are NOT NULL.
    {"TwoTableCycleWithUniqueKeysOnly",
     With(TwoTablesUnique("NOT NULL"), kTwoTablesCycleRows),
     TwoTablesUnique("NOT NULL"),
     "SELECT 'A', ID, B_ID, NAME FROM A UNION ALL SELECT 'B', ID, A_ID, NULL FROM B ORDER BY 1, 2",
     {"A|1|2|one", "A|3|NULL|three", "B|2|1|NULL", "B|4|3|NULL"}},
    // A unique constraint that allows NULL finds no row for sure: the rows of the cycle are refused, the rest
    // copied.
    {"CycleWithoutAKeyToFindItsRowsAgainIsRefused",
     With(TwoTablesUnique(""), kTwoTablesCycleRows),
     TwoTablesUnique(""),
     "SELECT 'A', ID, B_ID, NAME FROM A UNION ALL SELECT 'B', ID, A_ID, NULL FROM B ORDER BY 1, 2",
     {"A|3|NULL|three", "B|4|3|NULL"},
     2},
    {"ThreeTableCycle",
     With(kThreeTables, {"INSERT INTO X VALUES (1, NULL)", "INSERT INTO Y VALUES (2, 1)", "INSERT INTO Z VALUES (3, 2)",
                         "UPDATE X SET Z_ID = 3 WHERE ID = 1", "INSERT INTO X VALUES (4, 3)"}),
     kThreeTables,
     "SELECT 'X', ID, Z_ID FROM X UNION ALL SELECT 'Y', ID, X_ID FROM Y UNION ALL SELECT 'Z', ID, Y_ID FROM Z "
     "ORDER BY 1, 2",
     {"X|1|3", "X|4|3", "Y|2|1", "Z|3|2"}},
    {"CycleWithOneNotNullSide",
     {"CREATE TABLE P (ID INTEGER NOT NULL PRIMARY KEY, Q_ID INTEGER NOT NULL)",
      "CREATE TABLE Q (ID INTEGER NOT NULL PRIMARY KEY, P_ID INTEGER)", "INSERT INTO Q VALUES (10, 1)",
      "INSERT INTO P VALUES (1, 10)", "INSERT INTO P VALUES (2, 10)", "INSERT INTO Q VALUES (20, 2)"},
     kNotNullSide,
     "SELECT 'P', ID, Q_ID FROM P UNION ALL SELECT 'Q', ID, P_ID FROM Q ORDER BY 1, 2",
     {"P|1|10", "P|2|10", "Q|10|1", "Q|20|2"}},
    {"SelfReferenceStoredChildFirst",
     {kTree + ")", "INSERT INTO TREE VALUES (3, 2)", "INSERT INTO TREE VALUES (4, 3)", "INSERT INTO TREE VALUES (2, 1)",
      "INSERT INTO TREE VALUES (1, NULL)", "INSERT INTO TREE VALUES (5, 1)"},
     kTreeWithKey,
     "SELECT ID, PARENT FROM TREE ORDER BY ID",
     {"1|NULL", "2|1", "3|2", "4|3", "5|1"}},
    {"ThousandLevelChainStoredInReverse",
     {kTree + ")",
      "EXECUTE BLOCK AS DECLARE I INTEGER = 1000; BEGIN WHILE (I > 0) DO BEGIN "
      "INSERT INTO TREE VALUES (:I, NULLIF(:I - 1, 0)); I = I - 1; END END"},
     kTreeWithKey,
     "SELECT COUNT(*), SUM(PARENT), SUM(CASE WHEN PARENT = ID - 1 THEN 1 ELSE 0 END) FROM TREE",
     {"1000|499500|999"}},
    {"MasterReallyMissingIsRefusedAndTheRestCopied",
     {"CREATE TABLE MASTER (ID INTEGER NOT NULL PRIMARY KEY)", "CREATE TABLE DETAIL (ID INTEGER, M_ID INTEGER)",
      "INSERT INTO MASTER VALUES (1)", "INSERT INTO MASTER VALUES (2)", "INSERT INTO DETAIL VALUES (10, 1)",
      "INSERT INTO DETAIL VALUES (11, 99)", "INSERT INTO DETAIL VALUES (12, 2)"},
     {"CREATE TABLE MASTER (ID INTEGER NOT NULL PRIMARY KEY)",
      "CREATE TABLE DETAIL (ID INTEGER, M_ID INTEGER REFERENCES MASTER(ID))"},
     "SELECT ID, M_ID FROM DETAIL ORDER BY ID",
     {"10|1", "12|2"},
     1},
    // Row 3's parent is not in the source, and row 4 hangs below row 3: both are refused, the rest copied.
    {"SelfReferenceToAMissingRowIsRefusedWithItsChildren",
     {kTree + ")", "INSERT INTO TREE VALUES (4, 3)", "INSERT INTO TREE VALUES (3, 99)", "INSERT INTO TREE VALUES (2, 1)",
      "INSERT INTO TREE VALUES (1, NULL)"},
     kTreeWithKey,
     "SELECT ID, PARENT FROM TREE ORDER BY ID",
     {"1|NULL", "2|1"},
     2},
    // The cycle's rows are there but one row of it refers to a row that is not: only that row is lost.
    {"CycleRowWhoseOtherSideIsMissingIsRefusedAlone",
     With(kTwoTables, {"INSERT INTO A VALUES (1, NULL, 'one')", "INSERT INTO B VALUES (2, 1)",
                       "UPDATE A SET B_ID = 2 WHERE ID = 1", "ALTER TABLE A DROP CONSTRAINT FK_A_B",
                       "INSERT INTO A VALUES (5, 77, 'five')"}),
     kTwoTables,
     "SELECT 'A', ID, B_ID FROM A UNION ALL SELECT 'B', ID, A_ID FROM B ORDER BY 1, 2",
     {"A|1|2", "B|2|1"},
     1},
    // Names that are no plain identifiers close a cycle as plain ones do: every row gets in.
    {"QuotedNamesInATwoTableCycle",
     With(kQuotedTables,
          {"INSERT INTO \"Order\" VALUES (1, NULL, 'one')", "INSERT INTO \"order line\" VALUES (2, 1)",
           "UPDATE \"Order\" SET \"last line\" = 2 WHERE \"Id\" = 1", "INSERT INTO \"Order\" VALUES (3, NULL, 'three')",
           "INSERT INTO \"order line\" VALUES (4, 3)"}),
     kQuotedTables,
     "SELECT 'O', \"Id\", \"last line\", \"Name\" FROM \"Order\" UNION ALL "
     "SELECT 'L', \"Id\", \"order\", NULL FROM \"order line\" ORDER BY 1, 2",
     {"L|2|1|NULL", "L|4|3|NULL", "O|1|2|one", "O|3|NULL|three"},
     0,
     3},
    {"QuotedSelfReferenceStoredChildFirst",
     {kQuotedTree + ")", "INSERT INTO " + kQuotedTreeName + " VALUES (3, 2)",
      "INSERT INTO " + kQuotedTreeName + " VALUES (2, 1)", "INSERT INTO " + kQuotedTreeName + " VALUES (1, NULL)"},
     {kQuotedTree + " REFERENCES " + kQuotedTreeName + "(\"key\"))"},
     "SELECT \"key\", \"parent key\" FROM " + kQuotedTreeName + " ORDER BY 1",
     {"1|NULL", "2|1", "3|2"},
     0,
     3},
};

class Reordering : public ::testing::TestWithParam<Case> {};

TEST_P(Reordering, EveryRowThatCanGetInGetsInAndOnlyTheOthersAreLogged) {
  const Case& c = GetParam();
  TempDatabase source(c.source, "source.fdb", c.dialect), destination(c.destination, "destination.fdb", c.dialect);
  RecordingReporter reporter;
  EXPECT_EQ(testsupport::RunEngine(source, destination, reporter), salvage::RunEnd::Finished);
  EXPECT_EQ(Flat(destination.Rows(c.check)), c.expectedRows);
  int refused = 0;
  for (const auto& line : reporter.log) {
    if (line.rfind("Unable to post the record violation of FOREIGN KEY constraint", 0) == 0)
      ++refused;
    else
      ADD_FAILURE() << "unexpected log line: " << line;
  }
  EXPECT_EQ(refused, c.refusedForeignKeys);
}

INSTANTIATE_TEST_SUITE_P(Cases, Reordering, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A detail table whose rows mostly reference master rows that are not there: once the key has refused many,
// each row is looked up in the master before its insert. Only the rows whose master row is missing are
// refused, each with the engine's own message for it; rows whose master is there, whose key is NULL, or whose
// key does not fit the column (lost, so the row goes in without it) are copied as before.
TEST(MissingMasters, AfterManyRefusalsOnlyTheRowsWhoseMasterIsMissingAreRefusedWithTheEnginesMessage) {
  constexpr int kRows = 600;
  const std::string detail = "CREATE TABLE DETAIL (ID INTEGER NOT NULL PRIMARY KEY, M_ID ";
  // Row i: every third has no master row (1000 + i mod 50, so that missing keys come again and again),
  // every third has one (i mod 10 + 1), every third NULL; row 599 carries a value beyond INTEGER.
  TempDatabase source({"CREATE TABLE MASTER (ID BIGINT NOT NULL PRIMARY KEY)", detail + "BIGINT)",
                       "EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN WHILE (I <= 10) DO BEGIN "
                       "INSERT INTO MASTER VALUES (:I); I = I + 1; END I = 0; WHILE (I < " + std::to_string(kRows) +
                           ") DO BEGIN INSERT INTO DETAIL VALUES (:I, CASE MOD(:I, 3) WHEN 0 THEN 1000 + MOD(:I, 50) "
                           "WHEN 1 THEN MOD(:I, 10) + 1 END); I = I + 1; END END",
                       "UPDATE DETAIL SET M_ID = 5000000000 WHERE ID = 599"},
                      "source.fdb", 3);
  TempDatabase destination({"CREATE TABLE MASTER (ID INTEGER NOT NULL PRIMARY KEY)",
                            detail + "INTEGER CONSTRAINT FK_DETAIL_MASTER REFERENCES MASTER(ID))"},
                           "destination.fdb", 3);
  RecordingReporter reporter;
  EXPECT_EQ(testsupport::RunEngine(source, destination, reporter), salvage::RunEnd::Finished);

  std::vector<std::string> expected;
  for (int i = 0; i < kRows; ++i) {
    if (i == 599) expected.push_back("599|NULL");
    else if (i % 3 == 1) expected.push_back(std::to_string(i) + "|" + std::to_string(i % 10 + 1));
    else if (i % 3 == 2) expected.push_back(std::to_string(i) + "|NULL");
  }
  EXPECT_EQ(Flat(destination.Rows("SELECT ID, M_ID FROM DETAIL ORDER BY ID")), expected);

  // Each refusal, the first hundred the engine's and the rest the check's, reads the same way.
  std::vector<std::string> refused;
  for (const auto& loss : reporter.losses) {
    if (loss.kind != report::Loss::Kind::Row) continue;
    refused.push_back(loss.key);
    const std::string id = loss.key.substr(loss.key.find('=') + 1);
    EXPECT_EQ(loss.message,
              "violation of FOREIGN KEY constraint \"FK_DETAIL_MASTER\" on table \"DETAIL\"\r\n"
              "Foreign key reference target does not exist\r\nProblematic key value is (\"M_ID\" = " +
                  std::to_string(1000 + std::stoi(id) % 50) + ")");
    EXPECT_EQ(loss.code, 335544466);
  }
  std::vector<std::string> missing;
  for (int i = 0; i < 599; i += 3) missing.push_back("ID=" + std::to_string(i));
  EXPECT_EQ(refused, missing);
  // The value beyond INTEGER is the one value lost.
  int lostValues = 0;
  for (const auto& loss : reporter.losses) lostValues += loss.kind == report::Loss::Kind::Value;
  EXPECT_EQ(lostValues, 1);
}

}  // namespace
