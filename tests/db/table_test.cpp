// The destination table: its fields, Post's checks and INSERT, and a whole table copied through Query and Table.

#include "db/client.h"
#include "db/error.h"
#include "db/query.h"
#include "db/table.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

namespace {

using db::Database;
using db::Error;
using db::ErrorKind;
using db::Query;
using db::Table;
using db::Transaction;
using db::Value;
using testsupport::TempDatabase;
using testsupport::Thrown;

std::vector<std::string> FieldNames(const Table& table) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < table.FieldCount(); ++i) names.push_back(table.FieldName(i));
  return names;
}

TEST(TableTest, NotNullIsCheckedBeforeAnythingIsSent) {
  // The trigger would fill A and counts every INSERT that reaches the server; Post must refuse first.
  TempDatabase temp({"create domain DNN varchar(5) not null", "create generator G_TRIES",
                     "create table N (A integer not null, B DNN, C integer)",
                     "create trigger N_BI for N before insert as begin "
                     "  if (gen_id(G_TRIES, 1) > 0) then new.A = coalesce(new.A, 99); end"});
  testsupport::Connection to(temp);
  Table& table = to.OpenTable("N");
  table.Insert();
  table.SetFieldValue(1, Value::Text("x"));
  Error error = Thrown([&] { table.Post(); });
  EXPECT_STREQ(error.what(), "Field 'A' must have a value");
  EXPECT_EQ(error.kind(), ErrorKind::Constraint);
  EXPECT_TRUE(table.Editing());  // the row stays pending

  table.SetFieldValue(0, Value::Integer(1));
  table.ClearField(1);
  error = Thrown([&] { table.Post(); });
  EXPECT_STREQ(error.what(), "Field 'B' must have a value");  // NOT NULL from the domain

  // An empty text stays an empty text, in a NOT NULL column as in any other.
  table.SetFieldValue(1, Value::Text(""));
  table.Post();
  EXPECT_FALSE(table.Editing());
  table.Close();
  EXPECT_EQ(temp.Rows("select gen_id(G_TRIES, 0) from RDB$DATABASE")[0][0].ToDouble(), 1.0);
  const auto rows = temp.Rows("select A, B, C from N");
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0], (testsupport::Row{Value::Integer(1), Value::Text(""), Value()}));
}

// A computed column's field takes any value and is never written; an ARRAY column's field takes only an array
// of its element type and bounds (the copy of whole arrays is tried on database pairs).
TEST(TableTest, ComputedColumnsTakeValuesAndArrayColumnsOnlyArraysOfTheirShape) {
  TempDatabase temp({"create table C (A integer, ARR integer[3], S varchar(5), TWICE computed by (A * 2))"});
  testsupport::Connection to(temp);
  Table& table = to.OpenTable("C");
  EXPECT_EQ(FieldNames(table), (std::vector<std::string>{"A", "ARR", "S", "TWICE"}));
  table.Insert();
  table.SetFieldValue(0, Value::Integer(21));
  db::ArrayData otherBounds;
  otherBounds.dtype = blr_long;
  otherBounds.length = 4;
  otherBounds.bounds = {{0, 2}};
  otherBounds.bytes = std::string(12, '\0');
  for (const Value& wrong : {Value::Integer(1), Value::Text("1"), Value::Array(otherBounds)}) {
    const db::Error error = testsupport::Thrown([&] { table.SetFieldValue(1, wrong); });
    EXPECT_STREQ(error.what(), "Invalid value for field 'ARR'");
  }
  table.SetFieldValue(2, Value::Text("s"));
  EXPECT_NO_THROW(table.SetFieldValue(3, Value::Text("not a number, never written")));
  table.Post();
  table.Close();
  const auto rows = temp.Rows("select A, ARR, S, TWICE from C");
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0][0], Value::Integer(21));
  EXPECT_EQ(rows[0][1], Value());
  EXPECT_EQ(rows[0][2], Value::Text("s"));
  EXPECT_EQ(rows[0][3].ToDouble(), 42.0);
}

