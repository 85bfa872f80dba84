// Each database in its own dialect: quoted names of a dialect-3 pair, mixed dialects, and generators set
// exactly to 64 bits whatever their names.

#include "db/query.h"
#include "db/sql_name.h"
#include "salvage/engine.h"
#include "tests/salvage/engine_pair.h"
#include "tests/salvage/run_engine.h"
#include "tests/support/employee.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testsupport::Flat;
using testsupport::Pair;

const std::vector<std::string> kQuotedTables = {
    "CREATE TABLE \"lower_t\" (ID INTEGER NOT NULL PRIMARY KEY, \"Note\" VARCHAR(10))",
    "CREATE TABLE \"Order Lines\" (ID INTEGER, T_ID INTEGER REFERENCES \"lower_t\" (ID), \"Qty\" INTEGER)",
    "CREATE TABLE \"ORDER\" (ID INTEGER, \"SELECT\" VARCHAR(10))",
    "CREATE TABLE \"Say \"\"hi\"\"\" (\"a\"\"b\" INTEGER)",
};

TEST(Dialect, QuotedNamesOfADialect3PairAreCopied) {
  std::vector<std::string> source = kQuotedTables;
  for (const char* row : {"INSERT INTO \"lower_t\" VALUES (1, 'first')", "INSERT INTO \"Order Lines\" VALUES (10, 1, 3)",
                          "INSERT INTO \"ORDER\" VALUES (5, 'sel')", "INSERT INTO \"Say \"\"hi\"\"\" VALUES (7)"})
    source.push_back(row);
  Pair pair(source, kQuotedTables, {}, false, 3, 3);
  EXPECT_EQ(pair.Run(), salvage::RunEnd::Finished);
  EXPECT_EQ(pair.reporter.log, std::vector<std::string>{});
  EXPECT_EQ(Flat(pair.destination.Rows(
                "SELECT l.ID, l.\"Note\", o.ID, o.\"Qty\", r.\"SELECT\", s.\"a\"\"b\" FROM \"lower_t\" l "
                "JOIN \"Order Lines\" o ON o.T_ID = l.ID CROSS JOIN \"ORDER\" r CROSS JOIN \"Say \"\"hi\"\"\" s")),
            std::vector<std::string>{"1|first|10|3|sel|7"});
}

// A quoted name may begin with a blank: the engine keeps it, and so does the copy, where it looks up a table's
// masters, its key and the generators. Only the padding the engine adds at the end goes.
TEST(Dialect, NamesThatBeginWithABlankKeepIt) {
  const std::vector<std::string> schema = {
      "CREATE TABLE \" lead\" (\" id\" INTEGER NOT NULL PRIMARY KEY, NOTE VARCHAR(10))",
      "CREATE TABLE DETAIL (ID INTEGER NOT NULL PRIMARY KEY, LEAD_ID INTEGER REFERENCES \" lead\" (\" id\"))",
      "CREATE TABLE \"lead\" (ID INTEGER)", "CREATE GENERATOR \" gen\""};
  std::vector<std::string> source = schema;
  for (const char* row : {"INSERT INTO \" lead\" VALUES (1, 'blank')", "INSERT INTO DETAIL VALUES (10, 1)",
                          "INSERT INTO \"lead\" VALUES (2)", "SET GENERATOR \" gen\" TO 41"})
    source.push_back(row);
  Pair pair(source, schema, {}, false, 3, 3);
  EXPECT_EQ(pair.Run(), salvage::RunEnd::Finished);
  EXPECT_EQ(pair.reporter.log, std::vector<std::string>{});
  EXPECT_EQ(Flat(pair.destination.Rows("SELECT l.\" id\", l.NOTE, d.ID, (SELECT ID FROM \"lead\"), "
                                       "GEN_ID(\" gen\", 0) FROM \" lead\" l JOIN DETAIL d ON d.LEAD_ID = l.\" id\"")),
            std::vector<std::string>{"1|blank|10|2|42"});
}

// Sets a generator past 32 bits, which a dialect-1 statement cannot write.
void SetGenerator(testsupport::TempDatabase& database, const std::string& name, const std::string& value) {
  testsupport::Connection connection(database);
  db::Query query(connection.database, connection.transaction, "qryGenerator");
  query.SetSQLDialect(3);
  query.SetSQL("SET GENERATOR " + name + " TO " + value);
  query.ExecSQL();
}

struct GeneratorCase {
  int sourceDialect;
  int destinationDialect;
};

class Generators : public ::testing::TestWithParam<GeneratorCase> {};

