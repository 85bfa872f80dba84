// Whole runs with the deep option on small damaged copies: a row the database engine reads past the damage
// goes in only when the file's pages prove it (records the engine decodes from damaged bytes are logged as
// damaged records, not copied), and a table whose every row was recovered in the end says so first and counts
// no error, while one that lost rows keeps its errors.

#include "pages/page_reader.h"
#include "pages/record_compression.h"
#include "process/run.h"
#include "report/run_summary.h"
#include "tests/salvage/recording_reporter.h"
#include "tests/salvage/whole_run.h"
#include "tests/support/damage.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

using testsupport::TempDatabase;

constexpr int kRows = 400;  // about four data pages of 4 KiB per table

// A recorder that also keeps how many errors each logged line counts for (0: a note).
class CountingReporter : public testsupport::RecordingReporter {
 public:
  void LogError(const std::string& message) override {
    counted.emplace_back(message, 1);
    RecordingReporter::LogError(message);
  }
  void LogErrors(const std::string& message, std::int64_t count) override {
    counted.emplace_back(message, count);
    RecordingReporter::LogErrors(message, count);
  }
  std::int64_t ErrorCount() const {
    std::int64_t n = 0;
    for (const auto& [line, count] : counted) n += count;
    return n;
  }
  // The errors counted by lines that name the table.
  std::int64_t ErrorsOf(const std::string& table) const {
    std::int64_t n = 0;
    for (const auto& [line, count] : counted)
      if (line.find("Table " + table + " ") != std::string::npos || line.find("Table " + table + ":") != std::string::npos)
        n += count;
    return n;
  }
  std::string Log() const {
    std::string text;
    for (const auto& [line, count] : counted) text += (count == 0 ? "note: " : "") + line + "\n";
    return text;
  }
  std::vector<std::pair<std::string, std::int64_t>> counted;
};

std::string TableDdl(const std::string& table, bool keyed) {
  return "create table " + table + (keyed ? " (ID integer not null primary key" : " (ID integer") +
         ", NAME varchar(20))";
}

std::string Fill(const std::string& table) {
  return "execute block as declare i integer = 1; begin while (i <= " + std::to_string(kRows) +
         ") do begin insert into " + table + " values (:i, 'name ' || :i); i = i + 1; end end";
}


std::uint16_t RelationOf(const TempDatabase& database, const std::string& table) {
  return static_cast<std::uint16_t>(
      database.Rows("select RDB$RELATION_ID from RDB$RELATIONS where RDB$RELATION_NAME = '" + table + "'")
          .at(0).at(0).AsInteger());
}

// Where in a record's compressed data the byte that expands to offset `at` lies, and whether it is the repeated
// byte of a run (then it gives every byte of the run).
struct Source {
  std::size_t position = 0;
  bool repeated = false;
};
std::optional<Source> SourceOf(std::span<const std::uint8_t> data, std::size_t at) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < data.size();) {
    const std::uint8_t c = data[i];
    if (c < 128) {
      if (at < out + c) return Source{i + 1 + (at - out), false};
      out += c;
      i += 1 + std::size_t{c};
    } else {
      if (at < out + (256u - c)) return Source{i + 1, true};
      out += 256u - c;
      i += 2;
    }
  }
  return std::nullopt;
}

constexpr std::size_t kRecordHeader = 13;  // a record's header before its compressed data (ods12-notes)
constexpr std::size_t kIdOffset = 4;       // ID after the 4-byte null bitmap of a two-column table

// The record of a primary version on the data page whose expanded bytes satisfy `pick`, changed by `change`
// (its compressed data and the expanded record): the record keeps its length, so the engine reads it as a row.
// Returns the ID the record held and its line.
struct Changed {
  std::int64_t id = 0;
  std::uint16_t line = 0;
};
template <typename Pick, typename Change>
Changed ChangeRecord(damage::Image& image, const TempDatabase& healthy, const std::string& table,
                          std::uint32_t page, Pick pick, Change change) {
  const std::uint16_t relation = RelationOf(healthy, table);
  const std::uint32_t sequence = image.DataPageSequence(page);
  for (const damage::RecordSlot& slot : image.Records(page)) {
    if (!slot.IsRow() || (slot.flags & damage::kRecordIncomplete)) continue;
    const std::uint64_t at = image.PageOffset(page) + slot.offset;
    std::vector<std::uint8_t> data(image.Bytes().begin() + static_cast<std::ptrdiff_t>(at + kRecordHeader),
                                   image.Bytes().begin() + static_cast<std::ptrdiff_t>(at + slot.length));
    std::vector<std::uint8_t> expanded;
    if (!salvage::pages::Decompress(data, expanded, 1 << 16) || expanded.size() < kIdOffset + 4) continue;
    if (!pick(data, expanded)) continue;
    change(data);
    image.Write(at + kRecordHeader, data);
    const auto row = healthy.Rows("select ID from " + table + " where RDB$DB_KEY = " +
                                  damage::DbKeyLiteral(relation, damage::RecordNumber(image.PageSize(), sequence, slot.line)));
    return {row.at(0).at(0).AsInteger(), slot.line};
  }
  ADD_FAILURE() << "no record of " << table << " on page " << page << " can be changed so";
  return {};
}

