// Queries: named parameters, rows, column lookup, forward-only and buffered reading.

#include "db/database.h"
#include "db/error.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>

namespace {

using db::Database;
using db::Error;
using db::Query;
using db::Transaction;
using db::Value;
using testsupport::TempDatabase;
using testsupport::Thrown;

class QueryTest : public ::testing::Test {
 protected:
  QueryTest()
      : temp_({"create table T (ID integer not null primary key, NAME varchar(20), CODE char(5))",
               "insert into T values (1, 'one', 'a')", "insert into T values (2, 'two', 'b')",
               "insert into T values (3, 'three', 'c')"}) {
    temp_.Configure(database_);
    database_.Connect();
  }
  TempDatabase temp_;
  Database database_{"FromDatabase"};
  Transaction transaction_{database_, "FromTransaction"};
};

std::vector<std::int64_t> Ids(Query& query) {
  std::vector<std::int64_t> ids;
  for (query.Open(); !query.Eof(); query.Next()) ids.push_back(query.FieldByName("ID").AsInteger());
  query.Close();
  return ids;
}

TEST_F(QueryTest, ReadsEveryRowOnceInBothModes) {
  for (const bool forwardOnly : {true, false}) {
    SCOPED_TRACE(forwardOnly ? "forward-only" : "buffered");
    Query query(database_, transaction_, "qry", forwardOnly);
    query.SetSQL("select ID from T order by ID");
    EXPECT_EQ(Ids(query), (std::vector<std::int64_t>{1, 2, 3}));

    query.SetSQL("select ID from T where ID > 100");
    query.Open();
    EXPECT_TRUE(query.Eof());
    query.Next();  // harmless at the end
    EXPECT_TRUE(query.Eof());
    query.Close();

    // Open fetches the first row; Next exactly one more.
    query.SetSQL("select ID from T order by ID");
    query.Open();
    EXPECT_EQ(query.Field(0), Value::Integer(1));
    query.Next();
    EXPECT_EQ(query.Field(0), Value::Integer(2));
    query.Next();
    query.Next();
    EXPECT_TRUE(query.Eof());
    query.Close();
    EXPECT_FALSE(transaction_.InTransaction());
  }
}

TEST_F(QueryTest, NamedParametersIgnoreCaseAndQuotedText) {
  Query query(database_, transaction_, "qryMasterTables");
  query.SetSQL("select ID, ':notAParam' as LITERAL from T /* :nor :this */ where NAME = :Name or ID = :id or ID = :ID");
  query.SetParam("NAME", Value::Text("two"));
  query.SetParam("Id", Value::Integer(3));
  EXPECT_EQ(Ids(query), (std::vector<std::int64_t>{2, 3}));
  query.Open();
  EXPECT_EQ(query.FieldByName("literal"), Value::Text(":notAParam"));
  query.Close();

  // A new value for the same name replaces the old one; the statement stays prepared.
  query.SetParam("name", Value::Text("one"));
  query.SetParam("ID", Value());
  EXPECT_EQ(Ids(query), (std::vector<std::int64_t>{1}));
}

TEST_F(QueryTest, PsqlVariablesAreNotParameters) {
  Query statement(database_, transaction_, "qry");
  statement.SetSQL(
      "EXECUTE BLOCK AS DECLARE I INTEGER = 10; BEGIN WHILE (:I < 13) DO BEGIN INSERT INTO T (ID) VALUES (:I); "
      "I = I + 1; END END");
  statement.ExecSQL();
  statement.SetSQL(
      "create trigger T_BI for T before insert as declare variable N integer; begin N = new.ID; "
      "new.NAME = coalesce(new.NAME, 'id ' || :N); end");
  statement.ExecSQL();
  statement.SetSQL("insert into T (ID) values (:N)");
  statement.SetParam("N", Value::Integer(20));
  statement.ExecSQL();
  EXPECT_EQ(temp_.Count("T"), 7);
  EXPECT_EQ(temp_.Rows("select NAME from T where ID = 20")[0][0], Value::Text("id 20"));
  // Nor is the colon of an array's bounds.
  statement.SetSQL("create table ARR (A integer[1:3], B char(2)[0:1, -2:2])");
  EXPECT_NO_THROW(statement.ExecSQL());
}

TEST_F(QueryTest, TextParameterGoesWithExactlyItsLength) {
  Query statement(database_, transaction_, "qry");
  statement.SetSQL("insert into T (ID, NAME) values (:ID, :NAME)");
  statement.SetParam("ID", Value::Integer(10));
  statement.SetParam("NAME", Value::Text("ab  "));
  statement.ExecSQL();
  statement.SetParam("ID", Value::Integer(11));
  statement.SetParam("NAME", Value::Text(""));
  statement.ExecSQL();
  const auto rows = temp_.Rows("select NAME from T where ID >= 10 order by ID");
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[0][0], Value::Text("ab  "));
  EXPECT_EQ(rows[1][0], Value::Text(""));
}