// Every user generator of the destination, whatever its name, gets the source's value plus one, exactly; one
// the source lacks gets 1000000 and its line; the source's generators are not moved.
TEST_P(Generators, EveryUserGeneratorIsSetExactlyFromTheSource) {
  const GeneratorCase c = GetParam();
  // Dialect 1 cannot create a quoted name: there the odd names are the plain ones other schemas use.
  const bool quoted = c.sourceDialect == 3 && c.destinationDialect == 3;
  const std::string odd = quoted ? "\"emp no gen\"" : "EMP_NO_GEN";
  const std::string oddName = quoted ? "emp no gen" : "EMP_NO_GEN";
  Pair pair({"CREATE GENERATOR G_BIG", "CREATE GENERATOR " + odd, "CREATE GENERATOR CUST_NO_GEN",
             "CREATE GENERATOR G_NEG"},
            {"CREATE GENERATOR G_BIG", "CREATE GENERATOR " + odd, "CREATE GENERATOR CUST_NO_GEN",
             "CREATE GENERATOR G_NEG", "CREATE GENERATOR ONLY_HERE"},
            {}, false, c.destinationDialect, c.sourceDialect);
  SetGenerator(pair.source, "G_BIG", "5000000000");
  SetGenerator(pair.source, odd, "9223372036854775806");
  SetGenerator(pair.source, "CUST_NO_GEN", "1015");
  SetGenerator(pair.source, "G_NEG", "-5000000000");
  EXPECT_EQ(pair.Run(), salvage::RunEnd::Finished);
  EXPECT_EQ(pair.reporter.log,
            std::vector<std::string>{"Unable to read generator ONLY_HERE from source database, set to 1000000"});
  const std::string read = "SELECT CAST(GEN_ID(G_BIG, 0) AS VARCHAR(21)), CAST(GEN_ID(" + odd +
                           ", 0) AS VARCHAR(21)), CAST(GEN_ID(CUST_NO_GEN, 0) AS VARCHAR(21)), "
                           "CAST(GEN_ID(G_NEG, 0) AS VARCHAR(21)), CAST(GEN_ID(ONLY_HERE, 0) AS VARCHAR(21)) "
                           "FROM RDB$DATABASE";
  auto readIn3 = [&](testsupport::TempDatabase& database) {
    testsupport::Connection connection(database);
    db::Query query(connection.database, connection.transaction, "qryCheck");
    query.SetSQLDialect(3);
    query.SetSQL(database.path() == pair.source.path() ? read.substr(0, read.find(", CAST(GEN_ID(ONLY_HERE")) +
                                                             " FROM RDB$DATABASE"
                                                       : read);
    query.Open();
    std::string line;
    for (std::size_t i = 0; i < query.FieldCount(); ++i) line += (i ? "|" : "") + query.Field(i).AsText();
    return line;
  };
  EXPECT_EQ(readIn3(pair.destination), "5000000001|9223372036854775807|1016|-4999999999|1000000") << oddName;
  EXPECT_EQ(readIn3(pair.source), "5000000000|9223372036854775806|1015|-5000000000");
}

INSTANTIATE_TEST_SUITE_P(EitherDialect, Generators,
                         ::testing::Values(GeneratorCase{3, 3}, GeneratorCase{1, 1}, GeneratorCase{1, 3},
                                           GeneratorCase{3, 1}),
                         [](const ::testing::TestParamInfo<GeneratorCase>& info) {
                           return "Source" + std::to_string(info.param.sourceDialect) + "Destination" +
                                  std::to_string(info.param.destinationDialect);
                         });

