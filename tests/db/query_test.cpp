// Queries: named parameters, rows, column lookup, forward-only and buffered reading.

#include "db/error.h"
#include "db/query.h"
#include "tests/support/temp_database.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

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
               "insert into T values (3, 'three', 'c')"}) {}
  TempDatabase temp_;
  testsupport::Connection from_{temp_, testsupport::kSourceSide};
  Database& database_ = from_.database;
  Transaction& transaction_ = from_.transaction;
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
    testsupport::Connection from(temp, testsupport::kSourceSide);
    Query insert(from.database, from.transaction, "q");
    insert.SetSQL("insert into B values (:ID, :DATA)");
    insert.SetParam("ID", Value::Integer(1));
    insert.SetParam("DATA", Value::Blob(big, false));
    insert.ExecSQL();
    insert.SetParam("ID", Value::Integer(2));
    insert.SetParam("DATA", Value::Blob("intact", false));
    insert.ExecSQL();
  }
  ASSERT_GT(DamagePagesHolding(temp.path(), "DAMAGED-BLOB-MARKER"), 0);

  testsupport::Connection from(temp, testsupport::kSourceSide);
  Query query(from.database, from.transaction, "qrySelectFromData");
  query.SetSQL("select ID, DATA from B order by ID");
  query.Open();
  EXPECT_EQ(query.Field(0), Value::Integer(1));
  const Error error = Thrown([&] { query.Field(1); });
  EXPECT_EQ(error.kind(), db::ErrorKind::Damaged) << error.what();
  EXPECT_NE(std::string(error.what()).find("wrong page type"), std::string::npos) << error.what();
  from.database.Abandon();
}

// Read-ahead: the same rows, BLOB values, end and failures, in the same order, as reading each row on demand;
// and no row fetched past the limit until the caller wants it.
struct ReadOutcome {
  std::vector<std::string> lines;  // per row its values, or the error of a value; then the error that ended it
  bool operator==(const ReadOutcome&) const = default;
};

ReadOutcome ReadAll(const TempDatabase& temp, const std::string& sql, bool readAhead, std::uint64_t limit) {
  testsupport::Connection from(temp, testsupport::kSourceSide);
  Query query(from.database, from.transaction, "qrySelectFromData");
  query.SetSQL(sql);
  query.SetReadAhead(readAhead);
  query.AllowReadAheadTo(limit);
  ReadOutcome outcome;
  try {
    for (query.Open(); !query.Eof(); query.Next()) {
      // Read as the copy reads: it names its columns, the BLOB among them, once the query is open.
      query.ReadAheadBlobs({0, 1, 2});
      std::string line;
      for (std::size_t i = 0; i < query.FieldCount(); ++i) {
        try {
          const Value& v = query.Field(i);
          line += testsupport::Describe(v) + "|";
        } catch (const Error& e) {
          line += std::string("error ") + e.what() + "|";
        }
      }
      outcome.lines.push_back(line);
    }
  } catch (const Error& e) {
    outcome.lines.push_back(std::string("ended: ") + e.what());
  }
  from.database.Abandon();
  return outcome;
}

TEST(ReadAheadTest, DeliversWhatReadingOnDemandDeliversAndStopsAtItsLimit) {
  TempDatabase temp({
      "create generator FETCHED",
      // Rows 1..N, each counted in FETCHED as the engine produces it; row FAILAT fails instead.
      "create procedure NUMBERS (N integer, FAILAT integer) returns (I integer, LABEL varchar(20), B blob sub_type 1) "
      "as declare x integer; begin I = 1; while (I <= N) do begin "
      "if (I = FAILAT) then I = 1 / 0; x = gen_id(FETCHED, 1); LABEL = 'row ' || I; "
      "B = case when mod(I, 3) = 0 then null else 'blob of row ' || I end; suspend; I = I + 1; end end",
  });
  const struct {
    int n, failAt;
    std::uint64_t limit;
  } cases[] = {{0, 0, 3},  {1, 0, 3},  {2, 0, 3},  {3, 0, 3},  {4, 0, 3},     {1000, 0, 3},
               {10, 1, 3}, {10, 2, 3}, {10, 3, 3}, {10, 4, 3}, {1000, 700, 3}, {1000, 700, 501},
               // Around the run of rows a waiting caller takes at once, and limits beyond it.
               {127, 0, 501}, {128, 0, 501}, {129, 0, 501}, {130, 129, 501}, {100, 0, 40}, {100, 41, 40}, {300, 0, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE("rows " + std::to_string(c.n) + ", failing at " + std::to_string(c.failAt) + ", limit " +
                 std::to_string(c.limit));
    const std::string sql =
        "select I, LABEL, B from NUMBERS(" + std::to_string(c.n) + ", " + std::to_string(c.failAt) + ")";
    const ReadOutcome onDemand = ReadAll(temp, sql, false, c.limit);
    const std::size_t rows = static_cast<std::size_t>(c.failAt > 0 ? c.failAt - 1 : c.n);
    ASSERT_EQ(onDemand.lines.size(), rows + (c.failAt > 0 ? 1 : 0));
    if (rows > 1) {
      EXPECT_EQ(onDemand.lines[1], "Integer 2|Text 'row 2'|Memo of 13 bytes 'blob of row 2'|");
    }
    if (c.failAt > 0) {
      EXPECT_NE(onDemand.lines.back().find("ended: "), std::string::npos);
    }
    EXPECT_EQ(ReadAll(temp, sql, true, c.limit), onDemand);
  }

  // Limit 3: once the caller has moved to the second row, the thread fetches up to the third and waits.
  testsupport::Connection from(temp, testsupport::kSourceSide);
  Query query(from.database, from.transaction, "qry");
  auto fetched = [&] { return temp.Rows("select gen_id(FETCHED, 0) from RDB$DATABASE").at(0).at(0).AsInteger(); };
  const std::int64_t before = fetched();
  query.SetSQL("select I from NUMBERS(100, 0)");
  query.SetReadAhead(true);
  query.AllowReadAheadTo(3);
  query.Open();
  EXPECT_EQ(fetched(), before + 1);  // the first row, fetched by Open itself
  query.Next();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return query.ReadAheadWaiting(); })) << "fetched " << fetched() - before;
  EXPECT_EQ(fetched(), before + 3);
  EXPECT_EQ(query.Field(0), Value::Integer(2));
  query.AllowReadAheadTo(10);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return query.ReadAheadWaiting() && fetched() == before + 10; }))
      << "fetched " << fetched() - before;
  EXPECT_EQ(fetched(), before + 10);
  // Past the limit a row is still delivered, fetched when asked for.
  for (int row = 3; row <= 12; ++row) {
    query.Next();
    ASSERT_FALSE(query.Eof());
    EXPECT_EQ(query.Field(0), Value::Integer(row));
  }
  EXPECT_EQ(fetched(), before + 12);
  query.Close();
}

