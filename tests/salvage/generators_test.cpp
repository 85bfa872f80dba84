// The generators of the destination set from the source's, which is only read.

#include "salvage/engine.h"
#include "tests/salvage/engine_pair.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testsupport::Flat;
using testsupport::Pair;

// The expected values show each generator arriving one above the source's: G_ONE's 41 as 42,
// GEN_X's 5 as 6, G's 7 as 8, OTHER's 9 as 10. G_MISSING, which the source lacks, is set to
// 1000000 with one log line.
TEST(GeneratorCopy, AreSetFromTheSourceWhichIsLeftUnchanged) {
  Pair pair({"CREATE GENERATOR G_ONE", "SET GENERATOR G_ONE TO 41", "CREATE GENERATOR GEN_X",
             "SET GENERATOR GEN_X TO 5", "CREATE GENERATOR G", "SET GENERATOR G TO 7", "CREATE GENERATOR OTHER",
             "SET GENERATOR OTHER TO 9"},
            {"CREATE GENERATOR G_ONE", "CREATE GENERATOR GEN_X", "CREATE GENERATOR G", "CREATE GENERATOR OTHER",
             "CREATE GENERATOR G_MISSING"});
  EXPECT_EQ(pair.Run(), salvage::RunEnd::Finished);
  EXPECT_EQ(Flat(pair.destination.Rows("SELECT GEN_ID(G_ONE, 0), GEN_ID(GEN_X, 0), GEN_ID(G, 0), GEN_ID(OTHER, 0), "
                                       "GEN_ID(G_MISSING, 0) FROM RDB$DATABASE")),
            std::vector<std::string>{"42|6|8|10|1000000"});
  // GEN_ID with an increment of zero reads without advancing, so 41 shows the source's generator
  // was never moved by the copy.
  EXPECT_EQ(Flat(pair.source.Rows("SELECT GEN_ID(G_ONE, 0) FROM RDB$DATABASE")), std::vector<std::string>{"41"});
  EXPECT_EQ(pair.reporter.log,
            std::vector<std::string>{"Unable to read generator G_MISSING from source database, set to 1000000"});
  EXPECT_EQ(pair.reporter.progress.back(), "Setting the generators to the correct values");
}

TEST(GeneratorCopy, AnEmptyDestinationStillRunsTheGeneratorStep) {
  // With no rows to copy, the generator step still runs: G_ONE's 3 arrives as 4, and nothing is
  // logged because every generator is found.
  Pair pair({"CREATE GENERATOR G_ONE", "SET GENERATOR G_ONE TO 3"}, {"CREATE GENERATOR G_ONE"});
  EXPECT_EQ(pair.Run(), salvage::RunEnd::Finished);
  EXPECT_EQ(pair.reporter.log, std::vector<std::string>{});
  EXPECT_EQ(Flat(pair.destination.Rows("SELECT GEN_ID(G_ONE, 0) FROM RDB$DATABASE")), std::vector<std::string>{"4"});
}

}  // namespace