TEST(TableTest, FailedPostLeavesTheRowPendingAndTheTransactionAlone) {
  TempDatabase temp({"create table K (ID integer not null primary key, S varchar(3))"});
  testsupport::Connection to(temp);
  Table& table = to.OpenTable("K");
  auto post = [&](std::int64_t id) {
    table.Insert();
    table.SetFieldValue(0, Value::Integer(id));
    table.Post();
  };
  post(1);
  const Error duplicate = Thrown([&] { post(1); });
  EXPECT_EQ(duplicate.kind(), ErrorKind::Constraint);
  EXPECT_TRUE(table.Editing());
  table.Cancel();
  EXPECT_FALSE(table.Editing());
  post(2);
  EXPECT_TRUE(to.transaction.InTransaction());
  table.Close();  // the table started the transaction: this commits both good rows
  const auto rows = temp.Rows("select ID from K order by ID");
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[1][0], Value::Integer(2));
}

TEST(TableTest, NamesThatAreNotPlainIdentifiersAreRefused) {
  TempDatabase temp({"create table T (A integer)"});
  testsupport::Connection to(temp);
  Table& table = to.OpenTable();
  table.SetTableName("T (A) values (1); --");
  const Error error = Thrown([&] { table.Open(); });
  EXPECT_STREQ(error.what(), "'T (A) values (1); --' is not a plain identifier and cannot be used in a statement");
  EXPECT_FALSE(to.transaction.InTransaction());

  table.SetTableName("MISSING");
  const Error missing = Thrown([&] { table.Open(); });
  EXPECT_NE(std::string(missing.what()).find("Table unknown"), std::string::npos) << missing.what();
  EXPECT_FALSE(table.Active());
  EXPECT_FALSE(to.transaction.InTransaction());

  table.SetTableName("T");
  table.Open();
  EXPECT_THROW(table.SetTableName("OTHER"), Error);  // only while closed
}

// A dialect-1 database cannot quote: a quoted column name there (made by a dialect-3 statement) fails every
// Post of that table with the clear error and nothing is sent, but the table opens, so a run goes on past it.
TEST(TableTest, InDialect1AColumnNameThatIsNotAPlainIdentifierFailsEachPostNotTheOpen) {
  // Made in dialect 3, then turned into a dialect-1 database (as gfix -sql_dialect 1 does).
  TempDatabase temp({"create table Q (ID integer, \"name\" varchar(10))"}, "test.fdb", 3);
  {
    std::string dpb{static_cast<char>(isc_dpb_version1)};
    for (const auto& [item, text] : {std::pair{isc_dpb_user_name, testsupport::kUser},
                                     std::pair{isc_dpb_password, testsupport::kPassword}}) {
      dpb += static_cast<char>(item);
      dpb += static_cast<char>(std::string(text).size());
      dpb += text;
    }
    dpb += std::string{static_cast<char>(isc_dpb_set_db_sql_dialect), 4, 1, 0, 0, 0};
    ISC_STATUS_ARRAY status{};
    isc_db_handle handle = 0;
    db::Client().attach_database(status, static_cast<short>(temp.path().size()), temp.path().c_str(), &handle,
                                 static_cast<short>(dpb.size()), dpb.data());
    db::Check(status);
    db::Client().detach_database(status, &handle);
  }
  testsupport::Connection to(temp);
  ASSERT_EQ(to.database.SqlDialect(), 1);
  Table& table = to.OpenTable();
  table.SetTableName("Q");
  ASSERT_NO_THROW(table.Open());
  EXPECT_EQ(FieldNames(table), (std::vector<std::string>{"ID", "name"}));
  for (int row = 1; row <= 2; ++row) {
    table.Insert();
    table.SetFieldValue(0, Value::Integer(row));
    const Error error = Thrown([&] { table.Post(); });
    EXPECT_STREQ(error.what(), "'name' is not a plain identifier and cannot be used in a statement");
    EXPECT_TRUE(table.Editing());
    table.Cancel();
  }
  EXPECT_TRUE(to.transaction.InTransaction());
  table.Close();
  EXPECT_EQ(temp.Count("Q"), 0);
}

