// Reading rows from a database file's pages without the engine, on copies of small healthy databases built
// here (4 KiB and 8 KiB pages) and damaged deterministically: the rows read equal the original's, BLOBs
// included, for every kind of damage that leaves the rows' own pages whole. Records that need the
// transaction inventory (committed updates and deletes, an update left uncommitted), fragmented wide rows
// and BLOBs of levels 0, 1 and 2 are part of the fixture. Random damage to data pages never makes the reader
// read out of bounds or hand over a row from an intact page that differs from the original.

#include "db/query.h"
#include "pages/page_reader.h"
#include "pages/record_compression.h"
#include "pages/record_keys.h"
#include "salvage/page_proof.h"
#include "salvage/page_tier.h"
#include "tests/support/damage.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#ifndef PAGE_READER_RANDOM_CASES
#define PAGE_READER_RANDOM_CASES 40
#endif

namespace {

using namespace salvage::pages;
using testsupport::Row;
using testsupport::TempDatabase;

struct TableInfo {
  std::uint16_t relation = 0;
  std::vector<ColumnType> columns;
  std::map<std::int64_t, std::string> rows;         // by ID, as the engine returns them
  std::map<std::uint64_t, std::string> byRecord;    // by record number
};

struct Original {
  std::unique_ptr<TempDatabase> db;
  std::map<std::string, TableInfo> tables;
};

const std::vector<std::string> kTables = {"MASTER", "WIDE", "DOCS"};

// Deterministic bytes that the record compression cannot shorten.
std::string Noise(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

// The relation id the engine gave a table.
std::uint16_t RelationId(db::Database& database, db::Transaction& transaction, const std::string& name) {
  db::Query q(database, transaction, "RelationId");
  q.SetSQL("Select RDB$RELATION_ID from RDB$RELATIONS where RDB$RELATION_NAME = '" + name + "'");
  q.Open();
  const auto relation = static_cast<std::uint16_t>(q.Field(0).AsInteger());
  q.Close();
  return relation;
}

void Describe(Original& o) {
  testsupport::Connection connection(*o.db);
  for (const std::string& name : kTables) {
    TableInfo& t = o.tables[name];
    t.relation = RelationId(connection.database, connection.transaction, name);
    db::Query q(connection.database, connection.transaction, "q");
    t.columns = ReadColumnTypes(connection.database, connection.transaction, name);
    std::string select = "Select ";
    for (const ColumnType& c : t.columns) select += c.name + ", ";
    q.SetSQL(select + name + ".RDB$DB_KEY from " + name);
    for (q.Open(); !q.Eof(); q.Next()) {
      Row row;
      for (std::size_t i = 0; i + 1 < q.FieldCount(); ++i) row.push_back(q.Field(i));
      const auto number = salvage::RecordNumberOfKey(q.Field(q.FieldCount() - 1).AsText());
      t.rows[row[0].AsInteger()] = testsupport::FlatRow(row);
      if (number) t.byRecord[*number] = testsupport::FlatRow(row);
    }
    q.Close();
  }
  if (connection.transaction.InTransaction()) connection.transaction.Commit();
  connection.database.Disconnect();
}

// MASTER: many small rows of every common type over many data pages, some updated and some deleted after
// they were written; WIDE: rows longer than a page, so split into fragments; DOCS: BLOBs of every level.
std::unique_ptr<Original> Build(int pageSize, bool levelTwoBlob) {
  auto o = std::make_unique<Original>();
  o->db = std::make_unique<TempDatabase>(
      std::vector<std::string>{
          "create table MASTER (ID integer not null primary key, NAME varchar(40), TITLE varchar(30) character set "
          "UTF8, AMOUNT numeric(9,2), CREATED date, CODE char(6), RATIO double precision, SMALL smallint, "
          "NOTE blob sub_type 1)",
          "create table WIDE (ID integer not null primary key, BODY varchar(16000))",
          "create table DOCS (ID integer not null primary key, DATA blob sub_type 0)",
          R"(execute block as
declare i integer = 1;
declare j integer;
declare s varchar(16000);
begin
  while (i <= 3000) do begin
    insert into MASTER values (:i, case when mod(:i, 13) = 0 then null else 'name ' || :i end, 'title ' || :i,
      :i * 1.25, cast('2020-01-01' as date) + mod(:i, 400), 'C' || mod(:i, 97), :i / 7.0, mod(:i, 300),
      case when mod(:i, 5) = 0 then 'memo of row ' || :i else null end);
    i = i + 1;
  end
  i = 1;
  while (i <= 40) do begin
    s = '';
    j = 0;
    while (char_length(s) < 4000 + 250 * i) do begin
      s = s || 'w' || :i || '.' || :j || ';';
      j = j + 1;
    end
    insert into WIDE values (:i, :s);
    i = i + 1;
  end
end)",
          "update MASTER set NAME = 'changed ' || ID, AMOUNT = AMOUNT + 1 where mod(ID, 7) = 0",
          "delete from MASTER where mod(ID, 11) = 0",
          "update WIDE set BODY = BODY || 'x' where mod(ID, 5) = 0",
      },
      "source.fdb", 1, pageSize);
  {
    testsupport::Connection connection(*o->db);
    db::Query insert(connection.database, connection.transaction, "Insert");
    insert.SetSQL("insert into DOCS values (:ID, :DATA)");
    std::vector<std::size_t> sizes = {100, 2500, 30000, 200000};
    if (levelTwoBlob) sizes.push_back(5u << 20);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      insert.SetParam("ID", db::Value::Integer(static_cast<std::int64_t>(i + 1)));
      insert.SetParam("DATA", db::Value::Blob(Noise(sizes[i], static_cast<std::uint32_t>(i)), false));
      insert.ExecSQL();
    }
    connection.database.Disconnect();
  }
  Describe(*o);
  return o;
}