// The words the engine reserves today. An older version of the engine let a dialect-1 database name its
// tables, columns and generators so (YEAR, POSITION, ROWS), and a restore keeps the names.
const std::vector<std::string> kReservedWords = {
    "ADD", "ADMIN", "ALL", "ALTER", "AND", "ANY", "AS", "AT", "AVG", "BEGIN", "BETWEEN", "BIGINT",
    "BIT_LENGTH", "BLOB", "BOOLEAN", "BOTH", "BY", "CASE", "CAST", "CHAR", "CHARACTER", "CHARACTER_LENGTH",
    "CHAR_LENGTH", "CHECK", "CLOSE", "COLLATE", "COLUMN", "COMMIT", "CONNECT", "CONSTRAINT", "CORR", "COUNT",
    "COVAR_POP", "COVAR_SAMP", "CREATE", "CROSS", "CURRENT", "CURRENT_CONNECTION", "CURRENT_DATE",
    "CURRENT_ROLE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_TRANSACTION", "CURRENT_USER", "CURSOR",
    "DATE", "DAY", "DEC", "DECIMAL", "DECLARE", "DEFAULT", "DELETE", "DELETING", "DETERMINISTIC", "DISCONNECT",
    "DISTINCT", "DOUBLE", "DROP", "ELSE", "END", "ESCAPE", "EXECUTE", "EXISTS", "EXTERNAL", "EXTRACT", "FALSE",
    "FETCH", "FILTER", "FLOAT", "FOR", "FOREIGN", "FROM", "FULL", "FUNCTION", "GDSCODE", "GLOBAL", "GRANT",
    "GROUP", "HAVING", "HOUR", "IN", "INDEX", "INNER", "INSENSITIVE", "INSERT", "INSERTING", "INT", "INTEGER",
    "INTO", "IS", "JOIN", "LEADING", "LEFT", "LIKE", "LOCALTIME", "LOCALTIMESTAMP", "LONG", "LOWER", "MAX",
    "MERGE", "MIN", "MINUTE", "MONTH", "NATIONAL", "NATURAL", "NCHAR", "NO", "NOT", "NULL", "NUMERIC",
    "OCTET_LENGTH", "OF", "OFFSET", "ON", "ONLY", "OPEN", "OR", "ORDER", "OUTER", "OVER", "PARAMETER", "PLAN",
    "POSITION", "POST_EVENT", "PRECISION", "PRIMARY", "PROCEDURE", "RDB$DB_KEY", "RDB$RECORD_VERSION", "REAL",
    "RECORD_VERSION", "RECREATE", "RECURSIVE", "REFERENCES", "REGR_AVGX", "REGR_AVGY", "REGR_COUNT",
    "REGR_INTERCEPT", "REGR_R2", "REGR_SLOPE", "REGR_SXX", "REGR_SXY", "REGR_SYY", "RELEASE", "RETURN",
    "RETURNING_VALUES", "RETURNS", "REVOKE", "RIGHT", "ROLLBACK", "ROW", "ROWS", "ROW_COUNT", "SAVEPOINT",
    "SCROLL", "SECOND", "SELECT", "SENSITIVE", "SET", "SIMILAR", "SMALLINT", "SOME", "SQLCODE", "SQLSTATE",
    "START", "STDDEV_POP", "STDDEV_SAMP", "SUM", "TABLE", "THEN", "TIME", "TIMESTAMP", "TO", "TRAILING",
    "TRIGGER", "TRIM", "TRUE", "UNION", "UNIQUE", "UNKNOWN", "UPDATE", "UPDATING", "UPPER", "USER", "USING",
    "VALUE", "VALUES", "VARCHAR", "VARIABLE", "VARYING", "VAR_POP", "VAR_SAMP", "VIEW", "WHEN", "WHERE",
    "WHILE", "WITH", "YEAR",
};

// Per word: a table of that name with a column of that name, and a generator of that name; and one table with
// a column for every word, whose rows go in groups. Made in dialect 3, which can name them; the test then
// turns the databases to dialect 1, as a database made by an older version is.
std::vector<std::string> KeywordSchema(bool withRows) {
  std::string tables = "EXECUTE BLOCK AS BEGIN ", wide = "CREATE TABLE WORDS (ID INTEGER";
  for (const auto& word : kReservedWords) {
    tables += "EXECUTE STATEMENT 'CREATE TABLE \"" + word + "\" (ID INTEGER, \"" + word + "\" VARCHAR(40))'; ";
    tables += "EXECUTE STATEMENT 'CREATE SEQUENCE \"" + word + "\"'; ";
    wide += ", \"" + word + "\" INTEGER";
  }
  std::vector<std::string> ddl = {tables + "END", wide + ")"};
  if (!withRows) return ddl;
  std::string rows = "EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN ";
  for (std::size_t i = 0; i < kReservedWords.size(); ++i) {
    const std::string& word = kReservedWords[i];
    const std::string n = std::to_string(i + 1);
    rows += "INSERT INTO \"" + word + "\" (ID, \"" + word + "\") VALUES (" + n + ", '" + word + " " + n + "'); ";
    rows += "I = GEN_ID(\"" + word + "\", " + n + "); ";
  }
  ddl.push_back(rows + "END");
  for (int row = 1; row <= 3; ++row) {
    std::string insert = "INSERT INTO WORDS VALUES (" + std::to_string(row);
    for (std::size_t i = 0; i < kReservedWords.size(); ++i) insert += ", " + std::to_string(row * 1000 + i);
    ddl.push_back(insert + ")");
  }
  return ddl;
}

// Turns a database to dialect 1, as one made by an older version of the engine is: dialect 3 made its quoted
// names, which dialect 1 keeps but cannot write.
void TurnToDialect1(const testsupport::TempDatabase& database) {
  testsupport::RunTool({"gfix", "-sql_dialect", "1", "-user", testsupport::kUser, "-password", testsupport::kPassword,
                        database.path()},
                       database.PathOf("gfix.txt"));
}

