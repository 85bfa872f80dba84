// A whole run, with and without the deep option, on a copy whose data page lost the end of its line index to a
// zeroed disk sector: the page still counts its lines, but the last entries are empty, and the database engine
// passes over their records without a word. The page is logged as damaged, and every row of the source is
// either in the destination as the source holds it or logged as lost by its page and line; no other row
// arrives. Without the deep option nothing reads those records: each of their lines is a logged loss.

#include "report/run_summary.h"
#include "process/run.h"
#include "tests/salvage/recording_reporter.h"
#include "tests/salvage/whole_run.h"
#include "tests/support/damage.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using testsupport::TempDatabase;

const std::vector<std::string> kSchema = {"create table T (ID integer not null primary key, NAME varchar(12), N integer)"};

TEST(DamagedLineIndex, RowsComeBackOrAreEachLogged) {
  std::vector<std::string> ddl = kSchema;
  ddl.push_back("execute block as declare i integer = 1; begin while (i <= 1500) do begin insert into T values (:i, "
                "'r' || lpad('', mod(:i, 7), 'x'), :i * 7); i = i + 1; end end");
  // Small rows on 8 KiB pages: a page's line index reaches past its first 512-byte sector.
  const TempDatabase healthy(ddl, "healthy.fdb", 3, 8192);
  const std::map<std::int64_t, std::string> original = testsupport::RowsById(healthy, "T");
  const auto relation =
      static_cast<std::uint16_t>(healthy.Rows("select RDB$RELATION_ID from RDB$RELATIONS where RDB$RELATION_NAME = 'T'")
                                     .at(0).at(0).AsInteger());
  const damage::Image healthyImage(healthy.path());
  const std::vector<std::uint32_t> pages = healthyImage.DataPages(relation);
  ASSERT_GT(pages.size(), 4u);
  const std::uint32_t page = pages.at(pages.size() / 2);
  const std::uint64_t at = healthyImage.PageOffset(page);
  const std::uint32_t count = healthyImage.Bytes()[at + 22] | healthyImage.Bytes()[at + 23] << 8;
  const std::uint32_t sector = (24 + (count - 1) * 4) / 512 * 512;
  ASSERT_GE(sector, 512u) << "a line index of " << count << " lines";
  struct Case {
    const char* what;
    std::uint64_t from, length;
    bool allBack;  // every row of the page is proven on it
    bool deep;
  };
  const std::vector<Case> cases = {
      {"the line index's last 20 entries zeroed", at + 24 + (count - 20) * 4, 20 * 4, true, true},
      {"the 512-byte sector that holds the line index's end zeroed", at + sector, 512, false, true},
      {"the line index's last 20 entries zeroed, without the deep option", at + 24 + (count - 20) * 4, 20 * 4,
       false, false},
      {"the sector zeroed, without the deep option", at + sector, 512, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    damage::Image image = healthyImage;
    image.Write(c.from, std::vector<std::uint8_t>(c.length, 0));
    TempDatabase destination(kSchema, "destination.fdb", 3, 8192);
    const std::string source = destination.PathOf("damaged.fdb");
    image.Save(source);
    testsupport::RecordingReporter reporter;
    salvage::RunSalvage(testsupport::WholeRunSettings(source, destination, c.deep), reporter);
    std::string log;
    for (const auto& line : reporter.log) log += line + "\n";
    SCOPED_TRACE("log:\n" + log);
    if (c.deep) {
      EXPECT_NE(log.find("1 data page of the source file has a damaged line index, its last entries zeroed (" +
                         std::to_string(page) + ")"),
                std::string::npos);
    } else {
      EXPECT_NE(log.find("Table T: data page " + std::to_string(page) +
                         " of the source file has a damaged line index, its last "),
                std::string::npos);
    }
    const std::map<std::int64_t, std::string> copied = testsupport::RowsById(destination, "T");
    for (const auto& [id, row] : copied) {
      const auto it = original.find(id);
      ASSERT_NE(it, original.end()) << "row " << id << " the source never held";
      EXPECT_EQ(row, it->second);
    }
    std::size_t lostRows = 0;
    for (const auto& loss : reporter.losses) {
      ASSERT_EQ(loss.kind, report::Loss::Kind::Row) << loss.message;
      EXPECT_EQ(loss.key.rfind("page " + std::to_string(page) + ", line ", 0), 0u) << loss.key;
      ++lostRows;
    }
    EXPECT_EQ(copied.size() + lostRows, original.size()) << "every row arrives or is logged as lost";
    if (!c.deep) {
      EXPECT_GE(static_cast<std::int64_t>(reporter.log.size()) + reporter.countedErrors,
                static_cast<std::int64_t>(lostRows))
          << "each lost line counts";
    }
    if (c.allBack) {
      EXPECT_EQ(copied, original);
      EXPECT_NE(log.find("Table T: 20 rows read from the file's pages"), std::string::npos);
    }
  }
}

}  // namespace
