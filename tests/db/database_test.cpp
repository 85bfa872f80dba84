// Connections, transactions, the table listing, error texts and the client library loader.

#include "db/client.h"
#include "db/error.h"
#include "db/query.h"
#include "db/sql_name.h"
#include "db/table.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string_view>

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

// Tests connection, transaction and dataset lifecycles against a temporary database, together with
// error texts and kinds, the client library loader, the table listing and the identifier and
// dialect rules. The fixture creates table T with an integer primary key and a VARCHAR(20) S
// column, and opens one connection. Tests build their Transaction, Table and Query objects on that
// connection's Database. The tests pin down these rules: opening a dataset on an inactive
// transaction starts it, and closing that starter commits. A hard Commit closes bound datasets
// while CommitRetaining keeps them open, and ExecSQL outside a transaction commits its own work.
class DatabaseTest : public ::testing::Test {
 protected:
  DatabaseTest() : temp_({"create table T (ID integer not null primary key, S varchar(20))"}) {}
  TempDatabase temp_;
  // Declared after temp_ because members are initialized in declaration order, so the database
  // file exists before the connection is built from it.
  testsupport::Connection to_{temp_};
  // A reference into to_, valid for the fixture's lifetime.
  Database& database_ = to_.database;
};

// The message names the file exactly as passed, and the kind is LibraryMissing so callers can tell
// it apart from server errors.
TEST(LibraryTest, MissingLibraryNamesTheFileItLookedFor) {
  const Error error = Thrown([] { db::LoadClient("libdoesnotexist.so"); });
  EXPECT_EQ(error.kind(), ErrorKind::LibraryMissing);
  EXPECT_STREQ(error.what(),
               "InterBase library libdoesnotexist.so not found in the path. Please install InterBase to use this "
               "functionality");
}

// Disconnect commits the open transaction instead of rolling it back, so the posted row survives,
// and it closes every dataset bound to the connection.
TEST_F(DatabaseTest, DisconnectCommitsOpenWorkAndClosesEverything) {
  Transaction transaction(database_, "dbtMain");
  Table table(database_, transaction, "tblToTable");
  Query query(database_, transaction, "qryGetGenerators");
  table.SetTableName("T");
  table.Open();
  table.Insert();
  table.SetFieldValue(0, Value::Integer(1));
  table.Post();
  query.SetSQL("select ID from T");
  query.Open();

  database_.Disconnect();

  EXPECT_FALSE(database_.Connected());
  EXPECT_FALSE(transaction.InTransaction());
  EXPECT_FALSE(table.Active());
  EXPECT_FALSE(query.Active());
  // Count sees only committed rows, as the zero before Close in the starter test shows, so 1 here
  // proves the commit.
  EXPECT_EQ(temp_.Count("T"), 1);

  database_.Disconnect();  // a no-op when not connected
  EXPECT_FALSE(database_.Connected());

  // Everything works again after a reconnect: prepared statements were dropped with the attachment.
  database_.Connect();
  query.Open();
  EXPECT_EQ(query.Field(0), Value::Integer(1));
  query.Close();
  table.Open();
  table.Insert();
  table.SetFieldValue(0, Value::Integer(2));
  table.Post();
  table.Close();
  EXPECT_EQ(temp_.Count("T"), 2);
}

// Abandon drops the connection without the commit that Disconnect performs, so the insert made in
// the explicitly started transaction is lost.
TEST_F(DatabaseTest, AbandonDoesNotCommit) {
  Transaction transaction(database_, "dbtMain");
  Query insert(database_, transaction, "qry");
  transaction.StartTransaction();
  insert.SetSQL("insert into T (ID) values (7)");
  insert.ExecSQL();
  database_.Abandon();
  EXPECT_FALSE(database_.Connected());
  EXPECT_FALSE(transaction.InTransaction());
  EXPECT_EQ(temp_.Count("T"), 0);
}

