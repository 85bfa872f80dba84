// The damage library against a small healthy database built here with isql-fb: it must find the pages the
// engine itself uses (checked against RDB$PAGES and RDB$DB_KEY), and each kind of damage must change only the
// bytes it aims at, the same way every time, and be noticed by the engine where the tests rely on that.

#include "tests/support/damage.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using damage::Image;
using damage::Kind;
using damage::PageType;

struct IsqlResult {
  bool exited = false;  // false: killed by a signal or by the time-out
  int status = 0;       // as timeout(1) reports it: 128 + 11 for SIGSEGV, 128 + 9 when timed out
  std::string output;   // stdout and stderr merged, in order
};

// Runs a script through isql-fb in a child process (the engine may crash or hang on a damaged file).
IsqlResult RunIsql(const fs::path& database, const std::string& script, int seconds = 60) {
  const fs::path scriptFile = database.parent_path() / "script.sql";
  std::ofstream(scriptFile) << script;
  const std::string command = "timeout -s KILL " + std::to_string(seconds) + " isql-fb -q -m -user SYSDBA '" +
                              database.string() + "' -i '" + scriptFile.string() + "' 2>&1";
  IsqlResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  const int status = pclose(pipe);
  // timeout reports a killed child as 128 + 9.
  result.exited = WIFEXITED(status) && WEXITSTATUS(status) < 124;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Values of one column from "set list on" output, in order.
std::vector<std::string> Column(const std::string& output, const std::string& name) {
  std::vector<std::string> values;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + " ", 0) != 0) continue;
    const auto start = line.find_first_not_of(' ', name.size());
    values.push_back(start == std::string::npos ? "" : line.substr(start));
  }
  return values;
}

std::string Hex(const std::array<std::uint8_t, 8>& key) {
  std::string text;
  char digits[3];
  for (std::uint8_t b : key) {
    std::snprintf(digits, sizeof digits, "%02X", b);
    text += digits;
  }
  return text;
}

// MASTER: 200 rows, every tenth with a 20,000-byte BLOB (stored on BLOB pages), the rest with a short one (kept
// on data pages). DETAIL: 5,000 rows, a primary key, a foreign key and one more index. WIDE: enough rows for two
// pointer pages at a 4,096-byte page size.
const char* const kSchema = R"(
create table MASTER (ID integer not null primary key, NAME varchar(40), NOTE blob sub_type 1);
create table DETAIL (ID integer not null primary key, MASTER_ID integer not null references MASTER(ID),
                     QTY integer, LABEL varchar(60));
create index DETAIL_QTY on DETAIL(QTY);
create table WIDE (ID integer not null, LABEL varchar(60));
commit;
set term ^;
execute block as
declare i integer = 1;
begin
  while (i <= 200) do begin
    insert into MASTER values (:i, 'master ' || :i,
      case when mod(:i, 10) = 0 then lpad('', 20000, 'blob' || :i) else 'short note ' || :i end);
    i = i + 1;
  end
  i = 1;
  while (i <= 5000) do begin
    insert into DETAIL values (:i, mod(:i, 200) + 1, mod(:i * 7, 1000), 'detail line ' || :i);
    i = i + 1;
  end
  i = 1;
  while (i <= 50000) do begin
    insert into WIDE values (:i, 'wide line ' || :i);
    i = i + 1;
  end
end^
set term ;^
commit;
)";

class DamageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/damage_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    healthy_ = dir_ / "healthy.fdb";
    const IsqlResult created = RunIsql(
        dir_ / "none.fdb", std::string("set sql dialect 1;\ncreate database '") + healthy_.string() +
                               "' user 'SYSDBA' page_size 4096;\n" + kSchema);
    ASSERT_TRUE(fs::exists(healthy_)) << created.output;
    const IsqlResult ids = RunIsql(healthy_, R"(set list on;
select trim(RDB$RELATION_NAME) as NAME, RDB$RELATION_ID as REL from RDB$RELATIONS
  where RDB$RELATION_NAME in ('MASTER', 'DETAIL', 'WIDE') order by RDB$RELATION_NAME;
)");
    const auto names = Column(ids.output, "NAME");
    const auto rels = Column(ids.output, "REL");
    ASSERT_EQ(names.size(), 3u) << ids.output;
    for (std::size_t i = 0; i < names.size(); ++i) relation_[names[i]] = static_cast<std::uint16_t>(std::stoi(rels[i]));
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  static std::uint16_t Rel(const std::string& table) { return relation_.at(table); }
  // The file's pages of the relation as RDB$PAGES lists them, by type.
  static std::vector<std::uint32_t> SystemPages(std::uint16_t relation, int type) {
    const IsqlResult r = RunIsql(healthy_, "set list on;\nselect RDB$PAGE_NUMBER as PAGE from RDB$PAGES where "
                                           "RDB$RELATION_ID = " + std::to_string(relation) +
                                           " and RDB$PAGE_TYPE = " + std::to_string(type) +
                                           " order by RDB$PAGE_SEQUENCE;\n");
    std::vector<std::uint32_t> pages;
    for (const auto& v : Column(r.output, "PAGE")) pages.push_back(static_cast<std::uint32_t>(std::stoul(v)));
    return pages;
  }
  // The record keys the engine gives the table's rows, in natural order.
  static std::vector<std::string> EngineKeys(const std::string& table) {
    const IsqlResult r = RunIsql(healthy_, "set list on;\nselect RDB$DB_KEY as K from " + table + ";\n");
    return Column(r.output, "K");
  }
  // The keys the library computes for every row slot of the relation's data pages, in record-number order.
  static std::vector<std::string> ComputedKeys(const Image& image, std::uint16_t relation) {
    std::vector<std::string> keys;
    for (std::uint32_t page : image.DataPages(relation))
      for (const damage::RecordSlot& slot : image.Records(page))
        if (slot.IsRow())
          keys.push_back(Hex(damage::DbKey(
              relation, damage::RecordNumber(image.PageSize(), image.DataPageSequence(page), slot.line))));
    return keys;
  }
  // A fresh copy of the healthy file with one kind of damage, named after the test case.
  static fs::path DamagedCopy(Kind kind, std::uint16_t relation, damage::Damage* applied = nullptr) {
    Image image(healthy_.string());
    const damage::Damage d = damage::Apply(image, kind, relation);
    if (applied) *applied = d;
    const fs::path copy = dir_ / ("kind" + std::to_string(static_cast<int>(kind)) + ".fdb");
    image.Save(copy.string());
    return copy;
  }

  static inline fs::path dir_;
  static inline fs::path healthy_;
  static inline std::map<std::string, std::uint16_t> relation_;
};

TEST_F(DamageTest, ReadsTheHeaderAndRecordNumberingOfThePageSize) {
  Image image(healthy_.string());
  EXPECT_EQ(image.PageSize(), 4096u);
  EXPECT_EQ(image.FileSize(), std::uint64_t{image.PageCount()} * 4096);
  EXPECT_EQ(image.TypeOf(0), PageType::Header);
  EXPECT_FALSE(image.ReadOnly());
  // (page size - 28) / 17 and ((page size - 32) * 8 / 40) rounded down to a multiple of 8.
  EXPECT_EQ(damage::RecordsPerDataPage(4096), 239u);
  EXPECT_EQ(damage::RecordsPerDataPage(8192), 480u);
  EXPECT_EQ(damage::DataPagesPerPointerPage(4096), 808u);
  EXPECT_EQ(damage::DataPagesPerPointerPage(8192), 1632u);
  EXPECT_EQ(damage::DbKeyLiteral(129, 0), "x'8100000001000000'");
  // Relation 300, record 2^32 + 0x1233: the key holds record number + 1, its 33rd to 40th bit in byte 3.
  EXPECT_EQ(damage::DbKeyLiteral(300, (std::uint64_t{1} << 32) + 0x1233), "x'2C01000134120000'");
}

TEST_F(DamageTest, RejectsAFileThatIsNoDatabase) {
  const fs::path junk = dir_ / "junk.fdb";
  std::ofstream(junk) << std::string(8192, 'x');
  EXPECT_THROW(Image(junk.string()), std::runtime_error);
  EXPECT_THROW(Image((dir_ / "missing.fdb").string()), std::runtime_error);
}