// The rows held ahead carry at most about 16 MiB of BLOBs: a table of large BLOBs is not read into memory
// 501 rows at a time.
TEST(ReadAheadTest, HoldsABoundedAmountOfBlobBytes) {
  TempDatabase temp({
      "create generator FETCHED",
      "create table T (ID integer, B blob sub_type 1)",
      "create procedure BIG returns (I integer, B blob sub_type 1) as declare x integer; begin "
      "for select ID, B from T order by ID into :I, :B do begin x = gen_id(FETCHED, 1); suspend; end end",
  });
  {
    testsupport::Connection from(temp, testsupport::kSourceSide);
    Query insert(from.database, from.transaction, "q");
    insert.SetSQL("insert into T values (:ID, :B)");
    for (int id = 1; id <= 40; ++id) {
      insert.SetParam("ID", Value::Integer(id));
      insert.SetParam("B", Value::Blob(std::string(1024000, 'x'), true));
      insert.ExecSQL();
    }
  }
  testsupport::Connection from(temp, testsupport::kSourceSide);
  Query query(from.database, from.transaction, "qry");
  auto fetched = [&] { return temp.Rows("select gen_id(FETCHED, 0) from RDB$DATABASE").at(0).at(0).AsInteger(); };
  query.SetSQL("select I, B from BIG");
  query.SetReadAhead(true);
  query.AllowReadAheadTo(501);
  query.Open();
  query.ReadAheadBlobs({0, 1});
  query.Next();
  // Row 1 (Open's) and row 2 (the caller's), then 17 of 1,024,000 bytes each, the last one past 16 MiB.
  constexpr std::int64_t kHeld = 2 + 17;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return query.ReadAheadWaiting(); })) << "fetched " << fetched();
  EXPECT_EQ(fetched(), kHeld);
  int rows = 1;
  for (; !query.Eof(); query.Next()) {
    ++rows;
    ASSERT_EQ(query.Field(0), Value::Integer(rows));
    ASSERT_EQ(query.Field(1).AsBlob().bytes, std::string(1024000, 'x'));
  }
  EXPECT_EQ(rows, 40);
  EXPECT_EQ(fetched(), 40);
}

// A BLOB that cannot be read fails when its value is asked for, with the same error, and the rows around it
// come as they come without read-ahead.
TEST(ReadAheadTest, ADamagedBlobFailsAsItDoesWithoutReadAhead) {
  TempDatabase temp({"create table B (ID integer, NAME varchar(10), DATA blob sub_type 0)"});
  std::string big;
  while (big.size() < 100000) big += "DAMAGED-BLOB-MARKER ";
  {
    testsupport::Connection from(temp, testsupport::kSourceSide);
    Query insert(from.database, from.transaction, "q");
    insert.SetSQL("insert into B values (:ID, 'n', :DATA)");
    for (int id = 1; id <= 20; ++id) {
      insert.SetParam("ID", Value::Integer(id));
      insert.SetParam("DATA", Value::Blob(id == 7 ? big : "intact " + std::to_string(id), false));
      insert.ExecSQL();
    }
  }
  ASSERT_GT(DamagePagesHolding(temp.path(), "DAMAGED-BLOB-MARKER"), 0);
  const std::string sql = "select ID, NAME, DATA from B order by ID";
  const ReadOutcome onDemand = ReadAll(temp, sql, false, 501);
  ASSERT_GE(onDemand.lines.size(), 7u);
  EXPECT_NE(onDemand.lines[6].find("error "), std::string::npos) << onDemand.lines[6];
  EXPECT_EQ(ReadAll(temp, sql, true, 501), onDemand);
}

}  // namespace