// The table's data page at this place in its sequence.
std::uint32_t DataPage(const damage::Image& image, const TempDatabase& healthy, const std::string& table,
                       std::size_t index) {
  const auto pages = image.DataPages(RelationOf(healthy, table));
  EXPECT_GT(pages.size(), index) << table;
  return pages.at(index);
}


// Records the engine reads past the damage but decodes from damaged bytes: a null bitmap turned to ones in a
// table without NOT NULL columns (a row of NULLs), and a key changed into one the destination already holds.
// Neither goes in; each is logged and listed as a damaged record by its place in the file, and every intact
// row still arrives unchanged.
TEST(DamagedDeepProof, GarbageTheEngineReadsPastTheDamageIsLoggedNotCopied) {
  const std::vector<std::string> ddl = {TableDdl("LOOSE", false), TableDdl("KEYED", true)};
  std::vector<std::string> filled = ddl;
  filled.push_back(Fill("LOOSE"));
  filled.push_back(Fill("KEYED"));
  const TempDatabase healthy(filled, "healthy.fdb");
  damage::Image image(healthy.path());

  std::map<std::string, std::int64_t> garbled;  // table -> the ID of the row whose record was changed
  std::map<std::string, std::string> place;     // table -> "page P, line L" of it
  for (const std::string table : {"LOOSE", "KEYED"}) {
    // The second data page's header zeroed: the engine's scan stops there, and the rest is read past the
    // damage record by record (that page's own records then come from the file's pages).
    image.ZeroPageHeader(DataPage(image, healthy, table, 1));
    const std::uint32_t page = DataPage(image, healthy, table, 2);
    Changed changed;
    if (table == "LOOSE") {
      // The null bitmap's first byte given bits 0 and 1: ID and NAME read as NULL.
      changed = ChangeRecord(
          image, healthy, table, page,
          [](const std::vector<std::uint8_t>& data, const std::vector<std::uint8_t>&) { return SourceOf(data, 0).has_value(); },
          [](std::vector<std::uint8_t>& data) { data[SourceOf(data, 0)->position] = 0x03; });
    } else {
      // The low byte of an ID below 256 becomes 7: the key of a row the scan copied before the damage.
      changed = ChangeRecord(
          image, healthy, table, page,
          [](const std::vector<std::uint8_t>& data, const std::vector<std::uint8_t>& expanded) {
            const auto source = SourceOf(data, kIdOffset);
            return source && !source->repeated && expanded[kIdOffset + 1] == 0 && expanded[kIdOffset + 2] == 0 &&
                   expanded[kIdOffset + 3] == 0 && expanded[kIdOffset] != 7;
          },
          [](std::vector<std::uint8_t>& data) { data[SourceOf(data, kIdOffset)->position] = 7; });
    }
    garbled[table] = changed.id;
    place[table] = "page " + std::to_string(page) + ", line " + std::to_string(changed.line);
  }
  const TempDatabase destination(ddl, "destination.fdb");
  const std::string source = destination.PathOf("damaged.fdb");
  image.Save(source);

  CountingReporter reporter;
  ASSERT_NO_THROW(salvage::RunSalvage(testsupport::WholeRunSettings(source, destination, /*deep=*/true), reporter));
  SCOPED_TRACE("log:\n" + reporter.Log());

  for (const std::string table : {"LOOSE", "KEYED"}) {
    SCOPED_TRACE(table);
    // Every intact row, unchanged; the damaged record's row not at all (nor a row of NULLs in its place).
    ASSERT_EQ(destination.Rows("select count(*) from " + table + " where ID is null").at(0).at(0).AsInteger(), 0);
    auto expected = testsupport::RowsById(healthy, table);
    expected.erase(garbled.at(table));
    EXPECT_EQ(testsupport::RowsById(destination, table), expected);

    const report::TableFigures figures = FiguresOf(reporter, table);
    EXPECT_EQ(figures.refused, 0);
    EXPECT_EQ(figures.damagedRecords, 1);
    EXPECT_EQ(figures.copied, kRows - 1);
    EXPECT_FALSE(figures.readInFull);
    // Logged by its place in the file and listed in the rejects file as a lost row.
    bool logged = false;
    for (const auto& [line, count] : reporter.counted)
      logged |= count == 1 && line.rfind("Table " + table + ": the record at " + place.at(table) +
                                             " of the file, read by the database engine past the damage, is not copied: ",
                                         0) == 0;
    EXPECT_TRUE(logged);
    std::vector<std::string> rowLosses;
    for (const auto& loss : reporter.losses)
      if (loss.kind == report::Loss::Kind::Row && loss.table == table) rowLosses.push_back(loss.key);
    EXPECT_EQ(rowLosses, std::vector<std::string>{place.at(table)});
    // A row lost: the table's read failure stays an error, its note as before.
    EXPECT_GT(reporter.ErrorsOf(table), 1);
    EXPECT_EQ(report::RunSummary::Note(figures).rfind("was read up to row ", 0), 0u) << report::RunSummary::Note(figures);
  }
  const std::string log = reporter.Log();
  EXPECT_NE(log.find("the record on the file's pages fails the checks"), std::string::npos);
  EXPECT_NE(log.find("it has the primary key of a row the destination already holds"), std::string::npos);
  EXPECT_EQ(log.find("Unable to post the record"), std::string::npos);
}

