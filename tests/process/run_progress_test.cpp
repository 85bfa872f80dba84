// The run's share done, as the window's bar and the command's status line show it.

#include "process/run_progress.h"

#include <gtest/gtest.h>

namespace {

using salvage::RunProgress;

// Tables of very different sizes: the share follows their rows, not their number, and is the whole only at
// the end.
TEST(RunProgress, FollowsRowsAcrossTablesOfVeryDifferentSizes) {
  RunProgress progress;
  EXPECT_EQ(progress.Share(), 0);
  progress.TablesListed(3);
  progress.RowsExpected("SMALL", 99);
  progress.RowsExpected("HUGE", 299'999);
  progress.RowsExpected("TINY", 0);
  progress.TableStarted("SMALL");
  progress.RowsInTable(99);
  progress.TableHandled("SMALL");
  EXPECT_EQ(progress.Share(), 0) << "a hundred rows of 300,100 is not a third";
  progress.TableStarted("HUGE");
  EXPECT_TRUE(progress.InTable());
  progress.RowsInTable(150'000);
  EXPECT_EQ(progress.Percent(), 50);
  progress.RowsInTable(400'000);  // more rows than estimated: the table counts as done, not more
  EXPECT_EQ(progress.Share(), RunProgress::kWhole - 1);
  progress.TableHandled("HUGE");
  EXPECT_FALSE(progress.InTable());
  EXPECT_EQ(progress.Share(), RunProgress::kWhole - 1) << "not the whole before the last table";
  progress.TableStarted("TINY");
  progress.TableHandled("TINY");
  EXPECT_EQ(progress.Share(), RunProgress::kWhole);
}

// A table whose figure is unknown weighs as much as the known ones on average and counts once handled;
// with no figure at all the share counts tables. The share never goes back.
TEST(RunProgress, CountsTablesWhereRowsAreUnknownAndNeverGoesBack) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::int64_t>> expected;
    std::vector<int> sharesAfterEachTable;  // of 4 tables A, B, C, D handled in turn, the last one the whole
  };
  const std::vector<Case> cases = {
      {"no figure", {}, {250, 500, 750, 1000}},
      {"all unknown", {{"A", -1}, {"B", -1}, {"C", -1}, {"D", -1}}, {250, 500, 750, 1000}},
      // B and D hold 100 rows each; A and C weigh the same as the average known table.
      {"half known", {{"A", -1}, {"B", 100}, {"C", -1}, {"D", 100}}, {250, 500, 750, 1000}},
      // A holds nearly all the rows; B weighs as a third of the known rows.
      {"one big known", {{"A", 1000}, {"B", -1}, {"C", 0}, {"D", 0}}, {748, 998, 999, 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunProgress progress;
    progress.TablesListed(4);
    for (const auto& [table, rows] : c.expected) progress.RowsExpected(table, rows);
    const char* tables[] = {"A", "B", "C", "D"};
    for (int i = 0; i < 4; ++i) {
      progress.TableStarted(tables[i]);
      const int before = progress.Share();
      progress.RowsInTable(10);
      EXPECT_GE(progress.Share(), before);
      progress.TableHandled(tables[i]);
      EXPECT_NEAR(progress.Share(), c.sharesAfterEachTable[static_cast<std::size_t>(i)], 1) << tables[i];
    }
  }

  // An estimate that was too low for the tables done: the share holds until the run catches up.
  RunProgress held;
  held.TablesListed(2);
  held.RowsExpected("A", 100);
  held.RowsExpected("B", 100);
  held.TableStarted("A");
  held.RowsInTable(100);
  held.TableHandled("A");
  const int reached = held.Share();
  EXPECT_EQ(reached, 500);
  held.RowsExpected("A", 10);  // a later worker's figure, smaller
  EXPECT_EQ(held.Share(), reached);
}

// A table's masters are copied within its own work: the rows counted are the innermost table's, and a
// table handled before the work list is known (skipped at the start) counts once it is.
TEST(RunProgress, CountsTheInnermostTablesRowsAndTablesHandledBeforeTheList) {
  RunProgress progress;
  progress.TableHandled("SKIPPED");
  EXPECT_FALSE(progress.Listed());
  EXPECT_EQ(progress.Share(), 0);
  progress.TablesListed(3);
  progress.RowsExpected("SKIPPED", 100);
  progress.RowsExpected("DETAIL", 100);
  progress.RowsExpected("MASTER", 100);
  EXPECT_EQ(progress.Percent(), 33);
  progress.TableStarted("DETAIL");
  progress.TableStarted("MASTER");
  progress.RowsInTable(101);
  EXPECT_EQ(progress.Percent(), 66);
  progress.TableHandled("MASTER");
  progress.RowsInTable(50);
  EXPECT_EQ(progress.Percent(), 83);
}

}  // namespace