// The SQL dialect of the database, as a connection to it reports it.
int SqlDialectOf(const testsupport::TempDatabase& database) {
  testsupport::Connection connection(database);
  return connection.database.SqlDialect();
}

// A dialect-1 pair whose tables, columns and generators are named by reserved words: dialect 1 cannot write
// such a name, so the statements that name one are written in dialect 3, which quotes it. Every row and every
// generator arrives; nothing is logged.
TEST(Dialect, NamesThatAreReservedWordsInADialect1PairLoseNothing) {
  for (const auto& word : kReservedWords) EXPECT_TRUE(db::IsReservedWord(word)) << word;
  const std::vector<std::string> none;
  testsupport::TempDatabase source(none, "source.fdb", 3), destination(none, "destination.fdb", 3);
  // Four hundred tables and generators: without forced writes, so that their pages are not each written
  // through to the disk.
  for (const auto* database : {&source, &destination})
    testsupport::Connection unforced(*database, testsupport::kDestinationSide, testsupport::WithoutForcedWrites);
  source.Execute(KeywordSchema(true));
  destination.Execute(KeywordSchema(false));
  for (const auto* database : {&source, &destination}) {
    TurnToDialect1(*database);
    ASSERT_EQ(SqlDialectOf(*database), 1);
  }
  testsupport::RecordingReporter reporter;
  EXPECT_EQ(testsupport::RunEngine(source, destination, reporter), salvage::RunEnd::Finished);
  EXPECT_EQ(reporter.log, std::vector<std::string>{});
  // Read back in dialect 3, which names them.
  auto rowsIn3 = [](const testsupport::TempDatabase& database, const std::string& sql) {
    testsupport::Connection connection(database);
    db::Query query(connection.database, connection.transaction, "qryCheck");
    query.SetSQLDialect(3);
    query.SetSQL(sql);
    std::vector<testsupport::Row> rows;
    for (query.Open(); !query.Eof(); query.Next()) {
      testsupport::Row& row = rows.emplace_back();
      for (std::size_t i = 0; i < query.FieldCount(); ++i) row.push_back(query.Field(i));
    }
    return Flat(rows);
  };
  for (std::size_t i = 0; i < kReservedWords.size(); ++i) {
    const std::string& word = kReservedWords[i];
    SCOPED_TRACE(word);
    const std::string n = std::to_string(i + 1);
    EXPECT_EQ(rowsIn3(destination, "SELECT ID, \"" + word + "\", GEN_ID(\"" + word + "\", 0) FROM \"" + word + "\""),
              std::vector<std::string>{n + "|" + word + " " + n + "|" + std::to_string(i + 2)});
  }
  const auto copied = rowsIn3(destination, "SELECT * FROM WORDS ORDER BY ID");
  EXPECT_EQ(copied, rowsIn3(source, "SELECT * FROM WORDS ORDER BY ID"));
  EXPECT_EQ(copied.size(), 3U);
}

// Identity columns: the engine names their generators itself, in each database on its own, and marks them as
// its own. Each is set from the source's generator of the same column, so a row that leaves the column to its
// identity after the salvage goes in after the copied ones.
TEST_P(Generators, IdentityColumnsContinueAfterTheCopiedRows) {
  const GeneratorCase c = GetParam();
  const std::string items = "CREATE TABLE ITEMS (ID INTEGER GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, NAME "
                            "VARCHAR(10))";
  // The destination has one more identity column, made first: its generators' names differ from the source's.
  // In the source the other two columns are plain ones, as in a database made before identity columns.
  Pair pair({"CREATE TABLE OTHERS (ID INTEGER, NAME VARCHAR(10))", "CREATE TABLE LATER (ID INTEGER, NAME VARCHAR(10))",
             items, "INSERT INTO ITEMS (NAME) VALUES ('one')", "INSERT INTO ITEMS (NAME) VALUES ('two')",
             "INSERT INTO ITEMS (NAME) VALUES ('three')", "INSERT INTO ITEMS (ID, NAME) VALUES (40, 'forty')"},
            {"CREATE TABLE OTHERS (ID INTEGER GENERATED BY DEFAULT AS IDENTITY, NAME VARCHAR(10))", items,
             "CREATE TABLE LATER (ID INTEGER GENERATED BY DEFAULT AS IDENTITY, NAME VARCHAR(10))"},
            {}, false, c.destinationDialect, c.sourceDialect);
  EXPECT_EQ(pair.Run(), salvage::RunEnd::Finished);
  EXPECT_EQ(pair.reporter.log,
            (std::vector<std::string>{
                "Unable to read the generator of identity column ID of table LATER from source database, set to 1000000",
                "Unable to read the generator of identity column ID of table OTHERS from source database, set to 1000000"}));
  pair.destination.Execute({"INSERT INTO ITEMS (NAME) VALUES ('new')"});
  EXPECT_EQ(Flat(pair.destination.Rows("SELECT ID, NAME FROM ITEMS ORDER BY ID")),
            (std::vector<std::string>{"1|one", "2|two", "3|three", "5|new", "40|forty"}));
}