// A table whose every row arrives although the engine could not read it says so first, counts no error, and
// has no entry in the rejects file; one that lost rows keeps its errors and its wording. A data page zeroed
// whole leaves no record for the pages to miss: that its pointer page still lists it is what tells.
TEST(DamagedDeepProof, AFullyRecoveredTableReadsAsRecoveredAndOneThatLostRowsKeepsItsErrors) {
  const struct Case {
    const char* table;
    bool zeroAnotherPage;  // besides the second data page's header, the third data page zeroed whole
    bool garble;           // the second data page's records garbled instead of its header zeroed
  } cases[] = {{"WHOLE", false, false}, {"TORN", true, false}, {"GARBLED", false, true}};
  std::vector<std::string> ddl, filled;
  for (const Case& c : cases) ddl.push_back(TableDdl(c.table, true));
  filled = ddl;
  for (const Case& c : cases) filled.push_back(Fill(c.table));
  const TempDatabase healthy(filled, "healthy.fdb");
  damage::Image image(healthy.path());
  std::map<std::string, std::uint32_t> zeroed;
  for (const Case& c : cases) {
    const std::uint32_t second = DataPage(image, healthy, c.table, 1);
    if (c.garble)
      image.GarbleRecordArea(second, 20240611);
    else
      image.ZeroPageHeader(second);
    if (c.zeroAnotherPage) {
      zeroed[c.table] = DataPage(image, healthy, c.table, 2);
      image.ZeroPages(zeroed[c.table], 1);
    }
  }
  const TempDatabase destination(ddl, "destination.fdb");
  const std::string source = destination.PathOf("damaged.fdb");
  image.Save(source);

  CountingReporter reporter;
  ASSERT_NO_THROW(salvage::RunSalvage(testsupport::WholeRunSettings(source, destination, /*deep=*/true), reporter));
  SCOPED_TRACE("log:\n" + reporter.Log());

  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    const auto original = testsupport::RowsById(healthy, c.table);
    const auto copied = testsupport::RowsById(destination, c.table);
    for (const auto& [id, row] : copied) EXPECT_EQ(row, original.at(id)) << "row " << id;
    const report::TableFigures figures = FiguresOf(reporter, c.table);
    const std::string note = report::RunSummary::Note(figures);
    bool tableLoss = false;
    for (const auto& loss : reporter.losses) tableLoss |= loss.kind == report::Loss::Kind::Table && loss.table == c.table;
    if (!c.zeroAnotherPage && !c.garble) {
      EXPECT_EQ(copied, original);
      EXPECT_TRUE(figures.readInFull);
      EXPECT_FALSE(figures.readFailure.empty());  // the engine's failure is kept, for the note
      EXPECT_GT(figures.recovered, 0);
      EXPECT_GT(figures.fromPages, 0);
      EXPECT_EQ(note.rfind("all " + std::to_string(kRows) + " rows recovered: ", 0), 0u) << note;
      EXPECT_EQ(reporter.ErrorsOf(c.table), 0);
      EXPECT_FALSE(tableLoss);
      // The log says so too, first among the table's lines, as a note.
      bool said = false;
      for (const auto& [line, count] : reporter.counted)
        said |= count == 0 && line.rfind("Table " + std::string(c.table) + ": all " + std::to_string(kRows) +
                                             " rows recovered: ",
                                         0) == 0;
      EXPECT_TRUE(said);
    } else {
      EXPECT_LT(copied.size(), original.size());
      EXPECT_FALSE(figures.readInFull);
      EXPECT_EQ(note.rfind("was read up to row ", 0), 0u) << note;
      EXPECT_GT(reporter.ErrorsOf(c.table), 0);
      EXPECT_TRUE(tableLoss);
    }
  }
  // The rows of the zeroed page are gone without a trace on the pages; the walk met the page as damaged.
  EXPECT_EQ(FiguresOf(reporter, "TORN").damagedPages, 2);
}