TEST_F(DamageTest, FindsTheRelationsPagesWhereTheEngineKeepsThem) {
  Image image(healthy_.string());
  for (const std::string table : {"MASTER", "DETAIL", "WIDE", "RDB$RELATIONS"}) {
    SCOPED_TRACE(table);
    const std::uint16_t rel = table == "RDB$RELATIONS" ? damage::kRelationsRelation : Rel(table);
    EXPECT_EQ(image.PointerPages(rel), SystemPages(rel, 4));
    ASSERT_TRUE(image.IndexRootPage(rel).has_value());
    EXPECT_EQ(std::vector<std::uint32_t>{*image.IndexRootPage(rel)}, SystemPages(rel, 6));
    // The pointer pages list exactly the data pages, and slot i of pointer page j holds sequence j * n + i.
    const std::vector<std::uint32_t> dataPages = image.DataPages(rel);
    std::vector<std::uint32_t> listed;
    const std::vector<std::uint32_t> pointers = image.PointerPages(rel);
    for (std::size_t j = 0; j < pointers.size(); ++j) {
      const auto slots = image.PointerPageSlots(pointers[j]);
      for (std::size_t i = 0; i < slots.size(); ++i) {
        EXPECT_EQ(image.DataPageSequence(slots[i]), j * damage::DataPagesPerPointerPage(4096) + i);
        listed.push_back(slots[i]);
      }
    }
    EXPECT_EQ(listed, dataPages);
    for (std::uint32_t page : dataPages) EXPECT_EQ(image.RelationOf(page), rel);
  }
  EXPECT_EQ(image.PointerPages(Rel("WIDE")).size(), 2u);
  EXPECT_EQ(image.PointerPageSlots(image.PointerPages(Rel("WIDE"))[0]).size(), damage::DataPagesPerPointerPage(4096));
}

TEST_F(DamageTest, ComputesTheRecordKeysTheEngineGivesEveryRow) {
  Image image(healthy_.string());
  for (const std::string table : {"MASTER", "DETAIL", "WIDE"}) {
    SCOPED_TRACE(table);
    const std::vector<std::string> engine = EngineKeys(table);
    EXPECT_EQ(engine.size(), table == "MASTER" ? 200u : table == "DETAIL" ? 5000u : 50000u);
    EXPECT_EQ(ComputedKeys(image, Rel(table)), engine);
  }
}

TEST_F(DamageTest, AKeyLiteralFetchesExactlyItsRecordAndAMissingOneNothing) {
  Image image(healthy_.string());
  const std::uint16_t rel = Rel("DETAIL");
  const std::vector<std::uint32_t> pages = image.DataPages(rel);
  const std::uint32_t page = pages[pages.size() / 2];
  const std::uint32_t sequence = image.DataPageSequence(page);
  const auto lines = image.Records(page);
  const std::string present = damage::DbKeyLiteral(rel, damage::RecordNumber(4096, sequence, 3));
  const std::string pastLines = damage::DbKeyLiteral(rel, damage::RecordNumber(4096, sequence, lines.size() + 5));
  const std::string pastPages = damage::DbKeyLiteral(rel, damage::RecordNumber(4096, sequence + 1000, 0));
  const IsqlResult r = RunIsql(healthy_, "set list on;\nselect RDB$DB_KEY as K from DETAIL where RDB$DB_KEY = " +
                                             present + ";\nselect count(*) as N from DETAIL where RDB$DB_KEY in (" +
                                             pastLines + ", " + pastPages + ");\n");
  EXPECT_EQ(Column(r.output, "K"), std::vector<std::string>{present.substr(2, 16)});
  EXPECT_EQ(Column(r.output, "N"), std::vector<std::string>{"0"}) << r.output;
}