TEST_F(QueryTest, ColumnNamesAreUpperCaseInColumnOrder) {
  Query query(database_, transaction_, "qryMasterTables");
  query.SetSQL("select NAME, id as detail, CODE master from T order by ID");
  query.Open();
  EXPECT_EQ(query.FieldNames(), (std::vector<std::string>{"NAME", "DETAIL", "MASTER"}));
  EXPECT_EQ(query.FieldIndex("Master"), 2);
  EXPECT_EQ(query.FieldIndex("ID"), -1);
  EXPECT_EQ(query.FieldByName("detail"), Value::Integer(1));
  EXPECT_EQ(query.FieldByName("MASTER"), Value::Text("a    "));  // CHAR keeps its trailing blanks
  const Error missing = Thrown([&] { query.FieldByName("NOPE"); });
  EXPECT_STREQ(missing.what(), "qryMasterTables: Field 'NOPE' not found");

  // Setting the text closes the query and drops its statement.
  query.SetSQL("select ID from T");
  EXPECT_FALSE(query.Active());
  query.Open();
  EXPECT_EQ(query.FieldNames(), (std::vector<std::string>{"ID"}));
}

TEST_F(QueryTest, ReadsAGeneratorValue) {
  temp_.Execute({"create generator G_TEST", "set generator G_TEST to 41"});
  Query query(database_, transaction_, "qryGetGenoratorValue");
  query.SetSQL("SELECT GEN_ID(G_TEST, 1) FROM RDB$DATABASE");
  query.Open();
  EXPECT_EQ(query.Field(0).ToDouble(), 42.0);
  query.Close();
}

}  // namespace

namespace {

// Overwrites the page type of every page of the file that holds the marker, so those pages no longer read
// as BLOB pages. The database must not be attached.
int DamagePagesHolding(const std::string& path, const std::string& marker, int pageSize = 4096) {
  std::FILE* file = std::fopen(path.c_str(), "r+b");
  if (file == nullptr) return 0;
  std::vector<char> page(static_cast<std::size_t>(pageSize));
  int damaged = 0;
  for (long number = 0; std::fread(page.data(), 1, page.size(), file) == page.size(); ++number) {
    if (std::string_view(page.data(), page.size()).find(marker) == std::string_view::npos) continue;
    std::fseek(file, number * pageSize, SEEK_SET);
    std::fputc(5, file);  // a data page's type
    std::fseek(file, (number + 1) * pageSize, SEEK_SET);
    ++damaged;
  }
  std::fclose(file);
  return damaged;
}

TEST(BlobReadTest, ADamagedBlobFailsWhenItsValueIsReadNotWhenTheRowIsFetched) {
  TempDatabase temp({"create table B (ID integer, DATA blob sub_type 0)"});
  std::string big;
  while (big.size() < 100000) big += "DAMAGED-BLOB-MARKER ";
  {
    Database database("FromDatabase");
    temp.Configure(database);
    database.Connect();
    Transaction transaction(database, "t");
    Query insert(database, transaction, "q");
    insert.SetSQL("insert into B values (:ID, :DATA)");
    insert.SetParam("ID", Value::Integer(1));
    insert.SetParam("DATA", Value::Blob(big, false));
    insert.ExecSQL();
    insert.SetParam("ID", Value::Integer(2));
    insert.SetParam("DATA", Value::Blob("intact", false));
    insert.ExecSQL();
  }
  ASSERT_GT(DamagePagesHolding(temp.path(), "DAMAGED-BLOB-MARKER"), 0);

  Database database("FromDatabase");
  temp.Configure(database);
  database.Connect();
  Transaction transaction(database, "FromTransaction");
  Query query(database, transaction, "qrySelectFromData");
  query.SetSQL("select ID, DATA from B order by ID");
  query.Open();
  EXPECT_EQ(query.Field(0), Value::Integer(1));
  const Error error = Thrown([&] { query.Field(1); });
  EXPECT_EQ(error.kind(), db::ErrorKind::Damaged) << error.what();
  EXPECT_NE(std::string(error.what()).find("wrong page type"), std::string::npos) << error.what();
  database.Abandon();
}

}  // namespace