// A dialect-3 database is written in dialect 3 with every name quoted: lower case, blanks, reserved words and
// a quote inside a name all reach their own table and column.
TEST(TableTest, InDialect3EveryNameIsQuoted) {
  struct Case {
    const char* table;   // as the server reports it
    const char* create;  // its DDL
    const char* select;  // reads back ID and the named column
  };
  const Case cases[] = {
      {"lower_t", "create table \"lower_t\" (ID integer, \"Note\" varchar(10))", "select ID, \"Note\" from \"lower_t\""},
      {"Order Lines", "create table \"Order Lines\" (ID integer, \"Line Note\" varchar(10))",
       "select ID, \"Line Note\" from \"Order Lines\""},
      {"ORDER", "create table \"ORDER\" (ID integer, \"SELECT\" varchar(10))", "select ID, \"SELECT\" from \"ORDER\""},
      {"Say \"hi\"", "create table \"Say \"\"hi\"\"\" (ID integer, \"a\"\"b\" varchar(10))",
       "select ID, \"a\"\"b\" from \"Say \"\"hi\"\"\""},
  };
  std::vector<std::string> ddl;
  for (const Case& c : cases) ddl.push_back(c.create);
  TempDatabase temp(ddl, "test.fdb", 3);
  testsupport::Connection to(temp);
  ASSERT_EQ(to.database.SqlDialect(), 3);
  Table& table = to.OpenTable();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    table.Close();
    table.SetTableName(c.table);
    ASSERT_NO_THROW(table.Open());
    table.Insert();
    table.SetFieldValue(0, Value::Integer(1));
    table.SetFieldValue(1, Value::Text("noted"));
    ASSERT_NO_THROW(table.Post());
  }
  table.Close();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(temp.Rows(c.select), (std::vector<testsupport::Row>{{Value::Integer(1), Value::Text("noted")}}));
  }
}

// Every column type dialect 1 can declare, with values at their edges, copied the way the salvage copies:
// source columns read by name through a forward-only Query, written through Table, one INSERT per row.
// Row by row (Post), and all rows in one group (Stage, then PostStaged).
class EveryColumnType : public ::testing::TestWithParam<bool> {};

TEST_P(EveryColumnType, CopiesEveryDialectOneColumnTypeIdentically) {
  const bool inOneGroup = GetParam();
  const std::string ddl =
      "create table ALLTYPES (ID integer not null, SI smallint, I integer, F float, DP double precision, "
      "N42 numeric(4,2), N93 numeric(9,3), N96 numeric(9,6), N152 numeric(15,2), D92 decimal(9,2), "
      "D184 decimal(18,4), C10 char(10), V30 varchar(30), DT date, BB blob sub_type 0, BT blob sub_type 1, "
      "BS blob sub_type 1 segment size 10)";
  TempDatabase source({ddl,
                       "insert into ALLTYPES values (1, -32768, -2147483648, 1.5, -1.25e300, -327.68, 999999.999, "
                       "-2.147483, 1234567890123.45, -9999999.99, 12345678901234.5678, 'abc', 'trailing   ', "
                       "'17-NOV-1858 00:00:01', 'bin', 'memo', 'segmented')",
                       "insert into ALLTYPES values (2, 32767, 2147483647, -0.000123, 4.9e-300, 327.67, -0.001, "
                       "0.000001, -0.01, 0.01, -0.0001, '', '', '31-DEC-9999 23:59:59', '', '', '')",
                       "insert into ALLTYPES (ID) values (3)"},
                      "source.fdb");
  TempDatabase destination({ddl}, "destination.fdb");

  // BLOBs that need many segments, one with every byte value.
  std::string binary;
  for (int i = 0; i < 70000; ++i) binary += static_cast<char>(i % 256);
  const std::string memo(100000, 'm');
  {
    testsupport::Connection from(source, testsupport::kSourceSide);
    Query insert(from.database, from.transaction, "q");
    insert.SetSQL("insert into ALLTYPES (ID, BB, BT, BS, DT) values (4, :BB, :BT, :BS, :DT)");
    insert.SetParam("BB", Value::Blob(binary, false));
    insert.SetParam("BT", Value::Blob(memo, true));
    insert.SetParam("BS", Value::Blob(memo, true));
    insert.SetParam("DT", testsupport::DateValue(2024, 2, 29, 13, 14, 15));
    insert.ExecSQL();
  }

  testsupport::Connection from(source, testsupport::kSourceSide), to(destination);
  Query select(from.database, from.transaction, "qrySelectFromData");
  Table& table = to.OpenTable("ALLTYPES");
  select.SetSQL("Select * from ALLTYPES");
  select.Open();
  const std::vector<std::string> sourceColumns = select.FieldNames();
  for (; !select.Eof(); select.Next()) {
    table.Insert();
    for (std::size_t i = 0; i < table.FieldCount(); ++i) {
      table.SetFieldValue(i, select.FieldByName(table.FieldName(i)));
    }
    if (inOneGroup)
      ASSERT_TRUE(table.Stage());
    else
      table.Post();
  }
  if (inOneGroup) {
    ASSERT_EQ(table.StagedRows(), 4U);
    table.PostStaged(0, 4);
  }
  select.Close();
  to.transaction.CommitRetaining();
  table.Close();

  const std::string read = "select * from ALLTYPES order by ID";
  const auto expected = source.Rows(read);
  const auto copied = destination.Rows(read);
  ASSERT_EQ(copied.size(), 4U);
  ASSERT_EQ(copied.size(), expected.size());
  for (std::size_t r = 0; r < expected.size(); ++r) {
    for (std::size_t c = 0; c < expected[r].size(); ++c) {
      SCOPED_TRACE("row " + std::to_string(r + 1) + " column " + sourceColumns[c]);
      // Every value arrives as it was, an empty text or BLOB included.
      EXPECT_EQ(copied[r][c], expected[r][c]);
    }
  }
  // The fixtures themselves hold what the copy must keep.
  EXPECT_EQ(expected[1][11], Value::Text("          "));  // an empty CHAR(10) reads as blanks
  EXPECT_EQ(expected[1][12], Value::Text(""));
  EXPECT_EQ(expected[1][14], Value::Blob("", false));
  EXPECT_EQ(expected[2][12], Value());
  EXPECT_EQ(expected[3][14], Value::Blob(binary, false));
  EXPECT_EQ(expected[3][15], Value::Blob(memo, true));
}