TEST_F(DatabaseTest, OperationsNeedAnOpenDatabase) {
  Transaction transaction(database_, "dbtMain");
  Query query(database_, transaction, "qry");
  query.SetSQL("select * from T");
  database_.Disconnect();
  // Each operation is tried in turn and must fail with the same Layer error and text.
  for (auto operation : std::initializer_list<std::function<void()>>{
           [&] { query.Open(); }, [&] { query.ExecSQL(); }, [&] { transaction.StartTransaction(); },
           [&] { database_.TableNames(); }}) {
    const Error error = Thrown(operation);
    EXPECT_STREQ(error.what(), "Cannot perform operation -- DB is not open");
    EXPECT_EQ(error.kind(), ErrorKind::Layer);
  }
}

// A missing file's error keeps the server's multi-line text, joined by CR LF with no final period.
// For a file that is not a database only a nonzero code is required, because its text is not
// pinned here.
TEST_F(DatabaseTest, ConnectFailureCarriesTheServerText) {
  Database other("FromDatabase");
  other.SetDatabaseName(temp_.PathOf("missing.fdb"));
  other.SetCredentials(testsupport::kUser, testsupport::kPassword);
  const Error missing = Thrown([&] { other.Connect(); });
  EXPECT_FALSE(other.Connected());
  EXPECT_NE(std::string(missing.what()).find("\r\n"), std::string::npos) << missing.what();
  EXPECT_NE(std::string(missing.what()).back(), '.');

  // A file that is not a database.
  const std::string notADatabase = temp_.PathOf("notes.txt");
  // The temporary ofstream flushes and closes at the end of this statement, so the file exists
  // before Connect runs.
  std::ofstream(notADatabase) << "just some text, not a database\n";
  other.SetDatabaseName(notADatabase);
  const Error bad = Thrown([&] { other.Connect(); });
  EXPECT_FALSE(other.Connected());
  EXPECT_NE(bad.code(), 0);
}

