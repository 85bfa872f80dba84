// The rows each table is expected to hold, estimated from the source file's pointer pages and data page
// headers before the copy, on small real databases, healthy and damaged.

#include "salvage/row_estimate.h"

#include "tests/salvage/run_engine.h"
#include "tests/support/damage.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using testsupport::TempDatabase;

std::string Fill(const std::string& table, int rows, const std::string& values) {
  return "execute block as declare i integer = 1; begin while (i <= " + std::to_string(rows) +
         ") do begin insert into " + table + " values (" + values + "); i = i + 1; end end";
}

// Tables of a few sizes, from none to several data pages, some with deleted and changed rows or BLOBs.
class RowEstimate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new TempDatabase(
        {"create table EMPTY_ONE (ID integer)", "create table FEW (ID integer, NAME varchar(20))",
         "create table MANY (ID integer not null primary key, NAME varchar(60))",
         "create table THINNED (ID integer, NAME varchar(60))", "create table CHANGED (ID integer, NAME varchar(60))",
         Fill("FEW", 7, ":i, 'few'"), Fill("MANY", 4000, ":i, 'name of a row ' || :i"),
         Fill("THINNED", 2000, ":i, 'a row that may go ' || :i"), "delete from THINNED where mod(ID, 4) = 0",
         Fill("CHANGED", 1000, ":i, 'before'"), "update CHANGED set NAME = 'after the change ' || ID",
         "create table WITH_BLOBS (ID integer, NOTE blob sub_type 1, DATA blob)",
         Fill("WITH_BLOBS", 500, ":i, 'a short note ' || :i, 'bytes ' || :i")},
        "source.fdb");
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  std::map<std::string, std::optional<std::int64_t>> Estimate(const std::string& path,
                                                              const std::vector<std::string>& tables) {
    db::Database database("FromDatabase");
    source_.Configure(database);
    database.SetDatabaseName(path);
    database.Connect();
    std::map<std::string, std::optional<std::int64_t>> result;
    for (const auto& estimate : salvage::EstimateRows(database, tables)) result[estimate.table] = estimate.rows;
    database.Disconnect();
    return result;
  }

  std::uint16_t RelationOf(const std::string& table) const {
    return static_cast<std::uint16_t>(
        source_.Rows("select RDB$RELATION_ID from RDB$RELATIONS where RDB$RELATION_NAME = '" + table + "'")
            .at(0)
            .at(0)
            .AsInteger());
  }

  static inline TempDatabase* shared_ = nullptr;
  const TempDatabase& source_ = *shared_;
};

// On a healthy file whose writers all committed, the estimate is the table's rows exactly: a deleted row, the
// older version of a changed row, the pieces of a row that grew, and BLOBs stored beside the rows are not
// counted. A table the source does not have holds none.
TEST_F(RowEstimate, IsTheTablesRowsOnAHealthyFile) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"EMPTY_ONE", 0}, {"FEW", 7}, {"MANY", 4000}, {"THINNED", 1500}, {"CHANGED", 1000}, {"WITH_BLOBS", 500}};
  std::vector<std::string> tables = {"NOT_IN_SOURCE"};
  for (const auto& [table, rows] : cases) tables.push_back(table);
  const auto estimates = Estimate(source_.path(), tables);
  ASSERT_EQ(estimates.size(), tables.size());
  EXPECT_EQ(estimates.at("NOT_IN_SOURCE"), 0);
  for (const auto& [table, rows] : cases) {
    SCOPED_TRACE(table);
    ASSERT_EQ(source_.Count(table), rows);
    EXPECT_EQ(estimates.at(table), rows);
  }
}

// Whatever cannot be read makes a figure unknown and fails nothing: a source that is not connected, a
// damaged pointer page (the other tables keep theirs), a file that is not there, a page size that is none.
// A damaged data page header is made up for by the table's other pages.
TEST_F(RowEstimate, WhatCannotBeReadIsUnknown) {
  db::Database closed("FromDatabase");
  source_.Configure(closed);
  const salvage::RowEstimates none = salvage::EstimateRows(closed, {"FEW", "MANY"});
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(none[0].table, "FEW");
  EXPECT_FALSE(none[0].rows.has_value());
  EXPECT_FALSE(none[1].rows.has_value());

  const std::uint16_t many = RelationOf("MANY");
  {
    damage::Image image(source_.path());
    damage::Apply(image, damage::Kind::PointerPage, many);
    image.Save(source_.PathOf("pointer.fdb"));
  }
  const auto damaged = Estimate(source_.PathOf("pointer.fdb"), {"FEW", "MANY"});
  EXPECT_FALSE(damaged.at("MANY").has_value()) << *damaged.at("MANY");
  EXPECT_EQ(damaged.at("FEW"), 7);

  const damage::Image healthy(source_.path());
  std::vector<salvage::PointerPageRef> pointers;
  for (std::uint32_t page : healthy.PointerPages(many)) pointers.push_back({page, 0});
  EXPECT_EQ(salvage::RowsOnDataPages(source_.path(), healthy.PageSize(), many, pointers), 4000);
  EXPECT_FALSE(salvage::RowsOnDataPages(source_.PathOf("missing.fdb"), healthy.PageSize(), many, pointers));
  EXPECT_FALSE(salvage::RowsOnDataPages(source_.path(), 3000, many, pointers));
  EXPECT_FALSE(salvage::RowsOnDataPages(source_.path(), healthy.PageSize(), many, {}));

  damage::Image header(source_.path());
  damage::Apply(header, damage::Kind::DataPageHeader, many);
  header.Save(source_.PathOf("header.fdb"));
  const auto estimate = salvage::RowsOnDataPages(source_.PathOf("header.fdb"), healthy.PageSize(), many, pointers);
  ASSERT_TRUE(estimate.has_value());
  EXPECT_NEAR(static_cast<double>(*estimate), 4000, 4000 * 0.05);
}

// A run reports the figure of every table of its work list once, right after the list, unknown ones as -1.
// None when the source's table list could not be read (its system tables are then left alone), nor with the
// deep option (its reading of the file's pages beside the engine is not to be disturbed).
TEST_F(RowEstimate, ARunReportsEachTablesFigureAfterItsWorkList) {
  using Expected = std::vector<std::pair<std::string, std::int64_t>>;
  struct Case {
    const char* name;
    bool listUnreadable, deep;
    Expected expected;
  };
  const Case cases[] = {{"plain", false, false, {{"FEW", 7}, {"ONLY_HERE", 0}}},
                        {"table list unreadable", true, false, {}},
                        {"deep", false, true, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDatabase destination(
        {"create table FEW (ID integer, NAME varchar(20))", "create table ONLY_HERE (ID integer)"},
        std::string(c.name) + ".fdb");
    testsupport::RecordingReporter reporter;
    salvage::EngineOptions options;
    options.sourceTableListUnreadable = c.listUnreadable;
    options.deep = c.deep;
    testsupport::RunEngine(source_, destination, reporter, options);
    EXPECT_EQ(reporter.expected, c.expected);
    EXPECT_EQ(destination.Count("FEW"), 7);
  }
}

}  // namespace