INSTANTIATE_TEST_SUITE_P(TableTest, EveryColumnType, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("InOneGroup") : std::string("RowByRow");
                         });

// Staged rows go in with one statement, in order, every row or none; a row that would fail Post's own
// NULL check is not staged.
TEST(TableBatchTest, AGroupGoesInWholeOrNotAtAll) {
  TempDatabase temp({"create table G (ID integer not null primary key, QTY integer check (QTY < 100), "
                     "NOTE varchar(10) not null)"});
  testsupport::Connection to(temp);
  Table& table = to.OpenTable("G");
  EXPECT_EQ(table.MostRowsPerBatch(), 32U);
  auto stage = [&](int id, int qty) {
    table.Insert();
    table.SetFieldValue(0, Value::Integer(id));
    table.SetFieldValue(1, Value::Integer(qty));
    table.SetFieldValue(2, Value::Text("row " + std::to_string(id)));
    ASSERT_TRUE(table.Stage());
  };
  stage(1, 10);
  stage(2, 500);  // the CHECK refuses it
  stage(3, 30);
  table.Insert();
  table.SetFieldValue(0, Value::Integer(4));
  EXPECT_FALSE(table.Stage());  // NOTE has no value: Post must say so
  EXPECT_TRUE(table.Editing());
  EXPECT_STREQ(Thrown([&] { table.Post(); }).what(), "Field 'NOTE' must have a value");
  table.Cancel();
  ASSERT_EQ(table.StagedRows(), 3U);

  const Error refused = Thrown([&] { table.PostStaged(0, 3); });
  EXPECT_NE(std::string(refused.what()).find("CHECK"), std::string::npos) << refused.what();
  to.transaction.CommitRetaining();
  EXPECT_EQ(temp.Count("G"), 0);  // not even the row before the refused one

  // The rows stay staged until dropped: the others can still go in, by themselves or as a group.
  table.PostStaged(0, 1);
  table.PostStaged(2, 1);
  table.DropStaged();
  stage(5, 50);
  stage(6, 60);
  table.PostStaged(0, 2);
  to.transaction.Commit();
  const auto rows = temp.Rows("select ID, QTY, NOTE from G order by ID");
  ASSERT_EQ(rows.size(), 4U);
  EXPECT_EQ(rows[0][0], Value::Integer(1));
  EXPECT_EQ(rows[1][0], Value::Integer(3));
  EXPECT_EQ(rows[2][2], Value::Text("row 5"));
  EXPECT_EQ(rows[3][1], Value::Integer(60));
}