const Original& Fixture(int pageSize) {
  static std::map<int, std::unique_ptr<Original>> built;
  auto& o = built[pageSize];
  if (!o) o = Build(pageSize, pageSize == 4096);
  return *o;
}

// A data page that holds fragments and back versions only: it has no place in the table's sequence (its own
// says 0).
bool IsFragmentPage(const damage::Image& image, std::uint32_t page) {
  return image.Bytes()[image.PageOffset(page) + 1] & 1;
}

struct TableRead {
  std::map<std::int64_t, std::string> rows;
  std::vector<std::string> losses;
  std::map<std::uint64_t, std::string> byRecord;
  std::set<std::uint64_t> lostRecords;
  std::map<std::uint64_t, std::uint32_t> pageOf;
  std::map<std::uint64_t, std::vector<std::uint32_t>> otherPagesOf;
  std::uint64_t blobLosses = 0;
  bool layoutFromFile = false;
};

TableRead ReadTable(const PageReader& reader, const FileFormats& formats, const TableInfo& table) {
  TableRead read;
  const TableLayouts layouts(formats, table.relation, table.columns);
  read.layoutFromFile = layouts.FromFile();
  ReadTableRows(
      reader, table.relation, table.columns, layouts,
      [&](PageRow& row) {
        const std::string line = testsupport::FlatRow(row.row.values);
        read.rows[row.row.values.at(0).AsInteger()] = line;
        read.byRecord[row.at.number] = line;
        read.pageOf[row.at.number] = row.at.page;
        read.otherPagesOf[row.at.number] = row.otherPages;
        read.blobLosses += row.row.blobLosses.size();
        return true;
      },
      [&](const RecordLoss& loss) {
        read.losses.push_back("page " + std::to_string(loss.at.page) + " line " + std::to_string(loss.at.line) +
                              ": " + loss.reason);
        read.lostRecords.insert(loss.at.number);
        read.pageOf[loss.at.number] = loss.at.page;
      });
  return read;
}

std::string TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "page-reader-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
  return pattern;
}

struct FolderGuard {
  std::string path = TempFolder();
  ~FolderGuard() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// ---------------------------------------------------------------------------------------------------------
// The pieces on their own.

TEST(RecordCompression, ExpandsRunsAndLiteralsAndRefusesWhatRunsPastItsEnd) {
  struct Case {
    std::vector<std::uint8_t> in;
    bool ok;
    std::vector<std::uint8_t> out;
  };
  const std::vector<Case> cases = {
      {{3, 'a', 'b', 'c'}, true, {'a', 'b', 'c'}},
      {{0xFD, 'x', 1, 'y'}, true, {'x', 'x', 'x', 'y'}},
      {{0, 2, 'a', 'b', 0}, true, {'a', 'b'}},  // a zero control byte is a fragment boundary
      {{4, 'a', 'b'}, false, {}},                // literal run cut short
      {{0x80}, false, {}},                       // repeat without its byte
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out;
    EXPECT_EQ(Decompress(c.in, out, 100), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.out);
    }
  }
  std::vector<std::uint8_t> out;
  EXPECT_FALSE(Decompress(std::vector<std::uint8_t>{0x80, 'z'}, out, 127)) << "128 bytes exceed the limit";
}

// Where a record ends when only its expanded length is known: the bytes that expand to exactly that length.
TEST(RecordCompression, ARecordEndsWhereItsExpandedLengthIsReached) {
  struct Case {
    std::vector<std::uint8_t> in;
    std::size_t expanded;
    std::optional<std::size_t> length;
  };
  const std::vector<Case> cases = {
      {{3, 'a', 'b', 'c', 9, 9}, 3, 4},           // what follows is not the record's
      {{0xFD, 'x', 2, 'y', 'z', 7}, 5, 5},
      {{0xFD, 'x'}, 2, std::nullopt},             // a run past the length: no record of it starts here
      {{3, 'a'}, 3, std::nullopt},                // the bytes end first
      {{0, 2, 'a', 'b'}, 2, std::nullopt},        // a fragment's zero control byte
      {{0x80, 'z', 1, 'q'}, 129, 4},
  };
  for (const Case& c : cases) EXPECT_EQ(CompressedLength(c.in, c.expanded), c.length) << c.expanded;
}

TEST(RecordCompression, DifferencesReplaceAndSkipWithinTheRecord) {
  std::vector<std::uint8_t> record = {1, 2, 3, 4, 5};
  EXPECT_TRUE(ApplyDifferences(std::vector<std::uint8_t>{0xFE, 2, 9, 9}, record));  // skip 2, replace 2
  EXPECT_EQ(record, (std::vector<std::uint8_t>{1, 2, 9, 9, 5}));
  EXPECT_FALSE(ApplyDifferences(std::vector<std::uint8_t>{0xFC, 2, 9, 9}, record)) << "skip 4, then 2 past the end";
}

TEST(RecordFormatTest, TextMustBeValidInItsCharacterSet) {
  struct Case {
    std::string text;
    int charset;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"plain", 4, true},         {"gr\xC3\xBC\xC3\x9F" "e", 4, true}, {"\xC3", 4, false},
      {"\xC0\xAF", 4, false},     {"\xED\xA0\x80", 4, false},          {"\xE9t\xE9", 0, true},
      {"\xE9t\xE9", 2, false},    {"\xE9t\xE9", 21, true},             {"\xF4\x90\x80\x80", 3, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidText(c.text, c.charset), c.valid) << c.text << " in " << c.charset;
}