TEST_F(DamageTest, FindsIndexAndBlobPagesOfEachRelation) {
  Image image(healthy_.string());
  // DETAIL has three indices (ids 0, 1, 2 on its b-tree pages), MASTER one; each has at least one leaf.
  for (int id = 0; id < 3; ++id) EXPECT_FALSE(image.IndexPages(Rel("DETAIL"), 0, id).empty()) << id;
  EXPECT_TRUE(image.IndexPages(Rel("DETAIL"), 0, 3).empty());
  EXPECT_FALSE(image.IndexPages(Rel("MASTER"), 0, 0).empty());
  EXPECT_TRUE(image.IndexPages(Rel("MASTER"), 0, 1).empty());
  for (std::uint32_t page : image.IndexPages(Rel("DETAIL"))) {
    EXPECT_EQ(image.TypeOf(page), PageType::IndexBtree);
    EXPECT_EQ(image.RelationOf(page), Rel("DETAIL"));
  }
  // MASTER's twenty large BLOBs: 20,000 bytes take 5 pages of 4,096 each. (System tables keep BLOB pages too.)
  const std::vector<std::uint32_t> blobs = image.BlobPages(Rel("MASTER"));
  EXPECT_EQ(std::set<std::uint32_t>(blobs.begin(), blobs.end()).size(), 20u * 5);
  for (std::uint32_t page : blobs) EXPECT_EQ(image.TypeOf(page), PageType::Blob) << page;
  EXPECT_TRUE(image.BlobPages(Rel("DETAIL")).empty());
}

// Where each kind may change bytes: [from, to) within the page (for every page it reports).
struct Allowed {
  std::uint32_t from;
  std::uint32_t to;
};

Allowed AllowedRange(const Image& healthy, const damage::Damage& d) {
  const std::uint32_t page = d.pages.front();
  const std::uint8_t* p = healthy.Bytes().data() + healthy.PageOffset(page);
  switch (d.kind) {
    case Kind::DataRecords:
    case Kind::SystemTablePage:
    case Kind::ReadOnlyRelations: {
      std::uint32_t lowest = healthy.PageSize();
      for (const auto& slot : healthy.Records(page))
        if (slot.length) lowest = std::min<std::uint32_t>(lowest, slot.offset);
      return {lowest, healthy.PageSize()};
    }
    case Kind::GarbledRecord: {
      const auto slot = healthy.Records(page).at(*d.line);
      EXPECT_TRUE(slot.IsRow());
      return {slot.offset + 13u, slot.offset + std::uint32_t{slot.length}};
    }
    case Kind::DataPageHeader: return {0, 24};
    case Kind::BlobPage: return {2, healthy.PageSize()};
    case Kind::IndexPage: return {39, static_cast<std::uint32_t>(p[30] | p[31] << 8)};
    case Kind::PointerPage: return {32, 32 + 4 * static_cast<std::uint32_t>(healthy.PointerPageSlots(page).size())};
    case Kind::ZeroedPages: return {0, healthy.PageSize()};
    case Kind::Truncated: return {0, 0};
  }
  return {0, 0};
}

class DamageKindTest : public DamageTest, public ::testing::WithParamInterface<Kind> {};