// Source and destination may differ in dialect: a dialect-3 source's BIGINT and exact numerics reach a
// dialect-1 destination's columns, and a dialect-1 source's rows a dialect-3 destination's.
TEST(Dialect, SourceAndDestinationMayDifferInDialect) {
  {
    Pair pair({"CREATE TABLE T (ID INTEGER, B BIGINT, N NUMERIC(18,2), S VARCHAR(10))",
               "INSERT INTO T VALUES (1, 123456789, 1234.56, 'x')"},
              {"CREATE TABLE T (ID INTEGER, B DOUBLE PRECISION, N NUMERIC(15,2), S VARCHAR(10))"}, {}, false, 1, 3);
    EXPECT_EQ(pair.Run(), salvage::RunEnd::Finished);
    EXPECT_EQ(pair.reporter.log, std::vector<std::string>{});
    EXPECT_EQ(Flat(pair.destination.Rows("SELECT ID, CAST(B AS INTEGER), CAST(N * 100 AS INTEGER), S FROM T")),
              std::vector<std::string>{"1|123456789|123456|x"});
  }
  {
    Pair pair({"CREATE TABLE T (ID INTEGER, D DATE, S VARCHAR(10))", "INSERT INTO T VALUES (2, '2021-02-03', 'y')"},
              {"CREATE TABLE T (ID INTEGER, D TIMESTAMP, S VARCHAR(10))"}, {}, false, 3, 1);
    EXPECT_EQ(pair.Run(), salvage::RunEnd::Finished);
    EXPECT_EQ(pair.reporter.log, std::vector<std::string>{});
    EXPECT_EQ(Flat(pair.destination.Rows("SELECT ID, CAST(D AS VARCHAR(30)), S FROM T")),
              std::vector<std::string>{"2|2021-02-03 00:00:00.0000|y"});
  }
}

}  // namespace