// ---------------------------------------------------------------------------------------------------------
// Whole files.

enum class FileDamage {
  None, PointerPage, RelationsPage, PagesPage, FormatsPages, HeaderPage, InventoryPages,
  DataPageHeaderGarbled, DataPageHeaderZeroed, SequenceOfTheNextPage, SequenceOfThePreviousPage
};

const char* Name(FileDamage d) {
  switch (d) {
    case FileDamage::None: return "none";
    case FileDamage::PointerPage: return "a table's pointer page";
    case FileDamage::RelationsPage: return "an RDB$RELATIONS page";
    case FileDamage::PagesPage: return "the RDB$PAGES page";
    case FileDamage::FormatsPages: return "the RDB$FORMATS pages";
    case FileDamage::HeaderPage: return "the header page";
    case FileDamage::InventoryPages: return "the transaction inventory pages";
    case FileDamage::DataPageHeaderGarbled: return "a data page's relation, sequence and line count";
    case FileDamage::DataPageHeaderZeroed: return "a data page's header zeroed";
    case FileDamage::SequenceOfTheNextPage: return "a data page claims the next one's place";
    case FileDamage::SequenceOfThePreviousPage: return "a data page claims the previous one's place";
  }
  return "?";
}

void Apply(damage::Image& image, FileDamage kind, std::uint16_t relation) {
  constexpr std::uint32_t kSeed = 77;
  switch (kind) {
    case FileDamage::None: break;
    case FileDamage::PointerPage: damage::Apply(image, damage::Kind::PointerPage, relation); break;
    case FileDamage::RelationsPage: damage::Apply(image, damage::Kind::SystemTablePage, relation); break;
    case FileDamage::PagesPage: image.GarbleRecordArea(image.DataPages(0).at(0), kSeed); break;
    case FileDamage::FormatsPages:
      for (std::uint32_t page : image.DataPages(8)) image.GarbleRecordArea(page, kSeed);
      break;
    case FileDamage::HeaderPage: image.Garble(0, 0, image.PageSize(), kSeed); break;
    case FileDamage::InventoryPages:
      for (std::uint32_t page : image.PagesOfType(damage::PageType::TransactionInventory))
        image.Garble(page, 0, image.PageSize(), kSeed);
      break;
    default: {
      // A data page of the table in the middle of its sequence; its own header is what is damaged.
      std::vector<std::uint32_t> pages;
      for (std::uint32_t page : image.DataPages(relation))
        if (!IsFragmentPage(image, page)) pages.push_back(page);
      const std::size_t middle = pages.size() / 2;
      const std::uint32_t page = pages.at(middle);
      if (kind == FileDamage::DataPageHeaderGarbled) image.Garble(page, 16, 8, kSeed);
      if (kind == FileDamage::DataPageHeaderZeroed) image.ZeroPageHeader(page);
      auto claim = [&](std::uint32_t other) {
        const std::uint32_t sequence = image.DataPageSequence(other);
        image.Write(image.PageOffset(page) + 16, {static_cast<std::uint8_t>(sequence), static_cast<std::uint8_t>(sequence >> 8),
                                                  static_cast<std::uint8_t>(sequence >> 16), static_cast<std::uint8_t>(sequence >> 24)});
      };
      if (kind == FileDamage::SequenceOfTheNextPage) claim(pages.at(middle + 1));
      if (kind == FileDamage::SequenceOfThePreviousPage) claim(pages.at(middle - 1));
      break;
    }
  }
}

class PageReaderDamage : public ::testing::TestWithParam<int> {};