TEST_P(DamageKindTest, ChangesOnlyTheBytesItAimsAtAndTheSameEveryTime) {
  const Kind kind = GetParam();
  const Image healthy(healthy_.string());
  const std::uint16_t rel = kind == Kind::BlobPage ? Rel("MASTER") : Rel("DETAIL");
  Image first(healthy_.string());
  const damage::Damage d = damage::Apply(first, kind, rel);
  SCOPED_TRACE(d.description);
  ASSERT_FALSE(d.pages.empty());

  Image second(healthy_.string());
  damage::Apply(second, kind, rel);
  EXPECT_EQ(first.Bytes(), second.Bytes());
  const fs::path saved = dir_ / "saved.fdb";
  first.Save(saved.string());
  EXPECT_EQ(Image(saved.string()).Bytes(), first.Bytes());

  const auto& before = healthy.Bytes();
  const auto& after = first.Bytes();
  if (kind == Kind::Truncated) {
    EXPECT_EQ(after.size(), std::size_t{d.pages.front()} * healthy.PageSize());
    EXPECT_TRUE(std::equal(after.begin(), after.end(), before.begin()));
    EXPECT_EQ(d.pages.back(), healthy.PageCount() - 1);
    EXPECT_EQ(healthy.TypeOf(d.pages.front()), PageType::Data);
    return;
  }
  ASSERT_EQ(after.size(), before.size());
  const Allowed allowed = AllowedRange(healthy, d);
  std::set<std::uint32_t> hit(d.pages.begin(), d.pages.end());
  std::size_t changed = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] == after[i]) continue;
    ++changed;
    const auto page = static_cast<std::uint32_t>(i / healthy.PageSize());
    const auto at = static_cast<std::uint32_t>(i % healthy.PageSize());
    if (kind == Kind::ReadOnlyRelations && page == 0) {
      EXPECT_EQ(at, 42u) << "only the header's flags may change";
      continue;
    }
    ASSERT_TRUE(hit.count(page)) << "byte " << i << " changed on page " << page;
    ASSERT_TRUE(at >= allowed.from && at < allowed.to) << "byte " << at << " of page " << page;
  }
  EXPECT_GT(changed, 0u);
  EXPECT_EQ(first.ReadOnly(), kind == Kind::ReadOnlyRelations);

  switch (kind) {
    case Kind::DataRecords:
    case Kind::GarbledRecord:
    case Kind::DataPageHeader:
    case Kind::ZeroedPages:
      EXPECT_EQ(healthy.TypeOf(d.pages.front()), PageType::Data);
      EXPECT_EQ(healthy.RelationOf(d.pages.front()), rel);
      // The middle data page: pages before and after it stay intact.
      EXPECT_NE(d.pages.front(), healthy.DataPages(rel).front());
      EXPECT_NE(d.pages.front(), healthy.DataPages(rel).back());
      break;
    case Kind::BlobPage: EXPECT_EQ(first.TypeOf(d.pages.front()), PageType::Blob); break;
    case Kind::IndexPage:
      // A leaf of the relation's first index: the one keyed look-ups by primary key go through.
      EXPECT_NE(std::find(healthy.IndexPages(rel, 0, 0).begin(), healthy.IndexPages(rel, 0, 0).end(),
                          d.pages.front()),
                healthy.IndexPages(rel, 0, 0).end());
      break;
    case Kind::PointerPage: EXPECT_EQ(d.pages.front(), healthy.PointerPages(rel).front()); break;
    case Kind::SystemTablePage:
    case Kind::ReadOnlyRelations:
      EXPECT_EQ(d.pages.front(), healthy.DataPages(damage::kRelationsRelation).front());
      break;
    case Kind::Truncated: break;
  }
  if (kind == Kind::DataPageHeader) {
    EXPECT_EQ(first.TypeOf(d.pages.front()), PageType::Undefined);
  }
  if (kind == Kind::ZeroedPages) {
    EXPECT_EQ(d.pages.size(), 8u);
    for (std::uint32_t page : d.pages) EXPECT_EQ(first.TypeOf(page), PageType::Undefined);
  }
}

INSTANTIATE_TEST_SUITE_P(AllKinds, DamageKindTest, ::testing::ValuesIn(damage::kAllKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           std::string name(damage::Name(info.param));
                           name.erase(std::remove_if(name.begin(), name.end(),
                                                     [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }),
                                      name.end());
                           return name;
                         });

// The kinds that hit DETAIL's data: the engine's natural scan stops with an error at the damaged page, after
// exactly the rows on the pages before it. After a page error the attachment still answers; after a consistency
// check it refuses everything until it is dropped. Either way a new attachment reads the other table whole.
struct ScanCase {
  Kind kind;
  const char* error;        // a part of the engine's message
  bool extraRowsOnPage;     // GarbledRecord: the rows before the damaged record on its page come through too
  bool attachmentAnswers;   // the same attachment still runs a statement after the error
};