// Where the only damage is one a full recovery gets past, the whole run counts no error: the lines about the
// engine's failure are notes, and the summary's note for the table begins with the recovery.
TEST(DamagedDeepProof, ARunThatRecoveredEveryRowCountsNoError) {
  const std::vector<std::string> ddl = {TableDdl("MENDED", true), TableDdl("INTACT", false)};
  std::vector<std::string> filled = ddl;
  filled.push_back(Fill("MENDED"));
  filled.push_back(Fill("INTACT"));
  const TempDatabase healthy(filled, "healthy.fdb");
  damage::Image image(healthy.path());
  image.ZeroPageHeader(DataPage(image, healthy, "MENDED", 1));
  const TempDatabase destination(ddl, "destination.fdb");
  const std::string source = destination.PathOf("damaged.fdb");
  image.Save(source);

  CountingReporter reporter;
  ASSERT_NO_THROW(salvage::RunSalvage(testsupport::WholeRunSettings(source, destination, /*deep=*/true), reporter));
  SCOPED_TRACE("log:\n" + reporter.Log());
  EXPECT_EQ(testsupport::RowsById(destination, "MENDED"), testsupport::RowsById(healthy, "MENDED"));
  EXPECT_EQ(testsupport::RowsById(destination, "INTACT"), testsupport::RowsById(healthy, "INTACT"));
  EXPECT_EQ(reporter.ErrorCount(), 0);
  EXPECT_TRUE(reporter.losses.empty());
  EXPECT_FALSE(reporter.counted.empty());  // the notes say what happened
  EXPECT_TRUE(FiguresOf(reporter, "MENDED").readInFull);
  EXPECT_FALSE(FiguresOf(reporter, "INTACT").readInFull);
  EXPECT_EQ(report::RunSummary::Note(FiguresOf(reporter, "INTACT")), "");
}

}  // namespace

namespace {

// Whether the reader reads every data page a table's pointer pages list: only then do the records it reads
// prove that none is missing. A page zeroed whole, or cut off with the file's end, leaves its slot on the
// pointer page; a page whose header alone is damaged is read where the pointer page places it.
TEST(DamagedDeepProof, EveryListedPageIsReadOnlyWhenNoPageIsMissing) {
  const TempDatabase healthy({TableDdl("T", true), Fill("T")}, "healthy.fdb");
  const std::uint16_t relation = RelationOf(healthy, "T");
  const damage::Image original(healthy.path());
  const std::vector<std::uint32_t> pages = original.DataPages(relation);
  ASSERT_GE(pages.size(), 3u);
  const struct {
    const char* name;
    std::function<void(damage::Image&)> damage;
    bool everyPageRead;
  } cases[] = {
      {"healthy", [](damage::Image&) {}, true},
      {"a header zeroed", [&](damage::Image& image) { image.ZeroPageHeader(pages[1]); }, true},
      {"a page zeroed whole", [&](damage::Image& image) { image.ZeroPages(pages[1], 1); }, false},
      {"the file cut at the last data page", [&](damage::Image& image) { image.Truncate(pages.back()); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    damage::Image image(healthy.path());
    c.damage(image);
    const std::string path = healthy.PathOf("damaged.fdb");
    image.Save(path);
    const salvage::pages::PageReader reader(path);
    std::string why;
    EXPECT_EQ(reader.ReadsEveryListedPage(relation, why), c.everyPageRead) << why;
    if (!c.everyPageRead) {
      EXPECT_NE(why, "");
    }
  }
}

}  // namespace
