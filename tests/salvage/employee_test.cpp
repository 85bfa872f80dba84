// The engine's own example database, salvaged into an empty copy of its structure: a real schema that nobody on
// this project wrote, with a foreign-key cycle, a self-reference and CHECK constraints.

#include "salvage/engine.h"
#include "tests/salvage/recording_reporter.h"
#include "tests/support/employee.h"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST_P(EmployeeExample, EveryRowThatArrivesIsTheSourcesAndEveryLostRowIsLogged) {
  EmployeePair pair(GetParam());
  testsupport::RecordingReporter reporter;
  {
    db::Database from("FromDatabase"), to("ToDatabase");
    pair.source.Configure(from);
    pair.destination.Configure(to);
    from.Connect();
    to.Connect();
    salvage::Engine engine(from, to, reporter, {});
    EXPECT_EQ(engine.TransferData(), salvage::RunEnd::Finished);
    engine.CommitDestination();
  }
  const auto differences = testsupport::CompareAllRows(pair.source, pair.destination);
  std::size_t missing = 0;
  for (const auto& d : differences) {
    missing += d.missing.size();
    EXPECT_TRUE(d.extra.empty()) << testsupport::Describe(differences);
  }
  const auto refused = std::count_if(reporter.log.begin(), reporter.log.end(), [](const std::string& line) {
    return line.rfind("Unable to post the record ", 0) == 0;
  });
  EXPECT_EQ(static_cast<std::size_t>(refused), missing) << testsupport::Describe(differences);
  RecordProperty("rows_arrived", std::to_string(testsupport::kEmployeeRows - static_cast<std::int64_t>(missing)));
}

INSTANTIATE_TEST_SUITE_P(Dialects, EmployeeExample, ::testing::Values(3, 1),
                         [](const auto& info) { return "Dialect" + std::to_string(info.param); });

}  // namespace