TEST_F(DamageTest, TheEngineStopsTheNaturalScanAtTheDamagedPage) {
  const ScanCase cases[] = {
      // What random record bytes make the engine say depends on the bytes (here a consistency check).
      {Kind::DataRecords, "internal Firebird consistency check", false, false},
      {Kind::GarbledRecord, "internal Firebird consistency check", true, false},
      {Kind::DataPageHeader, "is of wrong type (expected data, found purposely undefined)", false, true},
      {Kind::ZeroedPages, "is of wrong type (expected data, found purposely undefined)", false, true},
      {Kind::Truncated, "File size is less than expected", false, true},
  };
  const Image healthy(healthy_.string());
  const std::uint16_t rel = Rel("DETAIL");
  for (const ScanCase& c : cases) {
    damage::Damage d{c.kind, {}, std::nullopt, {}};
    const fs::path copy = DamagedCopy(c.kind, rel, &d);
    SCOPED_TRACE(d.description);
    std::size_t expected = 0;
    for (std::uint32_t page : healthy.DataPages(rel)) {
      if (page == d.pages.front()) break;
      for (const auto& slot : healthy.Records(page)) expected += slot.IsRow();
    }
    if (c.extraRowsOnPage) {
      for (const auto& slot : healthy.Records(d.pages.front())) expected += slot.IsRow() && slot.line < *d.line;
    }
    const IsqlResult scan =
        RunIsql(copy, "set list on;\nselect * from DETAIL;\nselect count(*) as N from MASTER;\n");
    ASSERT_TRUE(scan.exited) << "the scan did not end by itself";
    EXPECT_NE(scan.output.find(c.error), std::string::npos) << scan.output.substr(scan.output.size() - 400);
    EXPECT_EQ(Column(scan.output, "ID").size(), expected);
    EXPECT_EQ(Column(scan.output, "N").size(), c.attachmentAnswers ? 1u : 0u);
    EXPECT_EQ(scan.output.find("can't continue after bugcheck") == std::string::npos, c.attachmentAnswers);
    const IsqlResult again = RunIsql(copy, "set list on;\nselect count(*) as N from MASTER;\n");
    EXPECT_EQ(Column(again.output, "N"), std::vector<std::string>{"200"}) << again.output;
  }
}

// The kinds the program must survive rather than read: each makes the engine crash, hang or fail in a way the
// tests of the salvage run count on. (If an engine update stops doing so, these kinds no longer test that.)
TEST_F(DamageTest, TheEngineCrashesOrHangsOnTheKindsThatAreMeantToKillIt) {
  const std::string listing =
      "Select RDB$RELATION_NAME from RDB$RELATIONS  where RDB$VIEW_BLR is NULL and RDB$SYSTEM_FLAG = 0 "
      "ORDER BY RDB$RELATION_NAME;\n";
  struct Case {
    Kind kind;
    std::string table;
    std::string script;
    int status;          // 139: SIGSEGV, 137: killed at the time-out, 1: isql reported a failed statement
    const char* output;  // a part of what isql printed before
  };
  // Keyed look-ups across the whole ID range: one of them goes through the garbled primary-key leaf.
  std::string lookups;
  for (int id = 25; id <= 5000; id += 50) lookups += "select * from DETAIL where ID = " + std::to_string(id) + ";\n";
  const Case cases[] = {
      {Kind::IndexPage, "DETAIL", lookups, 139, ""},
      {Kind::ReadOnlyRelations, "", listing, 139, ""},
      {Kind::BlobPage, "MASTER", "set blob all;\nselect * from MASTER;\n", 137, "cannot find BLOB page"},
      {Kind::SystemTablePage, "", listing, 1, "Statement failed"},
      {Kind::PointerPage, "DETAIL", "set list on;\nselect * from DETAIL;\n", 1, "Statement failed"},
  };
  for (const Case& c : cases) {
    damage::Damage d{c.kind, {}, std::nullopt, {}};
    const fs::path copy = DamagedCopy(c.kind, c.table.empty() ? 0 : Rel(c.table), &d);
    SCOPED_TRACE(d.description);
    const IsqlResult r = RunIsql(copy, c.script + "select 'ANSWERS' from rdb$database;\n", 10);
    EXPECT_EQ(r.status, c.status) << r.output.substr(0, 2000);
    EXPECT_NE(r.output.find(c.output), std::string::npos) << r.output.substr(0, 2000);
    // A new process attaches and reads the file's healthy parts.
    const IsqlResult after = RunIsql(copy, "set list on;\nselect count(*) as N from RDB$DATABASE;\n");
    EXPECT_EQ(Column(after.output, "N"), std::vector<std::string>{"1"}) << after.output;
  }
}

}  // namespace
