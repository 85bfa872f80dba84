// Rows sent in groups: a group goes in whole, a refused group goes again row by row in order, and a whole run
// delivers, logs and counts exactly what it does with every row sent alone.

#include "db/query.h"
#include "db/table.h"
#include "salvage/engine.h"
#include "salvage/row_batch.h"
#include "tests/salvage/recording_reporter.h"
#include "tests/salvage/run_engine.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using db::Value;
using testsupport::RecordingReporter;
using testsupport::TempDatabase;

// The copy's own loop over a source, as the row sink runs it: each row held while the batch wants rows,
// otherwise posted alone; the rows of a refused group are posted alone again from the values they were held
// with, the source having moved on. Returns the IDs that went alone, in order.
struct LoopOutcome {
  std::vector<std::int64_t> alone;
  std::vector<std::int64_t> refused;
  std::size_t inGroups = 0;
};

LoopOutcome CopyWithBatches(const TempDatabase& source, const TempDatabase& destination) {
  testsupport::Connection from(source, testsupport::kSourceSide), to(destination);
  db::Query select(from.database, from.transaction, "qrySelectFromData");
  db::Table& table = to.OpenTable("T");
  select.SetSQL("select ID, V from S order by ID");
  select.Open();
  salvage::RowBatch batch(table);
  batch.Start(/*off=*/false);
  LoopOutcome outcome;
  auto setFields = [&] {
    table.Insert();
    table.SetFieldValue(0, select.Field(0));
    table.SetFieldValue(1, select.Field(1));
  };
  // The pending row goes in alone; id names it.
  auto post = [&](std::int64_t id) {
    outcome.alone.push_back(id);
    try {
      table.Post();
      return true;
    } catch (const db::Error&) {
      table.Cancel();
      outcome.refused.push_back(id);
      return false;
    }
  };
  auto send = [&] {
    outcome.inGroups += batch.Send([&](const salvage::HeldRow& row) {
      // The row is pending again with the values it was held with.
      EXPECT_EQ(std::to_string(table.PendingValue(0).AsInteger()), row.key);
      post(std::stoll(row.key));
    });
  };
  for (; !select.Eof(); select.Next()) {
    const std::int64_t id = select.Field(0).AsInteger();
    bool held = false;
    if (batch.Wanted()) {
      setFields();
      held = batch.Hold({std::to_string(id), {}});
      if (!held) table.Cancel();
    }
    if (!held) {
      send();
      setFields();
      if (post(id)) batch.WentInAlone();
    } else if (batch.Full()) {
      send();
    }
  }
  send();
  to.transaction.Commit();
  return outcome;
}

TEST(RowBatchTest, AGroupGoesInWholeAndARefusedGroupGoesAgainRowByRowInOrder) {
  TempDatabase source({"create table S (ID integer, V integer)",
                       "execute block as declare i integer = 1; begin while (i <= 200) do begin "
                       "insert into S values (:i, :i); i = i + 1; end end"},
                      "source.fdb");
  TempDatabase destination({"create table T (ID integer not null primary key, V integer check (V <> 77 and V <> 150))"},
                           "destination.fdb");
  const LoopOutcome outcome = CopyWithBatches(source, destination);

  EXPECT_EQ(outcome.refused, (std::vector<std::int64_t>{77, 150}));
  EXPECT_EQ(destination.Count("T"), 198);
  EXPECT_EQ(outcome.inGroups + outcome.alone.size() - outcome.refused.size(), 198U);
  // The refused rows' groups went again one by one, each in its turn: the rows posted alone rise.
  for (std::size_t i = 1; i < outcome.alone.size(); ++i) EXPECT_LT(outcome.alone[i - 1], outcome.alone[i]);
  EXPECT_NE(std::find(outcome.alone.begin(), outcome.alone.end(), 76), outcome.alone.end());
  // Most rows went in groups: the first row alone, the groups of the refused rows, the odd row left over.
  EXPECT_GE(outcome.inGroups, 120U);
  EXPECT_LE(outcome.alone.size(), 80U);
}

// One whole run, its lines: the log, the losses, the figures, then every destination row in order.
std::vector<std::string> RunOutcome(const TempDatabase& source, const std::vector<std::string>& destinationDdl,
                                    bool batches) {
  TempDatabase destination(destinationDdl, batches ? "batches.fdb" : "alone.fdb");
  RecordingReporter reporter;
  salvage::EngineOptions options;
  options.batches = batches;
  testsupport::RunEngine(source, destination, reporter, options);
  std::vector<std::string> lines;
  for (const auto& line : reporter.log) lines.push_back("log " + line);
  for (const auto& l : reporter.losses)
    lines.push_back("loss " + std::to_string(static_cast<int>(l.kind)) + " " + l.table + " [" + l.key + "] " +
                    l.column + ": " + l.message + " (" + std::to_string(l.code) + ")");
  for (const auto& f : reporter.figures)
    lines.push_back("figures " + f.table + " " + std::to_string(f.read) + " " + std::to_string(f.copied) + " " +
                    std::to_string(f.refused) + " " + std::to_string(f.values));
  lines.push_back("errors " + std::to_string(reporter.log.size() + reporter.countedErrors));
  for (const char* select : {"select * from MASTERS order by ID", "select * from ITEMS order by ID",
                             "select * from TREE order by ID"})
    for (const auto& row : destination.Rows(select)) {
      std::string line = select;
      for (const Value& v : row) line += "|" + testsupport::Describe(v);
      lines.push_back(line);
    }
  return lines;
}

