// The stack of tables in progress that the supervisor and the command's status line keep.

#include "process/tables_in_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(TablesInProgress, AHandledTableEndsItselfAndEverythingStartedInsideIt) {
  struct Step {
    char what;  // 'S' started, 'H' handled
    const char* table;
    std::vector<std::string> after;
  };
  const std::vector<Step> steps = {
      {'S', "ORDERS", {"ORDERS"}},
      {'S', "CUSTOMERS", {"ORDERS", "CUSTOMERS"}},  // a master, copied inside its detail's work
      {'H', "CUSTOMERS", {"ORDERS"}},
      {'S', "REGIONS", {"ORDERS", "REGIONS"}},     // a master whose preparation failed: never handled
      {'H', "ORDERS", {}},                          // the detail's end closes it too
      {'H', "ORDERS", {}},                          // not in progress: nothing changes
      {'S', "A", {"A"}},
      {'S', "B", {"A", "B"}},
      {'H', "X", {"A", "B"}},
      {'S', "A", {"A", "B", "A"}},                  // started again inside: the innermost one ends first
      {'H', "A", {"A", "B"}},
  };
  salvage::TablesInProgress tables;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + step.what + " " + step.table);
    if (step.what == 'S') tables.Started(step.table); else tables.Handled(step.table);
    EXPECT_EQ(tables.tables(), step.after);
    EXPECT_EQ(tables.empty(), step.after.empty());
    if (!step.after.empty()) {
      EXPECT_EQ(tables.Current(), step.after.back());
    }
  }
}

}  // namespace