namespace {

// Every kind of value at its edges, copied between databases of one dialect: the exact values arrive, text
// keeps its characters (cut by characters, changed character set), '' and NULL stay apart, and a character the
// destination cannot hold is one logged field, its row kept.
struct ValuesCase {
  int dialect;
  std::vector<std::string> source;       // DDL and rows
  std::vector<std::string> destination;  // DDL
  const char* select;                    // the columns compared, ORDER BY ID
  std::vector<testsupport::Row> expected;
  std::vector<std::string> log;
};

const std::string kEacute = "\xC3\xA9", kEuro = "\xE2\x82\xAC", kSmile = "\xF0\x9F\x98\x80";

std::vector<ValuesCase> ValuesCases() {
  using db::Value;
  const std::string utf8 = "_UTF8 '" + kEacute + kEuro + kSmile + "x'";
  return {
      {3,
       {"CREATE TABLE V (ID INTEGER NOT NULL PRIMARY KEY, B BIGINT, N NUMERIC(18,2), D DECIMAL(18,4), TM TIME, "
        "BO BOOLEAN, U VARCHAR(10) CHARACTER SET UTF8, CUT VARCHAR(10) CHARACTER SET UTF8, "
        "W VARCHAR(10) CHARACTER SET WIN1252, X VARCHAR(10) CHARACTER SET UTF8, C CHAR(5) CHARACTER SET UTF8, "
        "M BLOB SUB_TYPE 1 CHARACTER SET UTF8, BB BLOB SUB_TYPE 0)",
        "INSERT INTO V VALUES (1, 9223372036854775807, 9999999999999999.99, 99999999999999.9999, '23:59:59.9999', "
        "TRUE, " + utf8 + ", " + utf8 + ", _WIN1252 'caf\xE9 \x80', _UTF8 'caf" + kEacute + " " + kEuro + "', _UTF8 '" +
            kEacute + "b', _UTF8 'caf" + kEacute + "', x'00FF')",
        "INSERT INTO V VALUES (2, -9223372036854775807, -9999999999999999.99, -99999999999999.9999, "
        "'00:00:00.0001', FALSE, '', '', '', '', '', '', '')",
        "INSERT INTO V (ID) VALUES (3)",
        "INSERT INTO V (ID, X, M) VALUES (4, _UTF8 '" + kSmile + "', _UTF8 '" + kSmile + "')"},
       {"CREATE TABLE V (ID INTEGER NOT NULL PRIMARY KEY, B BIGINT, N NUMERIC(18,2), D DECIMAL(18,4), TM TIME, "
        "BO BOOLEAN, U VARCHAR(10) CHARACTER SET UTF8, CUT VARCHAR(3) CHARACTER SET UTF8, "
        "W VARCHAR(10) CHARACTER SET UTF8, X VARCHAR(10) CHARACTER SET WIN1252, C CHAR(5) CHARACTER SET UTF8, "
        "M BLOB SUB_TYPE 1 CHARACTER SET WIN1252, BB BLOB SUB_TYPE 0)"},
       "SELECT ID, B, N, D, TM, BO, U, CUT, W, X, C, M, BB FROM V ORDER BY ID",
       {{Value::Integer(1), Value::Integer(9223372036854775807), Value::Scaled(999999999999999999, -2),
         Value::Scaled(999999999999999999, -4), Value::Time(db::TimeOfDay{863999999}), Value::Integer(1),
         Value::Text(kEacute + kEuro + kSmile + "x"), Value::Text(kEacute + kEuro + kSmile),
         Value::Text("caf" + kEacute + " " + kEuro), Value::Text("caf\xE9 \x80"), Value::Text(kEacute + "b   "),
         Value::Blob("caf\xE9", true), Value::Blob(std::string("\0\xFF", 2), false)},
        {Value::Integer(2), Value::Integer(-9223372036854775807), Value::Scaled(-999999999999999999, -2),
         Value::Scaled(-999999999999999999, -4), Value::Time(db::TimeOfDay{1}), Value::Integer(0), Value::Text(""),
         Value::Text(""), Value::Text(""), Value::Text(""), Value::Text("     "), Value::Blob("", true),
         Value::Blob("", false)},
        {Value::Integer(3), Value(), Value(), Value(), Value(), Value(), Value(), Value(), Value(), Value(), Value(),
         Value(), Value()},
        {Value::Integer(4), Value(), Value(), Value(), Value(), Value(), Value(), Value(), Value(), Value(), Value(),
         Value(), Value()}},
       {"Unable to assign value for field X table V", "Unable to assign value for field M table V"}},
      {1,
       {"CREATE TABLE V (ID INTEGER NOT NULL PRIMARY KEY, N NUMERIC(15,2), D DECIMAL(9,4), BO BOOLEAN, "
        "U VARCHAR(10) CHARACTER SET UTF8, CUT VARCHAR(10) CHARACTER SET UTF8, W VARCHAR(10) CHARACTER SET WIN1252, "
        "C CHAR(5) CHARACTER SET UTF8, M BLOB SUB_TYPE 1 CHARACTER SET WIN1252)",
        "INSERT INTO V VALUES (1, 1234567890123.45, 99999.9999, TRUE, " + utf8 + ", " + utf8 +
            ", _WIN1252 'caf\xE9 \x80', _UTF8 '" + kEacute + "b', _WIN1252 'caf\xE9')",
        "INSERT INTO V VALUES (2, -0.01, -99999.9999, FALSE, '', '', '', '', '')", "INSERT INTO V (ID) VALUES (3)"},
       {"CREATE TABLE V (ID INTEGER NOT NULL PRIMARY KEY, N NUMERIC(15,2), D DECIMAL(9,4), BO BOOLEAN, "
        "U VARCHAR(10) CHARACTER SET UTF8, CUT VARCHAR(2) CHARACTER SET UTF8, W VARCHAR(10) CHARACTER SET UTF8, "
        "C CHAR(5) CHARACTER SET UTF8, M BLOB SUB_TYPE 1 CHARACTER SET UTF8)"},
       "SELECT ID, N, D, BO, U, CUT, W, C, M FROM V ORDER BY ID",
       {{Value::Integer(1), Value::Double(1234567890123.45), Value::Scaled(999999999, -4), Value::Integer(1),
         Value::Text(kEacute + kEuro + kSmile + "x"), Value::Text(kEacute + kEuro),
         Value::Text("caf" + kEacute + " " + kEuro), Value::Text(kEacute + "b   "), Value::Blob("caf" + kEacute, true)},
        {Value::Integer(2), Value::Double(-0.01), Value::Scaled(-999999999, -4), Value::Integer(0), Value::Text(""),
         Value::Text(""), Value::Text(""), Value::Text("     "), Value::Blob("", true)},
        {Value::Integer(3), Value(), Value(), Value(), Value(), Value(), Value(), Value(), Value()}},
       {}},
  };
}

class Values : public ::testing::TestWithParam<ValuesCase> {};

TEST_P(Values, EveryValueArrivesExactly) {
  const ValuesCase& c = GetParam();
  Pair pair(c.source, c.destination, {}, false, c.dialect, c.dialect);
  EXPECT_EQ(pair.Run(), salvage::RunEnd::Finished);
  EXPECT_EQ(pair.reporter.log, c.log);
  const auto rows = pair.destination.Rows(c.select);
  ASSERT_EQ(rows.size(), c.expected.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    ASSERT_EQ(rows[r].size(), c.expected[r].size());
    for (std::size_t i = 0; i < rows[r].size(); ++i) {
      SCOPED_TRACE("row " + std::to_string(r + 1) + " column " + std::to_string(i));
      EXPECT_EQ(rows[r][i], c.expected[r][i]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EitherDialect, Values, ::testing::ValuesIn(ValuesCases()),
                         [](const ::testing::TestParamInfo<ValuesCase>& info) {
                           return "Dialect" + std::to_string(info.param.dialect);
                         });

// ARRAY columns of numbers and of text are copied whole; an array whose destination differs in bounds is one
// logged field, its row kept. Text elements into another character set or length go element by element, as
// text columns take them.
TEST(Arrays, AreCopiedSliceBySliceAndAMismatchIsALoggedField) {
  for (const int dialect : {3, 1}) {
    SCOPED_TRACE("dialect " + std::to_string(dialect));
    // AU's four bytes are one UTF8 character in the source and would be four WIN1252 ones in the destination.
    const std::string table = "CREATE TABLE A (ID INTEGER NOT NULL PRIMARY KEY, AI INTEGER[1:3], AV VARCHAR(6)[2], "
                              "AC CHAR(3)[0:1], AE VARCHAR(2)[2] CHARACTER SET UTF8, OTHER INTEGER[4], "
                              "AU VARCHAR(1)[2] CHARACTER SET UTF8, AN VARCHAR(15)[2], AW CHAR(4)[2] CHARACTER SET WIN1252, "
                              "ACUT VARCHAR(6)[2])";
    Pair pair({table, "INSERT INTO A (ID) VALUES (1)", "INSERT INTO A (ID) VALUES (2)"},
              {"CREATE TABLE A (ID INTEGER NOT NULL PRIMARY KEY, AI INTEGER[1:3], AV VARCHAR(6)[2], "
               "AC CHAR(3)[0:1], AE VARCHAR(2)[2] CHARACTER SET UTF8, OTHER INTEGER[5], "
               "AU VARCHAR(4)[2] CHARACTER SET WIN1252, AN VARCHAR(15)[2] CHARACTER SET UTF8, "
               "AW CHAR(4)[2] CHARACTER SET UTF8, ACUT VARCHAR(3)[2])"},
              {}, false, dialect, dialect);
    pair.source.FillArray("A", "AI", "ID = 1", {"-2147483648", "0", "2147483647"});
    pair.source.FillArray("A", "AV", "ID = 1", {"first", ""});
    pair.source.FillArray("A", "AC", "ID = 1", {"ab", "xyz"});
    pair.source.FillArray("A", "AE", "ID = 1", {kEacute + kEuro, kSmile});
    pair.source.FillArray("A", "OTHER", "ID = 1", {"1", "2", "3", "4"});
    pair.source.FillArray("A", "AU", "ID = 1", {kSmile, "a"});
    pair.source.FillArray("A", "AN", "ID = 1", {"no set at all", ""});
    pair.source.FillArray("A", "AW", "ID = 1", {"caf\xE9", "ab"});
    pair.source.FillArray("A", "ACUT", "ID = 1", {"abcdef", "xy"});
    const auto source = pair.source.Rows("SELECT ID, AI, AV, AC, AE FROM A ORDER BY ID");
    EXPECT_EQ(pair.Run(), salvage::RunEnd::Finished);
    EXPECT_EQ(pair.reporter.log, (std::vector<std::string>{"Unable to assign value for field OTHER table A",
                                                           "Unable to assign value for field AU table A"}));
    EXPECT_EQ(pair.destination.Rows("SELECT ID, AI, AV, AC, AE FROM A ORDER BY ID"), source);
    ASSERT_EQ(source.size(), 2U);
    ASSERT_EQ(source[0][1].kind(), db::Value::Kind::Array);
    const std::int32_t ints[] = {-2147483647 - 1, 0, 2147483647};
    EXPECT_EQ(source[0][1].AsArray().bytes, std::string(reinterpret_cast<const char*>(ints), sizeof ints));
    // Each element as the database itself reads it.
    EXPECT_EQ(testsupport::Flat(pair.destination.Rows(
                  "SELECT AI[1], AI[3], AV[1], AV[2], AC[0], AC[1], AE[1], AE[2] FROM A WHERE ID = 1")),
              std::vector<std::string>{"-2147483648|2147483647|first||ab |xyz|" + kEacute + kEuro + "|" + kSmile});
    EXPECT_TRUE(source[1][1].IsNull());
    EXPECT_EQ(testsupport::Flat(pair.destination.Rows("SELECT ID, OTHER, AU FROM A ORDER BY ID")),
              (std::vector<std::string>{"1|NULL|NULL", "2|NULL|NULL"}));
    EXPECT_EQ(testsupport::Flat(pair.destination.Rows(
                  "SELECT AN[1], AN[2], AW[1], AW[2], ACUT[1], ACUT[2] FROM A WHERE ID = 1")),
              std::vector<std::string>{"no set at all||caf" + kEacute + "|ab  |abc|xy"});
  }
}

// A generator's value as text, read with a dialect-3 statement (dialect 1 reads GEN_ID as 32 bits).
std::string GeneratorValue(const testsupport::TempDatabase& database, const std::string& name) {
  testsupport::Connection connection(database);
  db::Query query(connection.database, connection.transaction, "qryCheck");
  query.SetSQLDialect(3);
  query.SetSQL("SELECT CAST(GEN_ID(" + name + ", 0) AS VARCHAR(21)) FROM RDB$DATABASE");
  query.Open();
  return query.Field(0).AsText();
}

// A dialect-1 destination cannot name a table whose name is no plain identifier: that table is refused whole
// with its line, and the plain table beside it is copied.
TEST(Dialect, ATableNotNamedByAPlainIdentifierIsRefusedInADialect1Destination) {
  const std::vector<std::string> tables = {"CREATE TABLE \"lower t\" (ID INTEGER)", "CREATE TABLE PLAIN (ID INTEGER)"};
  std::vector<std::string> source = tables;
  source.push_back("INSERT INTO \"lower t\" VALUES (1)");
  source.push_back("INSERT INTO PLAIN VALUES (2)");
  testsupport::TempDatabase from(source, "source.fdb", 3), to(tables, "destination.fdb", 3);
  TurnToDialect1(to);
  ASSERT_EQ(SqlDialectOf(to), 1);
  testsupport::RecordingReporter reporter;
  EXPECT_EQ(testsupport::RunEngine(from, to, reporter), salvage::RunEnd::Finished);
  const std::string line = "Table lower t cannot be copied: its name is not a plain identifier";
  EXPECT_EQ(reporter.log, std::vector<std::string>{line});
  ASSERT_EQ(reporter.losses.size(), 1U);
  EXPECT_EQ(reporter.losses[0].kind, report::Loss::Kind::Table);
  EXPECT_EQ(reporter.losses[0].table, "lower t");
  EXPECT_EQ(reporter.losses[0].message, line);
  // Read back in dialect 3, which names it.
  testsupport::Connection check(to);
  db::Query query(check.database, check.transaction, "qryCheck");
  query.SetSQLDialect(3);
  query.SetSQL("SELECT (SELECT COUNT(*) FROM \"lower t\"), (SELECT COUNT(*) FROM PLAIN) FROM RDB$DATABASE");
  query.Open();
  EXPECT_EQ(query.Field(0).AsInteger(), 0);
  EXPECT_EQ(query.Field(1).AsInteger(), 1);
}

// In a dialect-1 destination a generator is moved by GEN_ID increments; from one end of the 64-bit range to
// the other the move exceeds 64 bits, and the generator still ends exactly at the source's value plus one.
TEST(Dialect, AGeneratorMovedByMoreThan63BitsInADialect1DestinationEndsExactly) {
  const std::vector<std::string> generators = {"CREATE GENERATOR G_UP", "CREATE GENERATOR G_DOWN"};
  Pair pair(generators, generators, {}, false, 1, 1);
  // Odd moves, so that the two halves differ.
  SetGenerator(pair.source, "G_UP", "9223372036854775805");
  SetGenerator(pair.destination, "G_UP", "-9223372036854775807");
  SetGenerator(pair.source, "G_DOWN", "-9223372036854775806");
  SetGenerator(pair.destination, "G_DOWN", "9223372036854775806");
  EXPECT_EQ(pair.Run(), salvage::RunEnd::Finished);
  EXPECT_EQ(pair.reporter.log, std::vector<std::string>{});
  EXPECT_EQ(GeneratorValue(pair.destination, "G_UP"), "9223372036854775806");
  EXPECT_EQ(GeneratorValue(pair.destination, "G_DOWN"), "-9223372036854775805");
}

}  // namespace