// Every way a row or a value can fail, between rows that go in, across several hard commits: a duplicate
// key, a CHECK, a NOT NULL column without a value, a number out of range (the value is lost, the row kept), a
// master that is missing (often enough for the look-up before the insert to start), rows that wait for
// their master in the same table, and BLOBs, a few large enough to send their group early.
TEST(RowBatchTest, ARunDeliversAndLogsWhatItDoesWithEveryRowSentAlone) {
  const std::string items = "create table ITEMS (ID integer, MASTER_ID integer, QTY integer, NOTE varchar(40), "
                            "MEMO blob sub_type 1, BIN blob sub_type 0, W double precision)";
  TempDatabase source(
      {"create table MASTERS (ID integer not null primary key, NAME varchar(20))", items,
       "create table TREE (ID integer, PARENT_ID integer)",
       "execute block as declare i integer = 1; begin while (i <= 50) do begin "
       "insert into MASTERS values (:i, 'master ' || :i); i = i + 1; end end",
       "execute block as declare i integer = 1; begin while (i <= 1600) do begin "
       "insert into ITEMS values (case when mod(:i, 97) = 0 then :i - 1 else :i end, "
       "case when :i between 600 and 780 then 999 else mod(:i, 50) + 1 end, "
       "case when mod(:i, 71) = 0 then null when mod(:i, 50) = 0 then 900 + :i else mod(:i, 800) end, "
       "case when mod(:i, 33) = 0 then 'a note much longer than ten' else 'note ' || :i end, "
       "case when mod(:i, 5) = 0 then null else 'memo of ' || :i end, "
       "case when mod(:i, 7) = 0 then 'bin' || :i else null end, "
       "case when mod(:i, 33) = 0 then 40000 else :i / 4.0 end); i = i + 1; end end",
       // Children before their parents: each waits for the row it references.
       "execute block as declare i integer = 300; begin while (i >= 1) do begin "
       "insert into TREE values (:i, case when :i = 1 then null else :i / 2 end); i = i - 1; end end"},
      "source.fdb");
  {
    // Large BLOBs on a few rows: a group's BLOB bytes reach their limit before its row count does.
    testsupport::Connection from(source, testsupport::kSourceSide);
    db::Query update(from.database, from.transaction, "q");
    update.SetSQL("update ITEMS set BIN = :BIN where ID in (3, 4, 5, 1201)");
    update.SetParam("BIN", Value::Blob(std::string(700000, 'x'), false));
    update.ExecSQL();
  }
  const std::vector<std::string> destinationDdl = {
      "create table MASTERS (ID integer not null primary key, NAME varchar(20))",
      "create table ITEMS (ID integer not null primary key, MASTER_ID integer references MASTERS (ID), "
      "QTY integer not null check (QTY < 900), NOTE varchar(10), MEMO blob sub_type 1, BIN blob sub_type 0, "
      "W numeric(4,1))",
      "create table TREE (ID integer not null primary key, PARENT_ID integer references TREE (ID))"};

  const std::vector<std::string> alone = RunOutcome(source, destinationDdl, false);
  const std::vector<std::string> batches = RunOutcome(source, destinationDdl, true);

  auto count = [&](const std::string& start) {
    return std::count_if(alone.begin(), alone.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
  };
  auto contains = [&](const std::string& text) {
    return std::any_of(alone.begin(), alone.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  // The fixture does what it is meant to: every kind of failure happens, and most rows go in.
  EXPECT_TRUE(contains("violation of PRIMARY or UNIQUE KEY"));
  EXPECT_TRUE(contains("violation of FOREIGN KEY"));
  EXPECT_TRUE(contains("CHECK"));
  EXPECT_TRUE(contains("must have a value"));
  EXPECT_TRUE(contains("is not a valid value for field 'W'"));
  EXPECT_GT(count("select * from ITEMS"), 1300);
  EXPECT_EQ(count("select * from TREE"), 300);
  ASSERT_EQ(batches.size(), alone.size());
  for (std::size_t i = 0; i < alone.size(); ++i) ASSERT_EQ(batches[i], alone[i]) << "line " << i;
}

}  // namespace