TEST_P(PageReaderDamage, EveryRowIsReadAsTheOriginalHasIt) {
  const Original& original = Fixture(GetParam());
  FolderGuard folder;
  const damage::Image healthy(original.db->path());
  for (FileDamage kind : {FileDamage::None, FileDamage::PointerPage, FileDamage::RelationsPage, FileDamage::PagesPage,
                          FileDamage::FormatsPages, FileDamage::HeaderPage, FileDamage::InventoryPages,
                          FileDamage::DataPageHeaderGarbled, FileDamage::DataPageHeaderZeroed,
                          FileDamage::SequenceOfTheNextPage, FileDamage::SequenceOfThePreviousPage}) {
    SCOPED_TRACE(Name(kind));
    damage::Image image = healthy;
    Apply(image, kind, original.tables.at("MASTER").relation);
    const std::string path = folder.path + "/damaged.fdb";
    image.Save(path);
    const PageReader reader(path);
    EXPECT_EQ(reader.PageSize(), static_cast<std::uint32_t>(GetParam()));
    const FileFormats formats = FileFormats::Read(reader);
    for (const auto& [name, table] : original.tables) {
      SCOPED_TRACE(name);
      const TableRead read = ReadTable(reader, formats, table);
      EXPECT_EQ(read.layoutFromFile, kind != FileDamage::FormatsPages);
      EXPECT_TRUE(read.losses.empty()) << read.losses.front();
      EXPECT_EQ(read.blobLosses, 0u);
      ASSERT_EQ(read.rows.size(), table.rows.size());
      EXPECT_TRUE(read.rows == table.rows);
      EXPECT_TRUE(read.byRecord == table.byRecord) << "rows carry the record numbers the engine gives them";
    }
    const bool headerGone = kind == FileDamage::HeaderPage;
    const bool inventoryGone = kind == FileDamage::InventoryPages;
    // A data page whose header lost its place is read where the pointer page puts it, and the log says so.
    const bool placedByPointerPage = kind >= FileDamage::DataPageHeaderGarbled;
    EXPECT_EQ(reader.Notes().size(), (headerGone ? 2u : 0u) + (inventoryGone ? 1u : 0u) + (placedByPointerPage ? 1u : 0u));
    if (placedByPointerPage && !reader.Notes().empty()) {
      EXPECT_NE(reader.Notes().back().find("1 data page of the source file with a damaged header"), std::string::npos)
          << reader.Notes().back();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PageSizes, PageReaderDamage, ::testing::Values(4096, 8192));

TEST(PageReaderFixture, HoldsFragmentedRowsAndBlobsOfEveryLevel) {
  const Original& original = Fixture(4096);
  const damage::Image image(original.db->path());
  std::set<int> levels;
  for (std::uint32_t page : image.DataPages(original.tables.at("DOCS").relation))
    for (const damage::RecordSlot& slot : image.Records(page))
      if (slot.flags & damage::kRecordBlob) levels.insert(image.Bytes()[image.PageOffset(page) + slot.offset + 12]);
  EXPECT_EQ(levels, (std::set<int>{0, 1, 2}));
  int fragmented = 0;
  for (std::uint32_t page : image.DataPages(original.tables.at("WIDE").relation))
    for (const damage::RecordSlot& slot : image.Records(page))
      if (slot.flags & damage::kRecordIncomplete) ++fragmented;
  EXPECT_GE(fragmented, 30);
}

// A relation's layout is proven on the whole relation before anything is read: the columns that are its own
// pass, with the file's formats or without them; columns of another layout fail the checks on most records and
// are refused; and rows the engine delivered that the pages give otherwise refuse the relation too.
TEST(PageProof, ProvesTheTablesOwnLayoutAndRefusesAnother) {
  const Original& original = Fixture(4096);
  const TableInfo& master = original.tables.at("MASTER");
  const PageReader reader(original.db->path());
  const FileFormats formats = FileFormats::Read(reader);
  // Some rows as the engine delivers them, with their record numbers.
  std::vector<EngineRow> engineRows;
  for (const auto& row : original.db->Rows("select ID, NAME, AMOUNT, CREATED, RDB$DB_KEY from MASTER where ID < 40"))
    engineRows.push_back({*salvage::RecordNumberOfKey(row.at(4).AsText()),
                          {{"ID", row.at(0)}, {"NAME", row.at(1)}, {"AMOUNT", row.at(2)}, {"CREATED", row.at(3)}}});
  ASSERT_GT(engineRows.size(), 30u);
  std::vector<EngineRow> changed = engineRows;
  changed[7].values[1].second = db::Value::Text("not what the source holds");
  auto shorterName = master.columns;
  for (ColumnType& c : shorterName)
    if (c.name == "NAME") c.length = 20;
  const FileFormats none;
  struct Case {
    const char* what;
    const FileFormats& formats;
    std::vector<ColumnType> columns;
    const std::vector<EngineRow>& engine;
    bool proven;
    const char* why;
  } cases[] = {
      {"its own columns, the file's formats", formats, master.columns, engineRows, true, ""},
      {"its own columns, no formats", none, master.columns, engineRows, true, ""},
      {"a shorter NAME, no formats", none, shorterName, {}, false, "do not fit the table's columns"},
      {"another table's columns, no formats", none, original.tables.at("WIDE").columns, {}, false,
       "do not fit the table's columns"},
      {"a row the engine read otherwise", formats, master.columns, changed, false,
       "holds another NAME than the database engine read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TableLayouts layouts(c.formats, master.relation, c.columns);
    const RelationProof proof = ProveRelation(reader, master.relation, c.columns, layouts, c.engine);
    EXPECT_EQ(proof.proven, c.proven) << proof.why;
    EXPECT_NE(proof.why.find(c.why), std::string::npos) << proof.why;
    // A row read otherwise ends the reading there; the other cases read every record.
    if (&c.engine != &changed) {
      EXPECT_EQ(proof.held, master.rows.size());
    }
    if (c.proven) {
      EXPECT_EQ(proof.fitting, master.rows.size());
      EXPECT_EQ(proof.compared, c.engine.size()) << "every engine row is found again and compared";
    }
  }
}

// A sector zeroed over the end of a data page's line index: the page still counts its lines, but the last
// entries are empty, which the engine never leaves. Each of those lines is a loss with the reason; every other
// record of the page and of the table is read as the original has it.
TEST(PageReaderLineIndex, AZeroedEndOfTheLineIndexIsLostRecordByRecord) {
  const Original& original = Fixture(4096);
  const TableInfo& master = original.tables.at("MASTER");
  FolderGuard folder;
  damage::Image image(original.db->path());
  std::vector<std::uint32_t> pages;
  for (std::uint32_t page : image.DataPages(master.relation))
    if (!IsFragmentPage(image, page)) pages.push_back(page);
  const std::uint32_t page = pages.at(pages.size() / 2);
  const std::uint32_t count = image.Bytes()[image.PageOffset(page) + 22] | image.Bytes()[image.PageOffset(page) + 23] << 8;
  ASSERT_GT(count, 20u);
  constexpr std::uint32_t kZeroed = 12;
  image.Write(image.PageOffset(page) + 24 + (count - kZeroed) * 4, std::vector<std::uint8_t>(kZeroed * 4, 0));
  const std::string path = folder.path + "/damaged.fdb";
  image.Save(path);
  const PageReader reader(path);
  const TableRead read = ReadTable(reader, FileFormats::Read(reader), master);
  std::set<std::uint64_t> zeroed;
  for (std::uint32_t line = count - kZeroed; line < count; ++line)
    zeroed.insert(salvage::RecordNumber(4096, image.DataPageSequence(page), line));
  EXPECT_EQ(read.lostRecords, zeroed);
  ASSERT_FALSE(read.losses.empty());
  EXPECT_NE(read.losses.front().find("the line index of page " + std::to_string(page) + " is damaged"), std::string::npos)
      << read.losses.front();
  for (const auto& [number, line] : master.byRecord) {
    if (zeroed.count(number)) continue;
    const auto it = read.byRecord.find(number);
    ASSERT_NE(it, read.byRecord.end()) << "record " << number;
    EXPECT_EQ(it->second, line);
  }
  EXPECT_EQ(read.byRecord.size() + zeroed.size() - std::count_if(zeroed.begin(), zeroed.end(), [&](std::uint64_t n) {
              return !master.byRecord.count(n);
            }),
            master.byRecord.size());
}

// The same damage on a page that was only ever added to: its records lie edge to edge from the page's end down,
// in line order, so those of the zeroed lines are found on the page and read as the original has them. Where
// anything but zeros lies below the lowest record (bytes a removed or moved record leaves), or a record is cut
// by the zeroed sector, which record belongs to which line is not proven, and each zeroed line is a loss.
TEST(PageReaderLineIndex, RecordsUnderAZeroedEndAreReadWhereTheirPlacesAreProven) {
  // Small rows on 8 KiB pages, so that a page's line index reaches past its first 512 bytes.
  TempDatabase source({"create table T (ID integer not null primary key, NAME varchar(12), N integer)",
                       "execute block as declare i integer = 1; begin while (i <= 1500) do begin insert into T "
                       "values (:i, 'r' || lpad('', mod(:i, 7), 'x'), :i * 7); i = i + 1; end end"},
                      "appended.fdb", 3, 8192);
  db::Database database("Describe");
  source.Configure(database);
  database.Connect();
  db::Transaction transaction(database, "t");
  TableInfo table{RelationId(database, transaction, "T"), ReadColumnTypes(database, transaction, "T"), {}, {}};
  if (transaction.InTransaction()) transaction.Commit();
  database.Disconnect();
  for (const Row& row : source.Rows("select ID, NAME, N, RDB$DB_KEY from T")) {
    const std::string line = testsupport::FlatRow(Row(row.begin(), row.end() - 1));
    table.rows[row[0].AsInteger()] = line;
    table.byRecord[*salvage::RecordNumberOfKey(row.back().AsText())] = line;
  }
  ASSERT_EQ(table.rows.size(), 1500u);

  const damage::Image healthy(source.path());
  const std::vector<std::uint32_t> pages = healthy.DataPages(table.relation);
  ASSERT_GT(pages.size(), 4u);
  const std::uint32_t page = pages.at(pages.size() / 2);
  const std::uint64_t at = healthy.PageOffset(page);
  const std::uint32_t count = healthy.Bytes()[at + 22] | healthy.Bytes()[at + 23] << 8;
  std::uint32_t lowest = healthy.PageSize();
  for (const damage::RecordSlot& slot : healthy.Records(page))
    if (slot.offset != 0) lowest = std::min<std::uint32_t>(lowest, slot.offset);
  constexpr std::uint32_t kZeroed = 12;
  ASSERT_GT(count, kZeroed);
  ASSERT_GT(lowest, 24 + count * 4 + 8) << "the page has room below its lowest record";
  // The disk sector that holds the line index's last entry, after the page's first.
  const std::uint32_t sector = (24 + (count - 1) * 4) / 512 * 512;
  ASSERT_GE(sector, 512u) << "a line index of " << count << " lines";
  struct Case {
    const char* what;
    std::function<void(damage::Image&)> damage;
    bool readBack;
  };
  const std::vector<Case> cases = {
      {"the last entries zeroed",
       [&](damage::Image& i) { i.Write(at + 24 + (count - kZeroed) * 4, std::vector<std::uint8_t>(kZeroed * 4, 0)); },
       true},
      {"the last entries zeroed, and a leftover byte below the lowest record",
       [&](damage::Image& i) {
         i.Write(at + 24 + (count - kZeroed) * 4, std::vector<std::uint8_t>(kZeroed * 4, 0));
         i.Write(at + lowest - 6, {0x41});
       },
       false},
      {"the last entries zeroed, and the lowest record a deleted one",
       [&](damage::Image& i) {
         i.Write(at + 24 + (count - kZeroed) * 4, std::vector<std::uint8_t>(kZeroed * 4, 0));
         i.Write(at + lowest + 10, {0x01, 0x00});
       },
       false},
      {"the 512-byte sector that holds the line index's end zeroed",
       [&](damage::Image& i) { i.Write(at + sector, std::vector<std::uint8_t>(512, 0)); }, lowest >= sector + 512},
  };
  FolderGuard folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    damage::Image image = healthy;
    c.damage(image);
    const std::string path = folder.path + "/damaged.fdb";
    image.Save(path);
    const PageReader reader(path);
    ASSERT_FALSE(reader.Notes().empty());
    EXPECT_NE(reader.Notes().back().find("1 data page of the source file has a damaged line index"), std::string::npos)
        << reader.Notes().back();
    const TableRead read = ReadTable(reader, FileFormats::Read(reader), table);
    // Every record is read as the original has it, or lost with the reason; no other.
    for (const auto& [number, line] : table.byRecord) {
      const auto it = read.byRecord.find(number);
      if (it == read.byRecord.end()) {
        EXPECT_TRUE(read.lostRecords.count(number)) << "record " << number << " neither read nor lost";
        EXPECT_EQ(read.pageOf.at(number), page);
      } else {
        EXPECT_EQ(it->second, line) << "record " << number;
      }
    }
    EXPECT_EQ(read.byRecord.size() + read.lostRecords.size(), table.byRecord.size());
    if (c.readBack) {
      EXPECT_TRUE(read.losses.empty()) << read.losses.front();
    } else {
      const std::string reason = "the line index of page " + std::to_string(page) + " is damaged";
      EXPECT_TRUE(std::any_of(read.losses.begin(), read.losses.end(),
                              [&](const std::string& loss) { return loss.find(reason) != std::string::npos; }));
    }
  }
}

TEST(PageReaderVisibility, AnUncommittedUpdateAndDeleteAreReadAsBefore) {
  TempDatabase source(
      {"create table T (ID integer not null primary key, NAME varchar(40), N integer)",
       "execute block as declare i integer = 1; begin while (i <= 600) do begin insert into T values (:i, 'row ' || :i, "
       ":i); i = i + 1; end end",
       "update T set NAME = 'committed ' || ID where mod(ID, 4) = 0", "delete from T where mod(ID, 9) = 0"});
  FolderGuard folder;
  const std::string copy = folder.path + "/copy.fdb";
  std::uint32_t writer = 0;
  {
    // A writer changes rows and never commits; another transaction's committed change on the same pages
    // makes the engine write them, the writer's versions included. The copy is what a killed writer leaves.
    testsupport::Connection a(source), b(source);
    db::Query qa(a.database, a.transaction, "qa"), qb(b.database, b.transaction, "qb");
    a.transaction.StartTransaction();
    qa.SetSQL("update T set NAME = 'uncommitted', N = -1 where mod(ID, 3) = 0");
    qa.ExecSQL();
    qa.SetSQL("delete from T where mod(ID, 5) = 0");
    qa.ExecSQL();
    qa.SetSQL("select CURRENT_TRANSACTION from RDB$DATABASE");
    qa.Open();
    writer = static_cast<std::uint32_t>(qa.Field(0).AsInteger());
    qa.Close();
    qb.SetSQL("update T set N = N + 1000 where mod(ID, 3) = 1 and mod(ID, 5) <> 0");
    qb.ExecSQL();
    std::filesystem::copy_file(source.path(), copy);
    a.transaction.Rollback();
    a.database.Disconnect();
    b.database.Disconnect();
  }
  const auto expected = source.Rows("select ID, NAME, N from T");
  std::map<std::int64_t, std::string> want;
  for (const Row& row : expected) want[row[0].AsInteger()] = testsupport::FlatRow(row);

  testsupport::Connection connection(source);
  const std::uint16_t relation = RelationId(connection.database, connection.transaction, "T");
  TableInfo table{relation, ReadColumnTypes(connection.database, connection.transaction, "T"), want, {}};
  if (connection.transaction.InTransaction()) connection.transaction.Commit();
  connection.database.Disconnect();

  // The copy really holds the writer's versions.
  const damage::Image image(copy);
  int byWriter = 0;
  for (std::uint32_t page : image.DataPages(relation))
    for (const damage::RecordSlot& slot : image.Records(page)) {
      const std::uint8_t* r = image.Bytes().data() + image.PageOffset(page) + slot.offset;
      if (slot.IsRow() && (r[0] | r[1] << 8 | r[2] << 16 | static_cast<std::uint32_t>(r[3]) << 24) == writer) ++byWriter;
    }
  ASSERT_GT(byWriter, 100);

  const PageReader reader(copy);
  const TableRead read = ReadTable(reader, FileFormats::Read(reader), table);
  EXPECT_TRUE(read.losses.empty()) << read.losses.front();
  EXPECT_EQ(read.rows.size(), want.size());
  EXPECT_TRUE(read.rows == want);
}

// Generators' values from RDB$GENERATORS and the generator pages, equal to what the engine returns, with the
// header page damaged too (the engine cannot open the file then).
TEST(PageReaderGenerators, AreReadAsTheEngineGivesThem) {
  TempDatabase source({"create generator G_SMALL", "create generator G_BIG", "create generator G_UNSET",
                       "set generator G_SMALL to 41", "set generator G_BIG to 5000000000123"},
                      "generators.fdb", 3, 4096);
  const std::map<std::string, std::int64_t> want = {{"G_SMALL", 41}, {"G_BIG", 5000000000123}, {"G_UNSET", 0}};
  FolderGuard folder;
  for (bool headerDamaged : {false, true}) {
    SCOPED_TRACE(headerDamaged ? "header page damaged" : "healthy");
    damage::Image image(source.path());
    if (headerDamaged) image.Garble(0, 0, image.PageSize(), 3);
    image.Save(folder.path + "/copy.fdb");
    const PageReader reader(folder.path + "/copy.fdb");
    std::map<std::string, std::int64_t> user;
    for (const auto& [name, value] : reader.GeneratorValues())
      if (name.rfind("RDB$", 0) != 0 && name.rfind("SQL$", 0) != 0) user[name] = value;
    EXPECT_EQ(user, want);
  }
}

// ARRAY columns read from the pages arrive as a query reads them: every element type the engine stores, any
// bounds and dimensions; a NULL array stays NULL, and an array whose descriptor is damaged is a loss naming
// the column while the row still arrives.
TEST(PageReaderArrays, ArriveAsAQueryReadsThem) {
  TempDatabase source({"create table NUMS (ID integer not null primary key, A integer[1:3], NAME varchar(10), "
                       "V varchar(6)[2], C char(3)[0:1], M smallint[2, -1:1], D double precision[2], "
                       "B bigint[2], N numeric(9,2)[2], U varchar(2)[2] character set UTF8)",
                       "insert into NUMS (ID, NAME) values (1, 'an array')",
                       "insert into NUMS (ID, NAME) values (2, 'null array')"},
                      "arrays.fdb", 3, 4096);
  source.FillArray("NUMS", "A", "ID = 1", {"7", "8", "9"});
  source.FillArray("NUMS", "V", "ID = 1", {"first", ""});
  source.FillArray("NUMS", "C", "ID = 1", {"ab", "xyz"});
  source.FillArray("NUMS", "M", "ID = 1", {"1", "-2", "3", "-32768", "5", "32767"});
  source.FillArray("NUMS", "D", "ID = 1", {"1.5", "-2.25"});
  source.FillArray("NUMS", "B", "ID = 1", {"9223372036854775807", "-5000000000"});
  source.FillArray("NUMS", "N", "ID = 1", {"12345", "-1"});
  source.FillArray("NUMS", "U", "ID = 1", {"\xC3\xA9t", "\xE2\x82\xAC"});
  const std::vector<std::string> arrays = {"A", "V", "C", "M", "D", "B", "N", "U"};
  std::string select = "select ID";
  for (const auto& a : arrays) select += ", " + a;
  std::map<std::int64_t, testsupport::Row> queried;
  for (const auto& row : source.Rows(select + " from NUMS")) queried[row.at(0).AsInteger()] = row;
  ASSERT_EQ(queried.at(1).at(1).kind(), db::Value::Kind::Array);

  testsupport::Connection connection(source);
  const std::uint16_t relation = RelationId(connection.database, connection.transaction, "NUMS");
  const std::vector<ColumnType> columns = ReadColumnTypes(connection.database, connection.transaction, "NUMS");
  if (connection.transaction.InTransaction()) connection.transaction.Commit();
  connection.database.Disconnect();
  auto indexOf = [&](const std::string& name) {
    for (std::size_t i = 0; i < columns.size(); ++i)
      if (columns[i].name == name) return i;
    ADD_FAILURE() << name;
    return std::size_t{0};
  };

  FolderGuard folder;
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "the first array's descriptor damaged" : "healthy");
    std::string path = source.path();
    if (damaged) {
      // The version byte of A's descriptor, the first array the file holds, made one no engine writes.
      // Its element length 4, descriptor length 40, 3 elements, 12 bytes, after the version and dimensions.
      std::ifstream in(source.path(), std::ios::binary);
      const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The table's own description holds the same descriptor: this one is followed by the elements 7, 8, 9.
      const std::vector<char> tail = {4, 0, 40, 0, 3, 0, 0, 0, 12, 0, 0, 0};
      const std::vector<char> elements = {7, 0, 0, 0, 8, 0, 0, 0, 9, 0, 0, 0};
      std::uint64_t at = 0;
      for (auto found = file.begin(); at == 0; ++found) {
        found = std::search(found, file.end(), tail.begin(), tail.end());
        ASSERT_NE(found, file.end());
        const auto start = static_cast<std::uint64_t>(found - file.begin()) - 4;
        if (start + 40 + elements.size() <= file.size() &&
            std::equal(elements.begin(), elements.end(), file.begin() + static_cast<std::ptrdiff_t>(start + 40)))
          at = start;
      }
      ASSERT_EQ(file[at], 1);  // the version
      damage::Image image(source.path());
      image.Write(at, {9});
      path = folder.path + "/damaged.fdb";
      image.Save(path);
    }
    const PageReader reader(path);
    const FileFormats formats = FileFormats::Read(reader);
    const TableLayouts layouts(formats, relation, columns);
    std::map<std::int64_t, PageRow> rows;
    ReadTableRows(
        reader, relation, columns, layouts,
        [&](PageRow& row) {
          rows[row.row.values.at(indexOf("ID")).AsInteger()] = row;
          return true;
        },
        [&](const RecordLoss& loss) { ADD_FAILURE() << loss.reason; });
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows.at(1).row.values.at(indexOf("NAME")).AsText(), "an array");
    for (std::size_t a = 0; a < arrays.size(); ++a) {
      SCOPED_TRACE(arrays[a]);
      const db::Value& read = rows.at(1).row.values.at(indexOf(arrays[a]));
      if (damaged && arrays[a] == "A") {
        EXPECT_TRUE(read.IsNull());
      } else {
        EXPECT_EQ(read, queried.at(1).at(a + 1));
      }
      EXPECT_TRUE(rows.at(2).row.values.at(indexOf(arrays[a])).IsNull());
    }
    if (damaged) {
      ASSERT_EQ(rows.at(1).row.blobLosses.size(), 1u);
      EXPECT_EQ(rows.at(1).row.blobLosses[0],
                "the ARRAY of column A cannot be read: its descriptor is not one the engine writes");
    } else {
      EXPECT_TRUE(rows.at(1).row.blobLosses.empty()) << rows.at(1).row.blobLosses[0];
    }
    EXPECT_TRUE(rows.at(2).row.blobLosses.empty());
  }
}

