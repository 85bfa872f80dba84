// The engine's own example database, salvaged into an empty copy of its structure: a real schema that nobody on
// this project wrote, with a foreign-key cycle, a self-reference and CHECK constraints.

#include "tests/salvage/run_engine.h"
#include "tests/support/employee.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using testsupport::EmployeePair;

class EmployeeExample : public ::testing::TestWithParam<int> {};

TEST_P(EmployeeExample, FixtureHoldsTheExampleAndAnEmptyCopyOfItsStructure) {
  EmployeePair pair(GetParam());
  EXPECT_EQ(pair.source.Rows("select mon$sql_dialect from mon$database").at(0).at(0).AsInteger(), GetParam());
  EXPECT_EQ(pair.destination.Rows("select mon$sql_dialect from mon$database").at(0).at(0).AsInteger(), GetParam());
  EXPECT_EQ(testsupport::TotalRows(pair.source), testsupport::kEmployeeRows);
  EXPECT_EQ(testsupport::TotalRows(pair.destination), 0);
  const auto sourceRows = testsupport::AllRows(pair.source);
  const auto destinationRows = testsupport::AllRows(pair.destination);
  EXPECT_EQ(sourceRows.size(), 10u);
  ASSERT_EQ(destinationRows.size(), sourceRows.size());
  for (const auto& [table, rows] : destinationRows) EXPECT_TRUE(sourceRows.count(table)) << table;
  // The comparison sees every row of the source missing from the empty destination, and none the other way.
  const auto differences = testsupport::CompareAllRows(pair.source, pair.destination);
  std::size_t missing = 0;
  for (const auto& d : differences) {
    missing += d.missing.size();
    EXPECT_TRUE(d.extra.empty()) << d.table;
  }
  EXPECT_EQ(static_cast<std::int64_t>(missing), testsupport::kEmployeeRows);
  EXPECT_TRUE(testsupport::CompareAllRows(pair.source, pair.source).empty());
}

// The foreign-key cycle between DEPARTMENT and EMPLOYEE is at row level (department 000's manager works in
// department 000), and DEPARTMENT references itself: every row gets in but the three SALES rows that the
// schema's own CHECK refuses (shipped orders of customers put on hold after the orders were entered).
TEST_P(EmployeeExample, EveryRowArrivesButTheThreeSalesTheCheckRefusesEachLogged) {
  EmployeePair pair(GetParam());
  testsupport::RecordingReporter reporter;
  EXPECT_EQ(testsupport::RunEngine(pair.source, pair.destination, reporter), salvage::RunEnd::Finished);
  const auto differences = testsupport::CompareAllRows(pair.source, pair.destination);
  ASSERT_EQ(differences.size(), 1u) << testsupport::Describe(differences);
  EXPECT_EQ(differences[0].table, "SALES");
  EXPECT_EQ(differences[0].missing.size(), 3u) << testsupport::Describe(differences);
  EXPECT_TRUE(differences[0].extra.empty()) << testsupport::Describe(differences);
  EXPECT_EQ(testsupport::TotalRows(pair.destination), testsupport::kEmployeeRows - 3);
  ASSERT_EQ(reporter.log.size(), 3u);
  for (const auto& line : reporter.log)
    EXPECT_EQ(line.rfind("Unable to post the record Operation violates CHECK constraint ", 0), 0u) << line;
}

// A department re-parented below a department stored after it: the self-reference holds a child before its
// parent, and no row is lost for it.
TEST_P(EmployeeExample, AChildDepartmentStoredBeforeItsParentArrives) {
  EmployeePair pair(GetParam());
  // Department 100 (stored second) moves below department 672 (stored twelfth), whose parents are 670, 600, 000.
  pair.source.Execute({"UPDATE DEPARTMENT SET HEAD_DEPT = '672' WHERE DEPT_NO = '100'"});
  testsupport::RecordingReporter reporter;
  testsupport::RunEngine(pair.source, pair.destination, reporter);
  const auto differences = testsupport::CompareAllRows(pair.source, pair.destination);
  for (const auto& d : differences) EXPECT_EQ(d.table, "SALES") << testsupport::Describe(differences);
  EXPECT_EQ(testsupport::TotalRows(pair.destination), testsupport::kEmployeeRows - 3);
}

INSTANTIATE_TEST_SUITE_P(Dialects, EmployeeExample, ::testing::Values(3, 1),
                         [](const auto& info) { return "Dialect" + std::to_string(info.param); });

}  // namespace