// How many rows one statement takes follows the table: the most where rows are narrow, fewer where they are
// wide (and the engine takes that many), none where a row alone is too wide or a column is an ARRAY; dialect 3
// names are quoted in the statement as in the single INSERT.
TEST(TableBatchTest, RowsPerStatementFollowTheTable) {
  std::string wide = "create table \"wide one\" (\"id\" integer not null";
  for (int i = 0; i < 12; ++i) wide += ", \"c" + std::to_string(i) + "\" varchar(100) character set UTF8";
  wide += ")";
  std::string widest = "create table WIDEST (ID integer";
  for (int i = 0; i < 7; ++i) widest += ", C" + std::to_string(i) + " varchar(2000) character set UTF8";
  widest += ")";
  TempDatabase temp({"create table \"order\" (\"Id\" integer not null primary key, \"select\" varchar(5))", wide,
                     widest, "create table ARR (ID integer, A integer [1:3])"},
                    "test.fdb", 3);
  testsupport::Connection to(temp);
  Table& table = to.OpenTable();
  auto open = [&](const std::string& name) {
    table.Close();
    table.SetTableName(name);
    table.Open();
  };
  open("order");
  EXPECT_EQ(table.MostRowsPerBatch(), 32U);
  for (int id = 1; id <= 32; ++id) {
    table.Insert();
    table.SetFieldValue(0, Value::Integer(id));
    table.SetFieldValue(1, Value::Text(id % 2 ? "ü" : ""));
    ASSERT_TRUE(table.Stage());
  }
  table.PostStaged(0, 32);

  open("wide one");
  const std::size_t most = table.MostRowsPerBatch();
  EXPECT_GE(most, 2U);
  EXPECT_LT(most, 32U);
  for (std::size_t id = 1; id <= most; ++id) {
    table.Insert();
    table.SetFieldValue(0, Value::Integer(static_cast<std::int64_t>(id)));
    for (std::size_t c = 1; c < table.FieldCount(); ++c) table.SetFieldValue(c, Value::Text(std::string(100, 'w')));
    ASSERT_TRUE(table.Stage());
  }
  table.PostStaged(0, most);

  for (const char* name : {"WIDEST", "ARR"}) {
    open(name);
    EXPECT_EQ(table.MostRowsPerBatch(), 0U) << name;
    table.Insert();
    table.SetFieldValue(0, Value::Integer(1));
    EXPECT_FALSE(table.Stage()) << name;
    table.Post();
  }
  table.Close();  // it started the transaction: it commits it
  EXPECT_EQ(temp.Count("\"order\""), 32);
  EXPECT_EQ(temp.Rows("select \"select\" from \"order\" where \"Id\" = 3")[0][0], Value::Text("ü"));
  EXPECT_EQ(temp.Count("\"wide one\""), static_cast<std::int64_t>(most));
  EXPECT_EQ(temp.Count("WIDEST"), 1);
  EXPECT_EQ(temp.Count("ARR"), 1);
}

}  // namespace

namespace {

// A BLOB's bytes arrive exactly, whatever they hold and however long, around the size where a BLOB stops going
// as a text parameter: bytes that are no valid UTF8 in a NONE text BLOB, every byte value in a binary BLOB,
// multi-byte characters in a UTF8 text BLOB.
TEST(TableTest, BlobBytesArriveExactly) {
  TempDatabase temp({"create table B (ID integer not null, T blob sub_type 1 character set UTF8, "
                     "N blob sub_type 1 character set NONE, BIN blob sub_type 0)"});
  testsupport::Connection to(temp);
  Table& table = to.OpenTable("B");
  std::string everyByte;
  for (int i = 0; i < 256; ++i) everyByte += static_cast<char>(i);
  auto times = [](const std::string& piece, std::size_t bytes) {
    std::string text;
    while (text.size() + piece.size() <= bytes) text += piece;
    return text;
  };
  struct Case {
    std::string utf8, bytes;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"ü€", "\xff\xfe not UTF8 \xc3" + everyByte},
      {times("€", 32767), times(everyByte, 32767)},
      {times("€", 32767) + "ü", times(everyByte, 32767) + "\x80"},
      {times("ü", 100000), times(everyByte, 100000)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    table.Insert();
    table.SetFieldValue(0, Value::Integer(static_cast<std::int64_t>(i)));
    table.SetFieldValue(1, Value::Blob(cases[i].utf8, true, 4));
    table.SetFieldValue(2, Value::Blob(cases[i].bytes, true, 0));
    table.SetFieldValue(3, Value::Blob(cases[i].bytes, false));
    table.Post();
  }
  table.Close();
  const auto rows = temp.Rows("select T, N, BIN from B order by ID");
  ASSERT_EQ(rows.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    ASSERT_EQ(rows[i][0].kind(), Value::Kind::Blob);
    EXPECT_EQ(rows[i][0].AsBlob().bytes, cases[i].utf8);
    EXPECT_EQ(rows[i][1].AsBlob().bytes, cases[i].bytes);
    EXPECT_EQ(rows[i][2].AsBlob().bytes, cases[i].bytes);
  }
}

}  // namespace
