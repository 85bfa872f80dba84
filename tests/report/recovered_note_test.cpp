// What the summary says of a table whose read failed: when every row of it was read in the end (readInFull),
// the recovery first, in the words that fit the way the rows were read, and the engine's failure after it;
// otherwise the failure, as before. The flag crosses the worker's pipe with the other figures. And the lines of
// such a failure, held until the table's end: notes when it was recovered, errors otherwise.

#include "process/protocol.h"
#include "report/run_summary.h"
#include "salvage/held_read_failure.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using report::TableFigures;

TableFigures Failed(std::int64_t beforeDamage, std::int64_t recovered, std::int64_t fromPages, bool inFull) {
  TableFigures f;
  f.table = "LINES";
  f.read = f.copied = beforeDamage + recovered + fromPages;
  f.recovered = recovered;
  f.fromPages = fromPages;
  f.readFailure = "page 12 is of wrong type\r\n(expected data, found purposely undefined)";
  f.readInFull = inFull;
  return f;
}

TEST(RecoveredNote, SaysFirstThatEveryRowWasRecoveredAndHow) {
  const struct {
    const char* name;
    TableFigures figures;
    std::string note;
  } cases[] = {
      {"from the pages alone", Failed(0, 0, 5000, true),
       "all 5,000 rows recovered from the file's pages (the database engine could not read it: page 12 is of wrong "
       "type (expected data, found purposely undefined))"},
      {"past the damage alone", Failed(0, 20, 0, true),
       "all 20 rows recovered past the damage, record by record (the database engine could not read it: page 12 is "
       "of wrong type (expected data, found purposely undefined))"},
      {"every way", Failed(2100, 1500, 1400, true),
       "all 5,000 rows recovered: 2,100 read before the damage, 1,500 past it record by record, 1,400 from the "
       "file's pages (the database engine stopped at row 2,100: page 12 is of wrong type (expected data, found "
       "purposely undefined))"},
      {"one row", Failed(0, 0, 1, true),
       "its 1 row recovered from the file's pages (the database engine could not read it: page 12 is of wrong type "
       "(expected data, found purposely undefined))"},
      // Not proven whole: the wording of a failed read, with the rows from the pages apart.
      {"not proven", Failed(2100, 1500, 1400, false),
       "was read up to row 2,100: page 12 is of wrong type (expected data, found purposely undefined); 1,400 rows "
       "read from the file's pages, without the database engine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(report::RunSummary::Note(c.figures), c.note);
    // The command's summary lists the same note.
    report::RunSummary summary;
    summary.Add(c.figures);
    EXPECT_EQ(summary.Lines().back(), "Table LINES " + c.note);
  }
}

TEST(RecoveredNote, CrossesTheWorkersPipeAndALaterWorkersVerdictStands) {
  for (const bool inFull : {false, true}) {
    namespace proto = salvage::protocol;
    const std::string line = proto::Encode(proto::TableFinished{Failed(1, 2, 3, inFull)});
    const auto decoded = std::get<proto::TableFinished>(proto::DecodeFromWorker(line.substr(0, line.size() - 1)));
    EXPECT_EQ(decoded.figures.readInFull, inFull);
  }
  // A table a worker died on, read whole from the pages by the next one.
  report::RunSummary summary;
  summary.Add(Failed(7, 0, 0, false));
  summary.Add(Failed(0, 0, 93, true));
  ASSERT_EQ(summary.tables().size(), 1u);
  EXPECT_TRUE(summary.tables()[0].readInFull);
  EXPECT_EQ(summary.tables()[0].read, 100);
}

class Recorder : public report::Reporter {
 public:
  void UpdateProgress(const std::string&) override {}
  void LogError(const std::string& message) override { lines.emplace_back(message, 1); }
  void LogErrors(const std::string& message, std::int64_t count) override { lines.emplace_back(message, count); }
  void Lost(const report::Loss& loss) override { losses.push_back(loss.message); }
  void AnimationStart() override {}
  void AnimationStop() override {}
  void TableHandled(const std::string&) override {}
  bool TakeInPendingInput() override { return false; }
  std::vector<std::pair<std::string, std::int64_t>> lines;
  std::vector<std::string> losses;
};

TEST(HeldReadFailure, HeldLinesBecomeNotesOnlyWhenTheTableWasRecovered) {
  using Lines = std::vector<std::pair<std::string, std::int64_t>>;
  const report::Loss tableLoss{report::Loss::Kind::Table, "T", {}, {}, "Table T was read up to row 5: bad", 0};
  for (const bool recovered : {true, false}) {
    SCOPED_TRACE(recovered ? "recovered" : "not recovered");
    Recorder reporter;
    salvage::HeldReadFailure held;
    held.Begin();
    held.Log(reporter, "Table T was read up to row 5: bad", tableLoss);
    held.Log(reporter, "Table T was read past the damage record by record: 10 rows recovered; ...");
    EXPECT_TRUE(reporter.lines.empty());
    held.Settle(reporter, recovered, "Table T: all 20 rows recovered");
    EXPECT_FALSE(held.Active());
    if (recovered) {
      EXPECT_EQ(reporter.lines, (Lines{{"Table T: all 20 rows recovered", 0},
                                       {"Table T was read up to row 5: bad", 0},
                                       {"Table T was read past the damage record by record: 10 rows recovered; ...", 0}}));
      EXPECT_TRUE(reporter.losses.empty());
    } else {
      EXPECT_EQ(reporter.lines, (Lines{{"Table T was read up to row 5: bad", 1},
                                       {"Table T was read past the damage record by record: 10 rows recovered; ...", 1}}));
      EXPECT_EQ(reporter.losses, std::vector<std::string>{tableLoss.message});
    }
  }
  // Released early (another line is to be logged): errors, in order; a later settle adds nothing.
  Recorder reporter;
  salvage::HeldReadFailure held;
  held.Begin();
  held.Log(reporter, "first", tableLoss);
  held.Release(reporter);
  held.Log(reporter, "second");  // no longer held: an error at once
  held.Settle(reporter, true, "all recovered");
  EXPECT_EQ(reporter.lines, (Lines{{"first", 1}, {"second", 1}}));
  EXPECT_EQ(reporter.losses.size(), 1u);
}

}  // namespace