TEST(PageReaderRefusal, OtherStructuresAndOtherFilesAreRefusedWithTheirReason) {
  const Original& original = Fixture(8192);
  FolderGuard folder;
  struct Case {
    const char* what;
    std::function<void(damage::Image&)> change;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"on-disk structure 13", [](damage::Image& i) { i.Write(18, {13, 0x80}); }, "on-disk structure 13, not 12"},
      {"on-disk structure 11", [](damage::Image& i) { i.Write(18, {11, 0x80}); }, "on-disk structure 11, not 12"},
      {"no page numbers", [](damage::Image& i) {
         for (std::uint32_t p = 0; p < i.PageCount(); ++p) i.Write(i.PageOffset(p) + 12, {0xFF, 0xFF, 0, 0});
       }, "not recognisably"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    damage::Image image(original.db->path());
    c.change(image);
    image.Save(folder.path + "/other.fdb");
    try {
      PageReader reader(folder.path + "/other.fdb");
      ADD_FAILURE() << "read";
    } catch (const NotReadable& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  std::ofstream(folder.path + "/text.fdb") << std::string(100000, 'x');
  EXPECT_THROW(PageReader(folder.path + "/text.fdb"), NotReadable);
  EXPECT_THROW(PageReader(folder.path + "/missing.fdb"), NotReadable);
  // The reader never opens its file for writing: a file it may only read is read.
  const std::string readOnly = folder.path + "/readonly.fdb";
  std::filesystem::copy_file(original.db->path(), readOnly);
  std::filesystem::permissions(readOnly, std::filesystem::perms::owner_read);
  EXPECT_NO_THROW(PageReader{readOnly});
}

// Random damage to the data pages of copies: whatever the bytes, the reader neither crashes nor reads
// outside what it was given (this test runs under AddressSanitizer in its own build), and every record on
// a page the damage did not touch is either read exactly as the original has it or reported as lost; only
// one whose fragment or back version lies on the damaged page may carry the damage, when no check can see it.
TEST(PageReaderRandomDamage, NeverReadsOutOfBoundsNorHandsOverAWrongRowFromAnIntactPage) {
  const Original& original = Fixture(4096);
  FolderGuard folder;
  const damage::Image healthy(original.db->path());
  std::vector<std::pair<std::string, std::uint32_t>> targets;
  for (const auto& [name, table] : original.tables)
    for (std::uint32_t page : healthy.DataPages(table.relation)) targets.emplace_back(name, page);
  // Where each record is in the healthy file: its data page by the page's sequence.
  std::map<std::pair<std::uint16_t, std::uint32_t>, std::uint32_t> pageBySequence;
  for (const auto& [name, table] : original.tables)
    for (std::uint32_t page : healthy.DataPages(table.relation))
      if (!IsFragmentPage(healthy, page)) pageBySequence[{table.relation, healthy.DataPageSequence(page)}] = page;
  const std::uint32_t perPage = salvage::RecordsPerDataPage(healthy.PageSize());
  std::mt19937 random(4242);
  const std::string path = folder.path + "/random.fdb";
  // PAGE_READER_RANDOM_CASES in the environment runs more (or fewer) cases than the build's default.
  const char* wanted = std::getenv("PAGE_READER_RANDOM_CASES");
  const int cases = wanted ? std::atoi(wanted) : PAGE_READER_RANDOM_CASES;
  for (int n = 0; n < cases; ++n) {
    damage::Image image = healthy;
    const auto& [name, page] = targets[random() % targets.size()];
    const std::uint32_t size = image.PageSize();
    switch (random() % 4) {
      case 0: {  // a run of garbage anywhere on the page, header and line index included
        const std::uint32_t from = random() % size, length = 1 + random() % (size - from);
        image.Garble(page, from, std::min<std::uint32_t>(length, size / 4), static_cast<std::uint32_t>(random()));
        break;
      }
      case 1:  // a few bytes changed
        for (int k = 0; k < 8; ++k)
          image.Write(image.PageOffset(page) + random() % size, {static_cast<std::uint8_t>(random())});
        break;
      case 2:  // the line index or page header
        image.Garble(page, 16, 8 + random() % 64, static_cast<std::uint32_t>(random()));
        break;
      default: {  // the record area (of a page that holds records)
        const auto slots = image.Records(page);
        const bool holdsRecords =
            std::any_of(slots.begin(), slots.end(), [](const damage::RecordSlot& slot) { return slot.length != 0; });
        if (holdsRecords)
          image.GarbleRecordArea(page, static_cast<std::uint32_t>(random()));
        else
          image.Garble(page, 16, 64, static_cast<std::uint32_t>(random()));
        break;
      }
    }
    SCOPED_TRACE("case " + std::to_string(n) + ": " + name + " page " + std::to_string(page));
    image.Save(path);
    std::unique_ptr<PageReader> reader;
    try {
      reader = std::make_unique<PageReader>(path);
    } catch (const NotReadable&) {
      continue;
    }
    const FileFormats formats = FileFormats::Read(*reader);
    for (const auto& [tableName, table] : original.tables) {
      const TableRead read = ReadTable(*reader, formats, table);
      for (const auto& [record, line] : table.byRecord) {
        if (pageBySequence.at({table.relation, static_cast<std::uint32_t>(record / perPage)}) == page) continue;
        if (read.lostRecords.count(record)) continue;  // reported: a fragment or version of it was damaged
        const auto got = read.byRecord.find(record);
        ASSERT_TRUE(got != read.byRecord.end()) << tableName << " record " << record << " neither read nor lost";
        // A fragment, back version or BLOB on the damaged page can carry garbage that no check can see (text
        // of no character set, bytes of a BLOB).
        const auto& others = read.otherPagesOf.at(record);
        if (std::find(others.begin(), others.end(), page) != others.end()) continue;
        if (read.blobLosses == 0) {
          EXPECT_EQ(got->second, line) << tableName << " record " << record;
        }
      }
    }
  }
}

}  // namespace
