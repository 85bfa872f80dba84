// The row sink: a row held for a group keeps its converted values and what names it, so that a group the
// destination refuses goes again row by row without the source.

#include "salvage/row_sink.h"
#include "tests/salvage/recording_reporter.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testsupport::RecordingReporter;
using testsupport::TempDatabase;

// Groups grow 1, 2, 4, 8, 16 rows: rows 32 to 40 are still held when the scan ends, and row 35 is refused.
// The source query is closed before they are sent: the refused group goes again from the values held.
TEST(RowSink, ARefusedGroupGoesAgainFromTheValuesItWasHeldWithAfterTheSourceHasMovedOn) {
  TempDatabase source({"create table S (ID integer, V varchar(10))",
                       "execute block as declare i integer = 1; begin while (i <= 40) do begin "
                       "insert into S values (:i, 'v' || :i); i = i + 1; end end"},
                      "source.fdb");
  TempDatabase destination({"create table T (ID integer not null primary key, V varchar(10) check (V <> 'v35'))"},
                           "destination.fdb");
  RecordingReporter reporter;
  {
    db::Database from("FromDatabase"), to("ToDatabase");
    source.Configure(from);
    destination.Configure(to);
    from.Connect();
    to.Connect();
    db::Transaction fromTransaction(from, "FromTransaction"), dbtMain(to, "dbtMain");
    db::Query select(from, fromTransaction, "qrySelectFromData");
    db::Table table(to, dbtMain, "tblToTable");
    table.SetTableName("T");
    table.Open();
    salvage::RowSink sink(to, dbtMain, table, reporter, /*groups=*/true, [](const std::exception&) {});
    sink.StartTable("T");
    ASSERT_TRUE(sink.HasPrimaryKey());
    select.SetSQL("select ID, V from S order by ID");
    select.Open();
    salvage::QueryRow row(select, /*withKey=*/false);
    sink.MapColumns(row.ColumnNames());
    sink.StartGroups();
    for (; !select.Eof(); select.Next()) sink.Copy(row);
    select.Close();
    sink.EndGroups();
    sink.FinishTable();
    dbtMain.Commit();
  }
  EXPECT_EQ(destination.Count("T"), 39);
  EXPECT_EQ(destination.Rows("select count(*) from T where V = 'v' || ID").at(0).at(0), db::Value::Integer(39));
  ASSERT_EQ(reporter.log.size(), 1U);
  EXPECT_NE(reporter.log[0].find("CHECK"), std::string::npos) << reporter.log[0];
  EXPECT_NE(reporter.log[0].find("\r\nRow ID=35 of table T"), std::string::npos) << reporter.log[0];
  ASSERT_EQ(reporter.losses.size(), 1U);
  EXPECT_EQ(reporter.losses[0].key, "ID=35");
  ASSERT_EQ(reporter.figures.size(), 1U);
  EXPECT_EQ(reporter.figures[0].read, 40);
  EXPECT_EQ(reporter.figures[0].copied, 39);
  EXPECT_EQ(reporter.figures[0].refused, 1);
}

}  // namespace
