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
// department 000), and DEPARTMENT references itself: every row gets in, every value equal, arrays included, but
// the three SALES rows that the schema's own CHECK refuses (shipped orders of customers put on hold after the
// orders were entered). The key generators stand one past the source's, so the salvaged database takes a new
// employee and a new customer through its own triggers.
TEST_P(EmployeeExample, EveryRowArrivesButTheThreeSalesTheCheckRefusesEachLogged) {
  EmployeePair pair(GetParam());
  testsupport::FillEmployeeArrays(pair.source);
  const std::string generators = "select gen_id(EMP_NO_GEN, 0), gen_id(CUST_NO_GEN, 0) from RDB$DATABASE";
  const testsupport::Row before = pair.source.Rows(generators).at(0);
  testsupport::RecordingReporter reporter;
  EXPECT_EQ(testsupport::RunEngine(pair.source, pair.destination, reporter), salvage::RunEnd::Finished);
  EXPECT_EQ(pair.source.Rows(generators).at(0), before) << "the source's generators are left as they were";
  const testsupport::Row after = pair.destination.Rows(generators).at(0);
  ASSERT_EQ(after.size(), 2u);
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].AsInteger(), before[i].AsInteger() + 1);
  const auto arrays = pair.destination.Rows(
      "select count(*) from JOB where LANGUAGE_REQ is not null union all "
      "select count(*) from PROJ_DEPT_BUDGET where QUART_HEAD_CNT is not null");
  EXPECT_GT(arrays.at(0).at(0).AsInteger(), 0);
  EXPECT_GT(arrays.at(1).at(0).AsInteger(), 0);
  const auto differences = testsupport::CompareAllRows(pair.source, pair.destination);
  ASSERT_EQ(differences.size(), 1u) << testsupport::Describe(differences);
  EXPECT_EQ(differences[0].table, "SALES");
  EXPECT_EQ(differences[0].missing.size(), 3u) << testsupport::Describe(differences);
  EXPECT_TRUE(differences[0].extra.empty()) << testsupport::Describe(differences);
  EXPECT_EQ(testsupport::TotalRows(pair.destination), testsupport::kEmployeeRows - 3);
  ASSERT_EQ(reporter.log.size(), 3u);
  for (const auto& line : reporter.log)
    EXPECT_EQ(line.rfind("Unable to post the record Operation violates CHECK constraint ", 0), 0u) << line;

  EXPECT_NO_THROW(pair.destination.Execute(
      {"insert into EMPLOYEE (FIRST_NAME, LAST_NAME, PHONE_EXT, HIRE_DATE, DEPT_NO, JOB_CODE, JOB_GRADE, "
       "JOB_COUNTRY, SALARY) select 'New', 'Employee', PHONE_EXT, HIRE_DATE, DEPT_NO, JOB_CODE, JOB_GRADE, "
       "JOB_COUNTRY, SALARY from EMPLOYEE where EMP_NO = 2",
       "insert into CUSTOMER (CUSTOMER, COUNTRY) values ('New customer', 'USA')"}));
  const auto added = pair.destination.Rows(
      "select EMP_NO from EMPLOYEE where FIRST_NAME = 'New' union all "
      "select CUST_NO from CUSTOMER where CUSTOMER = 'New customer'");
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0][0].AsInteger(), before[0].AsInteger() + 2);
  EXPECT_EQ(added[1][0].AsInteger(), before[1].AsInteger() + 2);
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