// Server messages are the library's lines joined by CR LF with no SQLCODE line; the unknown-table
// case fixes both the exact text and the code.
TEST_F(DatabaseTest, ServerErrorTextIsTheLibraryLinesWithoutFinalPeriod) {
  Transaction transaction(database_, "FromTransaction");
  Query query(database_, transaction, "qrySelectFromData");
  query.SetSQL("Select * from NOSUCHTABLE");
  const Error unknown = Thrown([&] { query.Open(); });
  EXPECT_STREQ(unknown.what(),
               "Dynamic SQL Error\r\nSQL error code = -204\r\nTable unknown\r\nNOSUCHTABLE\r\nAt line 1, column 15");
  EXPECT_EQ(unknown.kind(), ErrorKind::Server);
  EXPECT_EQ(unknown.code(), isc_dsql_error);
  // The failed open ends the transaction it started.
  EXPECT_FALSE(transaction.InTransaction());

  // A message whose library text ends with a period loses exactly that one period.
  query.SetSQL("insert into T (ID, S) values (1, 'a')");
  // The first insert of key 1 succeeds, so the repeat hits the primary key, which is classed as
  // Constraint rather than Server.
  query.ExecSQL();
  const Error duplicate = Thrown([&] { query.ExecSQL(); });
  EXPECT_EQ(duplicate.kind(), ErrorKind::Constraint);
  const std::string text = duplicate.what();
  EXPECT_NE(text.find("violation of PRIMARY or UNIQUE KEY constraint"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("SQLCODE"), std::string::npos) << text;
  EXPECT_NE(text.back(), '.') << text;

  query.SetSQL("insert into T (ID, S) values (2, 'abcdefghijklmnopqrstuvwxyz')");
  // 26 characters do not fit VARCHAR(20), and that refusal is of kind Conversion.
  EXPECT_EQ(Thrown([&] { query.ExecSQL(); }).kind(), ErrorKind::Conversion);
}

// Table.Open on an inactive transaction starts it. The posted row stays uncommitted until the
// table that started the transaction closes.
TEST_F(DatabaseTest, OpeningStartsTheTransactionAndClosingTheStarterCommits) {
  Transaction transaction(database_, "dbtMain");
  Table table(database_, transaction, "tblToTable");
  table.SetTableName("T");
  table.Open();
  EXPECT_TRUE(transaction.InTransaction());
  table.Insert();
  table.SetFieldValue(0, Value::Integer(1));
  table.Post();
  EXPECT_EQ(temp_.Count("T"), 0);  // not committed yet
  table.Close();
  EXPECT_FALSE(transaction.InTransaction());
  EXPECT_EQ(temp_.Count("T"), 1);
}

// Only the dataset that started the transaction ends it, and only if no other dataset on it is
// still open. Here qryA closes while qryB is open, so nothing commits, and qryB's later close
// commits nothing because qryB never started the transaction.
TEST_F(DatabaseTest, ClosingTheStarterWhileAnotherIsOpenDoesNotCommit) {
  Transaction transaction(database_, "FromTransaction");
  Query starter(database_, transaction, "qryA");
  Query other(database_, transaction, "qryB");
  starter.SetSQL("select * from RDB$DATABASE");
  other.SetSQL("select * from RDB$DATABASE");
  starter.Open();
  other.Open();
  starter.Close();
  EXPECT_TRUE(transaction.InTransaction());
  other.Close();  // did not start it: the transaction stays
  EXPECT_TRUE(transaction.InTransaction());
  transaction.Commit();
  EXPECT_FALSE(transaction.InTransaction());

  // A query opened on an already active transaction did not start it and does not end it.
  transaction.StartTransaction();
  other.Open();
  other.Close();
  EXPECT_TRUE(transaction.InTransaction());
  transaction.Rollback();
}

// CommitRetaining writes the row but keeps the transaction and its datasets open, while Commit
// ends the transaction and closes every bound dataset.
TEST_F(DatabaseTest, CommitClosesBoundDatasetsAndCommitRetainingKeepsThem) {
  Transaction transaction(database_, "dbtMain");
  Table table(database_, transaction, "tblToTable");
  Query query(database_, transaction, "qryMasterTables");
  table.SetTableName("T");
  table.Open();
  query.SetSQL("select * from RDB$DATABASE");
  query.Open();
  table.Insert();
  table.SetFieldValue(0, Value::Integer(1));
  table.Post();

  transaction.CommitRetaining();
  EXPECT_TRUE(transaction.InTransaction());
  EXPECT_TRUE(table.Active());
  EXPECT_TRUE(query.Active());
  EXPECT_EQ(temp_.Count("T"), 1);

  transaction.Commit();
  EXPECT_FALSE(transaction.InTransaction());
  EXPECT_FALSE(table.Active());
  EXPECT_FALSE(query.Active());

  // The re-opening after a hard commit starts the transaction again; closing the table then commits.
  table.Open();
  EXPECT_TRUE(transaction.InTransaction());
  table.Insert();
  table.SetFieldValue(0, Value::Integer(2));
  table.Post();
  transaction.CommitRetaining();
  // After CommitRetaining the table is still the starter, so its Close commits and ends the
  // transaction, bringing the count to 2.
  table.Close();
  EXPECT_FALSE(transaction.InTransaction());
  EXPECT_EQ(temp_.Count("T"), 2);
}

// Commit, CommitRetaining and Rollback on a transaction that was never started all throw instead
// of doing nothing.
TEST_F(DatabaseTest, InactiveTransactionRefusesToEnd) {
  Transaction transaction(database_, "dbtMain");
  for (auto operation : std::initializer_list<std::function<void()>>{
           [&] { transaction.Commit(); }, [&] { transaction.CommitRetaining(); }, [&] { transaction.Rollback(); }}) {
    const Error error = Thrown(operation);
    EXPECT_STREQ(error.what(), "Transaction is not active");
  }
}

// ExecSQL with no active transaction runs in its own and commits it, leaving the transaction
// inactive afterwards.
TEST_F(DatabaseTest, ExecSqlOnAnInactiveTransactionCommitsItsWork) {
  Transaction transaction(database_, "dbtMain");
  Query statement(database_, transaction, "qryUpdateGenerator");
  statement.SetSQL("insert into T (ID) values (5)");
  statement.ExecSQL();
  EXPECT_FALSE(transaction.InTransaction());
  EXPECT_EQ(temp_.Count("T"), 1);

  // On an active transaction the work waits for that transaction's commit.
  transaction.StartTransaction();
  statement.SetSQL("insert into T (ID) values (6)");
  statement.ExecSQL();
  EXPECT_TRUE(transaction.InTransaction());
  EXPECT_EQ(temp_.Count("T"), 1);
  transaction.Commit();
  EXPECT_EQ(temp_.Count("T"), 2);
}

// Overwrites one byte, at offset within the page, of every page of a detached database file that holds the marker.
int DamagePagesHolding(const std::string& path, const std::string& marker, long offset, int byte) {
  // Pages are taken as 4096 bytes, so offset must lie below that. Pages that are changed are
  // counted, and 0 is returned when the file cannot be opened.
  constexpr long kPageSize = 4096;
  std::FILE* file = std::fopen(path.c_str(), "r+b");
  if (file == nullptr) return 0;
  std::vector<char> page(kPageSize);
  int damaged = 0;
  // The loop stops at the first short read, so a trailing partial page is never written.
  for (long number = 0; std::fread(page.data(), 1, page.size(), file) == page.size(); ++number) {
    if (std::string_view(page.data(), page.size()).find(marker) == std::string_view::npos) continue;
    // Absolute position of the damaged byte: page 2 with offset 26 is 2*4096+26 = 8218.
    std::fseek(file, number * kPageSize + offset, SEEK_SET);
    std::fputc(byte, file);
    // Seeking to the next page start restores the read position after the one-byte write, and C
    // streams need a seek between a write and the following read.
    std::fseek(file, (number + 1) * kPageSize, SEEK_SET);
    ++damaged;
  }
  std::fclose(file);
  return damaged;
}

// The kinds the engine acts on, from real damage: a page of the wrong type is "damaged" (the attachment still
// answers), a broken record makes the engine give up on the file ("bugcheck", and so does every later call).
TEST(DamagedFileTest, ErrorsCarryTheKindOfDamage) {
  // first is the kind from the first full read, again the kind from a second read on the same
  // connection.
  struct Case {
    const char* what;
    long offset;
    int byte;
    ErrorKind first;
    ErrorKind again;
  };
  for (const Case& c : {Case{"page type", 0, 8, ErrorKind::Damaged, ErrorKind::Damaged},
                        Case{"record length", 26, 0x7f, ErrorKind::Bugcheck, ErrorKind::Bugcheck}}) {
    SCOPED_TRACE(c.what);
    // The assert below requires the fifty marker rows to lie on exactly one page, so exactly one
    // page is damaged.
    TempDatabase temp({"create table R (ID integer, S varchar(100))"});
    std::vector<std::string> inserts;
    for (int i = 0; i < 50; ++i) inserts.push_back("insert into R values (" + std::to_string(i) + ", 'ROW-MARKER')");
    temp.Execute(inserts);
    ASSERT_EQ(DamagePagesHolding(temp.path(), "ROW-MARKER", c.offset, c.byte), 1);

    testsupport::Connection from(temp, testsupport::kSourceSide);
    Query query(from.database, from.transaction, "qrySelectFromData");
    query.SetSQL("Select * from R");
    // Reads to the end so the damaged record is reached; Close runs only when nothing throws.
    auto readAll = [&] {
      for (query.Open(); !query.Eof(); query.Next()) {
      }
      query.Close();
    };
    const Error first = Thrown(readAll);
    EXPECT_EQ(first.kind(), c.first) << first.what();
    const Error again = Thrown(readAll);
    EXPECT_EQ(again.kind(), c.again) << again.what();
    // The failed read ended the transaction that the query's Open had started.
    EXPECT_FALSE(from.transaction.InTransaction());
    // Abandon closes the attachment without the commit that Disconnect would perform.
    from.database.Abandon();
    EXPECT_FALSE(from.database.Connected());
  }
}

// Only user tables are listed, sorted by name: names containing $ are kept and views are left out.
// The listing runs on its own transaction, so the program's transaction is not started, and an
// active one stays active.
TEST(TableNamesTest, ListsUserTablesSortedOnAPrivateTransaction) {
  TempDatabase temp({"create table ZETA (A integer)", "create table ALPHA (A integer)", "create table M$1 (A integer)",
                     "create view V_ALPHA as select A from ALPHA"});
  testsupport::Connection from(temp, testsupport::kSourceSide);
  EXPECT_EQ(from.database.TableNames(), (std::vector<std::string>{"ALPHA", "M$1", "ZETA"}));
  EXPECT_FALSE(from.transaction.InTransaction());

  // An open transaction of the program is left as it is.
  from.transaction.StartTransaction();
  EXPECT_EQ(from.database.TableNames().size(), 3U);
  EXPECT_TRUE(from.transaction.InTransaction());
}

TEST(IdentifierTest, OnlyPlainUpperCaseNamesPass) {
  struct Case {
    const char* name;
    bool plain;
  };
  // Plain names here are an upper-case letter followed by upper-case letters, digits, _ or $.
  // Empty names, lower case, a leading underscore or digit, spaces, punctuation, quotes and
  // non-ASCII letters all fail.
  for (const Case& c : {Case{"CUSTOMER", true}, Case{"G_ORDER$2", true}, Case{"A", true}, Case{"", false},
                        Case{"customer", false}, Case{"_X", false}, Case{"1ABC", false}, Case{"MY TABLE", false},
                        Case{"T; DROP TABLE X", false}, Case{"NAME\"", false}, Case{"ÄRGER", false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(db::IsPlainIdentifier(c.name), c.plain);
    if (c.plain) {
      EXPECT_NO_THROW(db::RequirePlainIdentifier(c.name));
    } else {
      const Error error = Thrown([&] { db::RequirePlainIdentifier(c.name); });
      EXPECT_EQ(std::string(error.what()),
                "'" + std::string(c.name) + "' is not a plain identifier and cannot be used in a statement");
    }
  }
}

// Dialect 3 quotes each of these names and doubles embedded quotes, so a"b" becomes "a""b""".
// Dialect 1 writes only plain, non-reserved names bare: YEAR is refused while YEARS passes.
TEST(IdentifierTest, SqlNameQuotesInDialect3AndRefusesWhatDialect1CannotWrite) {
  const std::string notPlain = "' is not a plain identifier and cannot be used in a statement";
  const std::string reserved = "' is a reserved word and cannot be used in a statement of SQL dialect 1";
  struct Case {
    const char* name;
    const char* dialect3;
    const char* dialect1;  // nullptr: refused, with refusal after the name
    std::string refusal;
  };
  for (const Case& c : {Case{"CUSTOMER", "\"CUSTOMER\"", "CUSTOMER", ""}, Case{"lower_t", "\"lower_t\"", nullptr, notPlain},
                        Case{"Order Lines", "\"Order Lines\"", nullptr, notPlain},
                        Case{"ORDER", "\"ORDER\"", nullptr, reserved}, Case{"YEAR", "\"YEAR\"", nullptr, reserved},
                        Case{"year", "\"year\"", nullptr, notPlain}, Case{"YEARS", "\"YEARS\"", "YEARS", ""},
                        Case{"a\"b\"", "\"a\"\"b\"\"\"", nullptr, notPlain}, Case{"", "\"\"", nullptr, notPlain}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(db::SqlName(c.name, 3), c.dialect3);
    if (c.dialect1 != nullptr) {
      EXPECT_EQ(db::SqlName(c.name, 1), c.dialect1);
    } else {
      const Error error = Thrown([&] { db::SqlName(c.name, 1); });
      EXPECT_EQ(std::string(error.what()), "'" + std::string(c.name) + c.refusal);
    }
  }
}

// A statement on a dialect-1 database that names a reserved word is written in dialect 3; any other keeps the
// database's dialect.
TEST(IdentifierTest, NamingDialectTurnsToDialect3OnlyForAReservedWordInDialect1) {
  // ROW_ID and POSITIONS are not reserved while ROWS is, and a dialect-3 database stays at 3
  // whatever the names.
  EXPECT_EQ(db::NamingDialect(1, {"CUSTOMER", "NAME"}), 1);
  EXPECT_EQ(db::NamingDialect(1, {"CUSTOMER", "YEAR"}), 3);
  EXPECT_EQ(db::NamingDialect(1, std::vector<std::string>{"ROWS"}), 3);
  EXPECT_EQ(db::NamingDialect(1, std::vector<std::string>{"ROW_ID", "POSITIONS"}), 1);
  EXPECT_EQ(db::NamingDialect(3, {"YEAR"}), 3);
  EXPECT_EQ(db::NamingDialect(3, {"CUSTOMER"}), 3);
}

}  // namespace
