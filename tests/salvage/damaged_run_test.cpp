// Whole runs (the supervisor and its worker process) on damaged copies of a small healthy database, one copy
// per kind of damage: the run ends without a crash or a hang of its own, logs the damage, copies every table
// the damage did not touch whole, and leaves only intact rows in the destination. With the deep option, the
// damaged table's rows outside the damaged pages are all recovered.

#include "db/database.h"
#include "pages/record_keys.h"
#include "process/locations.h"
#include "process/run.h"
#include "report/run_summary.h"
#include "salvage/engine.h"
#include "tests/salvage/recording_reporter.h"
#include "tests/salvage/whole_run.h"
#include "tests/support/damage.h"
#include "tests/support/fake_worker.h"
#include "tests/support/temp_database.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using damage::Kind;
using testsupport::TempDatabase;

const std::vector<std::string> kTables = {"CUSTOMER", "NOTES", "ORDERS"};

// CUSTOMER is copied first, NOTES keeps every tenth BLOB on BLOB pages of its own, ORDERS spans many data
// pages and has indices. The tables are filled one after the other, so their data pages do not mix.
std::vector<std::string> Schema(bool withForeignKey) {
  return {
      "create table CUSTOMER (ID integer not null primary key, NAME varchar(40), CITY varchar(30))",
      "create table NOTES (ID integer not null primary key, TITLE varchar(40), BODY blob sub_type 1)",
      std::string("create table ORDERS (ID integer not null primary key, CUSTOMER_ID integer not null") +
          (withForeignKey ? " references CUSTOMER(ID)" : "") + ", QTY integer, LABEL varchar(60))",
      "create index ORDERS_QTY on ORDERS(QTY)",
  };
}

const char* const kFill = R"(execute block as
declare i integer = 1;
begin
  while (i <= 2000) do begin
    insert into CUSTOMER values (:i, 'customer ' || :i, 'city ' || mod(:i, 37));
    i = i + 1;
  end
  i = 1;
  while (i <= 200) do begin
    insert into NOTES values (:i, 'note ' || :i,
      case when mod(:i, 10) = 0 then lpad('', 20000, 'blob' || :i) else 'short note ' || :i end);
    i = i + 1;
  end
  i = 1;
  while (i <= 5000) do begin
    insert into ORDERS values (:i, mod(:i, 2000) + 1, mod(:i * 7, 1000), 'order line ' || :i);
    i = i + 1;
  end
end)";

using Rows = std::map<std::int64_t, std::string>;  // by ID

// Which rows of a table the damage touched reach the destination (every other table arrives whole).
enum class Arrive {
  Unchecked,           // the table list failed: each table was tried on its own, with what it gave
  Whole,               // every row, unchanged: the damage is in nothing the copy reads
  BlobsLost,           // every row; one whose BLOB was damaged has it NULL, logged and listed by its key
  BeforeTheDamage,     // the scan stops at the damage: every row before it, none after it
  NoneAfterTheDamage,  // the engine refuses the table as it opens: no row after the damage
  OutsideTheDamage,    // read past the damage: exactly the rows whose records the damage did not hit
  Every,               // read past the damage, the damaged page where its pointer page places it: every row
};

// A figure of the summary, for a table that lost rows.
enum class Figure { Unchecked, Zero, One, Positive, HitPages /* the table's data pages the damage hit */ };

struct DamageCase {
  Kind kind;
  const char* table;  // the table the damage aims at (ignored by the system-table kinds)
  bool deep;
  bool listingFails;  // the damage hits the source's table list: every destination table is tried instead
  bool firstPage = false;  // DataPageHeader on the table's first data page: the scan fails as it opens
  bool logs = true;        // the run logs the damage
  Arrive arrive = Arrive::Whole;
  Figure damagedRecords = Figure::Unchecked;
  Figure damagedPages = Figure::Unchecked;
  Figure recovered = Figure::Unchecked;
  bool lossesByPlace = false;  // each row lost is listed by its place in the file, and counted a damaged record
  // Found in the log, with {table} the damaged table, {page} the first page hit and {rows} the number of its
  // rows that arrive.
  std::vector<std::string> logged = {};
};

void PrintTo(const DamageCase& c, std::ostream* out) {
  *out << damage::Name(c.kind) << " in " << c.table << (c.deep ? ", deep" : "") << (c.firstPage ? ", first page" : "");
}

std::string CaseName(const ::testing::TestParamInfo<DamageCase>& info) {
  std::string name(damage::Name(info.param.kind));
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name + "_" + info.param.table + (info.param.firstPage ? "_first_page" : "") + (info.param.deep ? "_deep" : "");
}



void ExpectFigure(const char* name, std::int64_t figure, Figure expected, std::int64_t hitPages) {
  SCOPED_TRACE(name);
  switch (expected) {
    case Figure::Unchecked: break;
    case Figure::Zero: EXPECT_EQ(figure, 0); break;
    case Figure::One: EXPECT_EQ(figure, 1); break;
    case Figure::Positive: EXPECT_GT(figure, 0); break;
    case Figure::HitPages: EXPECT_EQ(figure, hitPages); break;
  }
}

class DamagedRun : public ::testing::TestWithParam<DamageCase> {
 protected:
  static void SetUpTestSuite() {
    std::vector<std::string> ddl = Schema(true);
    ddl.push_back(kFill);
    healthy_ = std::make_unique<TempDatabase>(ddl, "healthy.fdb");
    for (const auto& table : kTables) {
      rows_[table] = testsupport::RowsById(*healthy_, table);
      relation_[table] = static_cast<std::uint16_t>(
          healthy_->Rows("select RDB$RELATION_ID from RDB$RELATIONS where RDB$RELATION_NAME = '" + table + "'")
              .at(0).at(0).AsInteger());
      for (const auto& row : healthy_->Rows("select ID, RDB$DB_KEY from " + table))
        record_[table][row.at(0).AsInteger()] = *salvage::RecordNumberOfKey(row.at(1).AsText());
    }
  }
  static void TearDownTestSuite() { healthy_.reset(); }

  // The IDs of the table's rows whose records the damage did not touch, from the healthy original.
  static std::set<std::int64_t> RowsOutside(const damage::Image& healthy, const damage::Damage& d,
                                            const std::string& table) {
    std::set<std::uint64_t> hitSequences;
    for (std::uint32_t page : d.pages)
      if (page < healthy.PageCount() && healthy.TypeOf(page) == damage::PageType::Data &&
          healthy.RelationOf(page) == relation_.at(table))
        hitSequences.insert(healthy.DataPageSequence(page));
    const std::uint32_t perPage = salvage::RecordsPerDataPage(healthy.PageSize());
    std::set<std::int64_t> ids;
    for (const auto& [id, record] : record_.at(table)) {
      const std::uint64_t sequence = record / perPage;
      if (d.kind == Kind::GarbledRecord) {
        const std::uint64_t hit = salvage::RecordNumber(healthy.PageSize(), healthy.DataPageSequence(d.pages[0]), *d.line);
        if (record == hit) continue;
      } else if (hitSequences.count(sequence)) {
        continue;
      }
      ids.insert(id);
    }
    return ids;
  }

  // The IDs of the table's rows that reach the destination when it is read past the damage.
  static std::set<std::int64_t> ArrivingIds(Arrive arrive, const damage::Image& healthy, const damage::Damage& d,
                                            const std::string& table) {
    if (arrive != Arrive::Every) return RowsOutside(healthy, d, table);
    std::set<std::int64_t> ids;
    for (const auto& entry : rows_.at(table)) ids.insert(entry.first);
    return ids;
  }

  // The table's data pages that the damage hit (zeroed, garbled or cut off).
  static std::size_t HitDataPages(const damage::Image& healthy, const damage::Damage& d, const std::string& table) {
    std::size_t hit = 0;
    for (std::uint32_t page : d.pages)
      if (page < healthy.PageCount() && healthy.TypeOf(page) == damage::PageType::Data &&
          healthy.RelationOf(page) == relation_.at(table))
        ++hit;
    return hit;
  }

  // True when the damage changed a page of the table: a data, pointer, index or BLOB page of it.
  static bool Touches(const damage::Image& healthy, const damage::Damage& d, const std::string& table) {
    if (d.kind == Kind::SystemTablePage || d.kind == Kind::ReadOnlyRelations) return true;
    const std::vector<std::uint32_t> blobs = healthy.BlobPages(relation_.at(table));
    for (std::uint32_t page : d.pages) {
      if (page >= healthy.PageCount()) continue;
      if (healthy.RelationOf(page) == relation_.at(table)) return true;
      if (std::find(blobs.begin(), blobs.end(), page) != blobs.end()) return true;
    }
    return false;
  }

  static inline std::unique_ptr<TempDatabase> healthy_;
  static inline std::map<std::string, Rows> rows_;
  static inline std::map<std::string, std::uint16_t> relation_;
  static inline std::map<std::string, std::map<std::int64_t, std::uint64_t>> record_;  // ID -> record number
};

TEST_P(DamagedRun, EndsLogsAndKeepsEveryIntactRow) {
  const DamageCase& c = GetParam();
  damage::Image healthy(healthy_->path());
  damage::Image image(healthy_->path());
  damage::Damage d{c.kind, {}, std::nullopt, {}};
  if (c.firstPage) {
    const std::uint32_t first = image.DataPages(relation_.at(c.table)).front();
    image.ZeroPageHeader(first);
    d.pages = {first};
    d.description = "header zeroed on the first data page " + std::to_string(first) + " of " + c.table;
  } else {
    d = damage::Apply(image, c.kind, relation_.at(c.table));
  }
  SCOPED_TRACE(d.description);
  TempDatabase destination(Schema(false), "destination.fdb");
  const std::string source = destination.PathOf("damaged.fdb");
  image.Save(source);

  salvage::RunSettings settings = testsupport::WholeRunSettings(source, destination);
  settings.deep = c.deep;
  testsupport::RecordingReporter reporter;
  std::string endedWith;
  try {
    salvage::RunSalvage(settings, reporter);
  } catch (const std::runtime_error& e) {
    endedWith = e.what();
  }
  std::string log;
  for (const auto& line : reporter.log) log += line + "\n";
  SCOPED_TRACE("log:\n" + log + "run ended with: " + endedWith);

  EXPECT_EQ(endedWith, "");
  EXPECT_EQ(!reporter.log.empty(), c.logs);
  if (c.listingFails) {
    // The list failed (or ended the worker) and the run went on with every table of the destination, each
    // of which fails on its own here: the damaged page held the whole table list of this small database.
    ASSERT_FALSE(reporter.log.empty());
    EXPECT_EQ(reporter.log.front().rfind(salvage::kSourceTableListUnreadable, 0), 0u);
    EXPECT_EQ(reporter.handled.size(), kTables.size());
  }
  for (std::string line : c.logged) {
    auto put = [&line](const std::string& name, const std::string& value) {
      const std::size_t at = line.find(name);
      if (at != std::string::npos) line.replace(at, name.size(), value);
    };
    put("{table}", c.table);
    put("{page}", std::to_string(d.pages.at(0)));
    if (line.find("{rows}") != std::string::npos)
      put("{rows}", report::GroupedNumber(static_cast<std::int64_t>(ArrivingIds(c.arrive, healthy, d, c.table).size())));
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  // A row read twice (by the scan and again by its key) would collide with itself on the primary key.
  EXPECT_EQ(log.find("Unable to post the record"), std::string::npos);

  for (const auto& table : kTables) {
    SCOPED_TRACE("table " + table);
    const Rows copied = testsupport::RowsById(destination, table);
    const Rows& original = rows_.at(table);
    std::set<std::int64_t> ids;
    for (const auto& entry : copied) ids.insert(entry.first);
    // Every row in the destination is a row of the original, unchanged (a damaged BLOB aside).
    for (const auto& [id, row] : copied) {
      ASSERT_TRUE(original.count(id)) << "row " << id << " is not in the original";
      if (c.arrive != Arrive::BlobsLost) {
        EXPECT_EQ(row, original.at(id)) << "row " << id;
      }
    }
    // The summary and the rejects file tell what the destination shows: every row read was copied (no
    // refusals), and a table that lost rows is named in a loss of its own.
    const report::TableFigures figures = FiguresOf(reporter, table);
    EXPECT_EQ(figures.copied, static_cast<std::int64_t>(copied.size()));
    EXPECT_EQ(figures.read, figures.copied);
    EXPECT_EQ(figures.refused, 0);
    bool tableNamed = false;
    for (const auto& loss : reporter.losses) {
      // The only rows lost one by one are records the file's pages could not give either, named by their
      // place in the file; no row was refused by the destination.
      if (loss.kind == report::Loss::Kind::Row) {
        EXPECT_EQ(loss.key.rfind("page ", 0), 0u) << loss.key << ": " << loss.message;
        EXPECT_EQ(loss.code, 0) << loss.message;
      }
      if (loss.kind == report::Loss::Kind::Table && loss.table == table) tableNamed = true;
    }
    if (copied.size() < original.size()) {
      EXPECT_TRUE(tableNamed) << "rows of " << table << " were lost without naming it";
      // What the damage removed, counted as the walk met it.
      const auto hitPages = static_cast<std::int64_t>(HitDataPages(healthy, d, table));
      ExpectFigure("damaged records", figures.damagedRecords, c.damagedRecords, hitPages);
      ExpectFigure("damaged pages", figures.damagedPages, c.damagedPages, hitPages);
      ExpectFigure("rows recovered", figures.recovered, c.recovered, hitPages);
      if (c.lossesByPlace) {
        // The records are still there to be seen, damaged: the rejects list each missing row by its place
        // in the file, exactly those, and the summary counts them.
        const std::uint32_t perPage = salvage::RecordsPerDataPage(healthy.PageSize());
        std::set<std::string> missing, listed;
        for (const auto& [id, record] : record_.at(table))
          if (!copied.count(id))
            missing.insert("page " + std::to_string(d.pages.at(0)) + ", line " + std::to_string(record % perPage));
        for (const auto& loss : reporter.losses)
          if (loss.kind == report::Loss::Kind::Row && loss.table == table) listed.insert(loss.key);
        EXPECT_EQ(listed, missing);
        EXPECT_EQ(figures.damagedRecords, static_cast<std::int64_t>(missing.size()));
      }
    }

    switch (Touches(healthy, d, table) ? c.arrive : Arrive::Whole) {
      case Arrive::Unchecked:
        break;
      case Arrive::Whole:
        EXPECT_EQ(copied, original);
        break;
      case Arrive::BlobsLost: {
        EXPECT_EQ(copied.size(), original.size());  // a BLOB that cannot be read leaves its field NULL
        // Never copied with a wrong length or wrong bytes: a row that differs from the original lost its
        // BLOB, and that loss is logged and listed with the row's key.
        int damagedBlobs = 0;
        for (const auto& [id, row] : copied) {
          if (row == original.at(id)) continue;
          ++damagedBlobs;
          EXPECT_EQ(destination.Rows("select BODY from NOTES where ID = " + std::to_string(id)).at(0).at(0).kind(),
                    db::Value::Kind::Null)
              << "row " << id;
          bool listed = false;
          for (const auto& loss : reporter.losses)
            listed |= loss.kind == report::Loss::Kind::Value && loss.table == table &&
                      loss.key == "ID=" + std::to_string(id) && loss.column == "BODY";
          EXPECT_TRUE(listed) << "row " << id;
        }
        EXPECT_GT(damagedBlobs, 0);
        EXPECT_EQ(figures.values, damagedBlobs);
        break;
      }
      case Arrive::BeforeTheDamage:
      case Arrive::NoneAfterTheDamage: {
        const std::set<std::int64_t> outside = RowsOutside(healthy, d, table);
        std::uint64_t firstHit = UINT64_MAX;
        for (const auto& [id, record] : record_.at(table))
          if (!outside.count(id)) firstHit = std::min(firstHit, record);
        for (const auto& [id, record] : record_.at(table)) {
          if (record < firstHit && c.arrive == Arrive::BeforeTheDamage) {
            EXPECT_TRUE(ids.count(id)) << "row " << id << " before the damage";
          }
          if (record > firstHit) {
            EXPECT_FALSE(ids.count(id)) << "row " << id << " after the damage";
          }
        }
        break;
      }
      case Arrive::OutsideTheDamage:
      case Arrive::Every: {
        // Rows the engine cannot read are read from the file's pages.
        EXPECT_EQ(ids, ArrivingIds(c.arrive, healthy, d, table));
        bool summarised = false;
        for (const auto& line : reporter.log)
          summarised |= line.rfind("Table " + table + " was read past the damage record by record: ", 0) == 0;
        EXPECT_TRUE(summarised);
        break;
      }
    }
  }
}

// Each kind of damage, and what a run on it must show: whether it logs anything, which rows of the table the
// damage touched arrive, and, for a table that lost rows in a deep run, its summary's figures.
constexpr Figure kNone = Figure::Unchecked, kZero = Figure::Zero, kOne = Figure::One, kSome = Figure::Positive,
                 kHit = Figure::HitPages;
const char* const kReconnects = "The source database stopped answering after the error above; connecting to it again";
const char* const kHeaderPlaced =
    "1 data page of the source file with a damaged header ({page}) read where the table's pointer page places it";
const char* const kNoKeyRead = "the database engine cannot read any record of it by its key";
const char* const kFromPages =
    "Table {table}: {rows} rows read from the file's pages (the database engine could not read this table)";

std::vector<DamageCase> EveryKindCases() {
  using enum damage::Kind;
  using enum Arrive;
  return {
      // kind, the table aimed at, deep, the table list fails, on the first data page, logs anything, which rows
      // arrive; for a table that lost rows: its damaged records, damaged pages and rows recovered, and whether
      // each lost row is listed by its place; lines found in the log.
      //         kind               table       deep   list   first  logs   arrive              rec    pages  recov  place
      DamageCase{DataRecords,       "ORDERS",   false, false, false, true,  BeforeTheDamage},
      DamageCase{DataRecords,       "ORDERS",   true,  false, false, true,  OutsideTheDamage,   kSome, kNone, kSome, true},
      // A garbled record in the first table copied: the source is attached again and the next tables are
      // copied whole.
      DamageCase{GarbledRecord,     "CUSTOMER", false, false, false, true,  BeforeTheDamage,    kNone, kNone, kNone, false,
                 {kReconnects}},
      DamageCase{GarbledRecord,     "CUSTOMER", true,  false, false, true,  OutsideTheDamage,   kOne,  kZero, kSome, true,
                 {kReconnects}},
      DamageCase{DataPageHeader,    "ORDERS",   false, false, false, true,  BeforeTheDamage},
      DamageCase{DataPageHeader,    "ORDERS",   true,  false, false, true,  Every,              kZero, kHit,  kSome, false,
                 {kHeaderPlaced}},
      // The engine refuses every statement on a table whose pointer page or first data page is damaged.
      DamageCase{DataPageHeader,    "ORDERS",   false, false, true,  true,  NoneAfterTheDamage},
      DamageCase{DataPageHeader,    "ORDERS",   true,  false, true,  true,  Every,              kNone, kNone, kNone, false,
                 {kHeaderPlaced, kNoKeyRead, kFromPages}},
      DamageCase{BlobPage,          "NOTES",    false, false, false, true,  BlobsLost},
      // The copy reads no index: a damaged one goes unseen.
      DamageCase{IndexPage,         "ORDERS",   false, false, false, false, Whole},
      DamageCase{PointerPage,       "ORDERS",   false, false, false, true,  NoneAfterTheDamage},
      DamageCase{PointerPage,       "ORDERS",   true,  false, false, true,  OutsideTheDamage,   kNone, kNone, kNone, false,
                 {kNoKeyRead, kFromPages}},
      DamageCase{SystemTablePage,   "ORDERS",   false, true,  false, true,  Unchecked},
      DamageCase{ZeroedPages,       "ORDERS",   false, false, false, true,  BeforeTheDamage},
      DamageCase{ZeroedPages,       "ORDERS",   true,  false, false, true,  OutsideTheDamage,   kZero, kHit,  kSome},
      DamageCase{Truncated,         "ORDERS",   false, false, false, true,  BeforeTheDamage},
      // No row lies after a file cut short: none is recovered.
      DamageCase{Truncated,         "ORDERS",   true,  false, false, true,  OutsideTheDamage,   kZero, kHit,  kNone},
      DamageCase{ReadOnlyRelations, "ORDERS",   false, true,  false, true,  Unchecked},
  };
}

INSTANTIATE_TEST_SUITE_P(EveryKind, DamagedRun, ::testing::ValuesIn(EveryKindCases()), CaseName);

// A damaged RDB$FORMATS makes every record of every table fail alike. With the deep option each table's walk
// gives up on the long run of failures, says so, and the run ends instead of spinning through every record.
TEST_F(DamagedRun, DeepReadingGivesUpOnALongRunOfFailures) {
  constexpr std::uint16_t kFormatsRelation = 8;  // RDB$FORMATS
  damage::Image image(healthy_->path());
  const std::vector<std::uint32_t> formatPages = image.DataPages(kFormatsRelation);
  ASSERT_FALSE(formatPages.empty());
  for (std::uint32_t page : formatPages) image.GarbleRecordArea(page, 20240611);
  TempDatabase destination(Schema(false), "destination.fdb");
  const std::string source = destination.PathOf("damaged.fdb");
  image.Save(source);

  salvage::RunSettings settings = testsupport::WholeRunSettings(source, destination);
  settings.deep = true;
  testsupport::RecordingReporter reporter;
  const auto start = std::chrono::steady_clock::now();
  std::string endedWith;
  try {
    salvage::RunSalvage(settings, reporter);
  } catch (const std::runtime_error& e) {
    endedWith = e.what();
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  std::string log;
  for (const auto& line : reporter.log) log += line + "\n";
  SCOPED_TRACE("log:\n" + log + "run ended with: " + endedWith);
  EXPECT_EQ(endedWith, "");
  // The engine read no table, and each says why in the log and the summary; the file's own pages still
  // hold every row, and the page reader brings each one over.
  for (const auto& table : kTables) {
    const std::int64_t original = healthy_->Count(table);
    EXPECT_EQ(destination.Count(table), original) << table;
    const report::TableFigures figures = FiguresOf(reporter, table);
    EXPECT_EQ(figures.recovered, 0);
    EXPECT_EQ(figures.fromPages, original) << table;
    EXPECT_FALSE(figures.readFailure.empty()) << table;
  }
  EXPECT_NE(log.find("abandoned because"), std::string::npos);
  // Measured at a few seconds on an idle machine; the bound only catches a walk through every record.
  EXPECT_LT(seconds, 180);
}

// Whole runs where the database engine gives up on more than a table, at both common page sizes: a source
// it cannot open at all is read from its pages with the deep option (and refused by the source check
// without it), and a table on which the engine killed its worker is read from the pages by the next worker.
class DamagedRunFromPages : public ::testing::TestWithParam<int> {
 protected:
  static const TempDatabase& Healthy(int pageSize) {
    static std::map<int, std::unique_ptr<TempDatabase>> built;
    auto& healthy = built[pageSize];
    if (!healthy) {
      std::vector<std::string> ddl = Schema(true);
      ddl.push_back(kFill);
      healthy = std::make_unique<TempDatabase>(ddl, "healthy.fdb", 1, pageSize);
    }
    return *healthy;
  }
  static std::string LogOf(const testsupport::RecordingReporter& reporter) {
    std::string log;
    for (const auto& line : reporter.log) log += line + "\n";
    return log;
  }
};

TEST_P(DamagedRunFromPages, ASourceTheEngineCannotOpenIsReadFromItsPagesWithTheDeepOption) {
  const TempDatabase& healthy = Healthy(GetParam());
  damage::Image image(healthy.path());
  image.Garble(0, 0, image.PageSize(), 20240611);  // the header page: the engine refuses to open the file
  TempDatabase destination(Schema(false), "destination.fdb");
  const std::string source = destination.PathOf("damaged.fdb");
  image.Save(source);

  // The source check: the written connect message without the deep option; passed with it.
  const salvage::Credentials credentials{testsupport::kUser, testsupport::kPassword};
  {
    db::Database from("FromDatabase");
    try {
      salvage::ConnectSource(from, source, credentials, /*readFromPages=*/false);
      ADD_FAILURE() << "the engine opened a file whose header page is garbage";
    } catch (const salvage::ConnectError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Unable to connect to the source database please make sure", 0), 0u)
          << e.what();
    }
    bool connected = true;
    EXPECT_NO_THROW(connected = salvage::ConnectSource(from, source, credentials, /*readFromPages=*/true));
    EXPECT_FALSE(connected);
  }

  salvage::RunSettings settings = testsupport::WholeRunSettings(source, destination);
  settings.deep = true;
  testsupport::RecordingReporter reporter;
  ASSERT_NO_THROW(salvage::RunSalvage(settings, reporter));
  const std::string log = LogOf(reporter);
  SCOPED_TRACE("log:\n" + log);
  ASSERT_FALSE(reporter.log.empty());
  EXPECT_EQ(reporter.log.front().rfind(salvage::kSourceReadFromPages, 0), 0u) << reporter.log.front();
  EXPECT_NE(log.find("The header page of the source file is damaged: its page size, " + std::to_string(GetParam()) +
                     " bytes, was found from the pages' own numbers"),
            std::string::npos);
  for (const auto& table : kTables) {
    SCOPED_TRACE(table);
    const Rows original = testsupport::RowsById(healthy, table);
    EXPECT_TRUE(testsupport::RowsById(destination, table) == original) << "the rows, BLOBs included, are the original's";
    EXPECT_NE(log.find("Table " + table + ": " + report::GroupedNumber(static_cast<std::int64_t>(original.size())) +
                       " rows read from the file's pages (the database engine could not read this table)"),
              std::string::npos);
    const report::TableFigures figures = FiguresOf(reporter, table);
    EXPECT_EQ(figures.fromPages, static_cast<std::int64_t>(original.size()));
    EXPECT_EQ(figures.copied, figures.fromPages);
    EXPECT_EQ(figures.refused, 0);
  }
  for (const auto& loss : reporter.losses) EXPECT_NE(loss.kind, report::Loss::Kind::Row) << loss.message;
}

TEST_P(DamagedRunFromPages, ATableTheEngineDiedOnIsReadFromThePagesByTheNextWorker) {
  const TempDatabase& healthy = Healthy(GetParam());
  TempDatabase destination(Schema(false), "destination.fdb");
  const std::string source = destination.PathOf("source.fdb");
  std::filesystem::copy_file(healthy.path(), source);
  // The first worker dies inside ORDERS after its first 100 rows reached the destination; every later worker
  // is the real one.
  std::vector<std::string> first;
  for (const auto& row : healthy.Rows("select ID, CUSTOMER_ID, QTY, LABEL from ORDERS where ID <= 100"))
    first.push_back("insert into ORDERS values (" + std::to_string(row.at(0).AsInteger()) + ", " +
                    std::to_string(row.at(1).AsInteger()) + ", " + std::to_string(row.at(2).AsInteger()) + ", '" +
                    row.at(3).AsText() + "')");
  destination.Execute(first);
  testsupport::WorkerScript script("once=" + destination.PathOf("first-worker-started") +
                                   ";tables=ORDERS;ORDERS=crash");
  salvage::RunSettings settings = testsupport::WholeRunSettings(source, destination);
  settings.deep = true;
  settings.workerProgram = FAKE_WORKER;
  testsupport::RecordingReporter reporter;
  ASSERT_NO_THROW(salvage::RunSalvage(settings, reporter));
  const std::string log = LogOf(reporter);
  SCOPED_TRACE("log:\n" + log);
  // (The stand-in says it committed 10 rows before it died.)
  EXPECT_NE(log.find("The copy of table ORDERS ended abnormally (the database engine ended with signal 11 "
                     "(Segmentation fault)); 10 rows of it are in the destination; its rows are read from the "
                     "file's pages instead"),
            std::string::npos);
  EXPECT_NE(log.find("Table ORDERS: 4,900 rows read from the file's pages (the database engine could not read this "
                     "table)"),
            std::string::npos);
  // The rows the dead worker had copied are not copied again, nor refused by the destination's key.
  EXPECT_NE(log.find("Table ORDERS: 100 records of the file's pages had the key of a row the destination already "
                     "held and were not copied again"),
            std::string::npos);
  EXPECT_EQ(log.find("Unable to post the record"), std::string::npos);
  for (const auto& table : kTables) EXPECT_TRUE(testsupport::RowsById(destination, table) == testsupport::RowsById(healthy, table)) << table;
  for (const auto& loss : reporter.losses) EXPECT_NE(loss.kind, report::Loss::Kind::Row) << loss.message;
}

INSTANTIATE_TEST_SUITE_P(PageSizes, DamagedRunFromPages, ::testing::Values(4096, 8192));

// STOP pressed just after the database engine killed the worker: telling the dead worker fails quietly (no
// SIGPIPE ends the calling program, which keeps the default action for it), and the run ends as stopped.
TEST_F(DamagedRun, AStopSentToAWorkerThatDiedEndsTheRunAsStopped) {
  struct sigaction before {};
  sigaction(SIGPIPE, nullptr, &before);
  ASSERT_EQ(before.sa_handler, SIG_DFL) << "the test needs SIGPIPE's default action, which ends the process";

  damage::Image image(healthy_->path());
  const damage::Damage d = damage::Apply(image, Kind::ReadOnlyRelations, 0);  // the engine dies listing tables
  SCOPED_TRACE(d.description);
  TempDatabase destination(Schema(false), "destination.fdb");
  const std::string source = destination.PathOf("damaged.fdb");
  image.Save(source);

  // No stop before the first worker starts; at the next input point, wait until that worker has ended
  // (left unreaped for the run to find), then press STOP.
  struct StopAfterTheWorkerDied : testsupport::RecordingReporter {
    bool TakeInPendingInput() override {
      if (++inputPoints == 1) return false;
      if (inputPoints == 2) {
        workerEnded = testsupport::WaitUntil([] {
          siginfo_t info{};
          return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
        });
      }
      return true;
    }
    bool workerEnded = false;
  } reporter;

  salvage::RunOutcome outcome = salvage::RunOutcome::Finished;
  ASSERT_NO_THROW(outcome = salvage::RunSalvage(testsupport::WholeRunSettings(source, destination), reporter));
  ASSERT_TRUE(reporter.workerEnded) << "the engine did not end the worker on this damage";
  EXPECT_EQ(outcome, salvage::RunOutcome::Stopped);
  ASSERT_FALSE(reporter.log.empty());
  EXPECT_EQ(reporter.log.front().rfind(salvage::kSourceTableListUnreadable, 0), 0u) << reporter.log.front();
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "a SIGPIPE was left waiting";
}

// Values that a damaged record hands over as they stand: a text whose length word is larger than its column
// (or negative), and NULL in a NOT NULL column. Neither is copied as a value: the text's field is logged and
// left NULL, and the row with the NULL fails its post, as a row without that value does.
TEST(DamagedValues, AreLoggedNotCopied) {
  const std::vector<std::string> ddl = {
      "create table T (ID integer not null, D date not null, S varchar(20))"};
  std::vector<std::string> filled = ddl;
  filled.push_back("insert into T values (1, '2020-01-02', 'ABCDEFGHIJKLMNOP')");
  filled.push_back("insert into T values (2, '2020-01-03', 'QRSTUVWXYZ012345')");
  filled.push_back("insert into T values (3, '2020-01-04', 'abcdefghijklmnop')");
  filled.push_back("insert into T values (4, '2020-01-05', 'whole row')");
  const TempDatabase healthy(filled, "healthy.fdb");
  const TempDatabase destination(ddl, "destination.fdb");
  const auto relation = static_cast<std::uint16_t>(
      healthy.Rows("select RDB$RELATION_ID from RDB$RELATIONS where RDB$RELATION_NAME = 'T'").at(0).at(0).AsInteger());

  damage::Image image(healthy.path());
  const std::vector<std::uint8_t>& bytes = image.Bytes();
  // A row's text is stored after its two-byte length: 16 = 0x10 0x00.
  auto textAt = [&](const std::string& text) {
    std::vector<std::uint8_t> stored{0x10, 0x00};
    stored.insert(stored.end(), text.begin(), text.end());
    const auto found = std::search(bytes.begin(), bytes.end(), stored.begin(), stored.end());
    EXPECT_NE(found, bytes.end()) << text;
    return static_cast<std::uint64_t>(found - bytes.begin());
  };
  image.Write(textAt("ABCDEFGHIJKLMNOP"), {0x00, 0x7d});  // 32000
  image.Write(textAt("abcdefghijklmnop"), {0x06, 0x80});  // negative
  // Row 2's NULL flags: the first bytes of its record's data, after the 13-byte record header and the
  // first control byte of the record's compression (a run of one repeated byte, or a literal stretch).
  const std::uint32_t page = image.DataPages(relation).at(0);
  std::vector<damage::RecordSlot> rows;
  for (const auto& slot : image.Records(page))
    if (slot.IsRow()) rows.push_back(slot);
  ASSERT_EQ(rows.size(), 4u);
  const std::uint64_t flags = image.PageOffset(page) + rows[1].offset + 14;
  image.Write(flags, {static_cast<std::uint8_t>(bytes[flags] | 0x02)});  // field 1, D: NULL
  const std::string source = destination.PathOf("damaged.fdb");
  image.Save(source);

  testsupport::RecordingReporter reporter;
  ASSERT_NO_THROW(salvage::RunSalvage(testsupport::WholeRunSettings(source, destination), reporter));
  EXPECT_EQ(reporter.log, (std::vector<std::string>{"Unable to assign value for field S table T",
                                                    "Unable to post the record Field 'D' must have a value\r\n"
                                                    "Row RDB$DB_KEY=8000000002000000 of table T",
                                                    "Unable to assign value for field S table T"}));
  std::vector<std::string> copied;
  for (const auto& row : destination.Rows("select ID, S from T order by ID")) copied.push_back(testsupport::FlatRow(row));
  EXPECT_EQ(copied, (std::vector<std::string>{"Integer 1|NULL|", "Integer 3|NULL|", "Integer 4|Text 'whole row'|"}));
}

// A source the engine cannot open, read from its pages with the deep option: its ARRAY columns arrive as the
// engine itself reads them from the healthy file, a NULL array stays NULL.
TEST(DamagedArrays, ArraysReadFromThePagesArriveWhole) {
  const std::vector<std::string> ddl = {
      "create table NUMS (ID integer not null primary key, A integer[1:3], V varchar(6)[2], M smallint[2, 0:2], "
      "D double precision[2], N numeric(9,2)[2])"};
  std::vector<std::string> filled = ddl;
  for (int id = 1; id <= 3; ++id) filled.push_back("insert into NUMS (ID) values (" + std::to_string(id) + ")");
  const TempDatabase healthy(filled, "healthy.fdb", 1, 4096);
  healthy.FillArray("NUMS", "A", "ID = 1", {"7", "-8", "2147483647"});
  healthy.FillArray("NUMS", "V", "ID = 1", {"first", ""});
  healthy.FillArray("NUMS", "M", "ID = 1", {"1", "2", "3", "4", "5", "6"});
  healthy.FillArray("NUMS", "D", "ID = 1", {"0.5", "-1e300"});
  healthy.FillArray("NUMS", "V", "ID = 3", {"", "last"});
  healthy.FillArray("NUMS", "N", "ID = 3", {"12345", "-1"});
  const TempDatabase destination(ddl, "destination.fdb");
  damage::Image image(healthy.path());
  image.Garble(0, 0, image.PageSize(), 20240611);  // the header page: the engine refuses to open the file
  const std::string source = destination.PathOf("damaged.fdb");
  image.Save(source);

  salvage::RunSettings settings = testsupport::WholeRunSettings(source, destination);
  settings.deep = true;
  testsupport::RecordingReporter reporter;
  ASSERT_NO_THROW(salvage::RunSalvage(settings, reporter));
  for (const auto& loss : reporter.losses) EXPECT_EQ(loss.kind, report::Loss::Kind::Table) << loss.message;
  const std::string select = "select ID, A, V, M, D, N from NUMS order by ID";
  const auto copied = destination.Rows(select);
  ASSERT_EQ(copied.size(), 3u);
  EXPECT_EQ(copied, healthy.Rows(select));
  EXPECT_EQ(copied[0][1].kind(), db::Value::Kind::Array);
  EXPECT_TRUE(copied[1][1].IsNull());
}

// A dialect-3 source the engine cannot open, read from its pages with the deep option: tables whose names
// are no plain identifiers (lower case, blanks, a reserved word, a quote) arrive whole like the plain one;
// the names never go into a statement on the source.
TEST(DamagedQuotedNames, TablesOfAnyNameAreReadFromThePages) {
  const std::vector<std::string> ddl = {
      "create table \"Mixed Case\" (\"Id\" integer not null primary key, \"Note\" varchar(20))",
      "create table \"select\" (\"from\" smallint, \"a\"\"b\" double precision, C varchar(5), D bigint)",
      "create table PLAIN (X bigint not null primary key)"};
  std::vector<std::string> filled = ddl;
  for (int id = 1; id <= 40; ++id) {
    const std::string n = std::to_string(id);
    filled.push_back("insert into \"Mixed Case\" values (" + n + ", 'note " + n + "')");
    filled.push_back("insert into \"select\" values (" + n + ", " + n + ".5, 'c" + n + "', " + n + "000000000)");
    filled.push_back("insert into PLAIN values (" + n + ")");
  }
  const TempDatabase healthy(filled, "healthy.fdb", 3, 4096);
  const TempDatabase destination(ddl, "destination.fdb", 3);
  damage::Image image(healthy.path());
  image.Garble(0, 0, image.PageSize(), 20240611);  // the header page: the engine refuses to open the file
  const std::string source = destination.PathOf("damaged.fdb");
  image.Save(source);

  salvage::RunSettings settings = testsupport::WholeRunSettings(source, destination);
  settings.deep = true;
  testsupport::RecordingReporter reporter;
  ASSERT_NO_THROW(salvage::RunSalvage(settings, reporter));
  std::string log;
  for (const auto& line : reporter.log) log += line + "\n";
  SCOPED_TRACE("log:\n" + log);
  EXPECT_EQ(log.find("not a plain identifier"), std::string::npos);
  for (const char* select : {"select \"Id\", \"Note\" from \"Mixed Case\" order by 1",
                             "select \"from\", \"a\"\"b\", C, D from \"select\" order by 1",
                             "select X from PLAIN order by 1"}) {
    SCOPED_TRACE(select);
    const auto copied = destination.Rows(select);
    EXPECT_EQ(copied.size(), 40u);
    EXPECT_EQ(copied, healthy.Rows(select));
  }
  for (const char* table : {"Mixed Case", "select", "PLAIN"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(FiguresOf(reporter, table).fromPages, 40);
  }
  for (const auto& loss : reporter.losses) EXPECT_EQ(loss.kind, report::Loss::Kind::Table) << loss.message;
}

// Before a front end opens a source itself, a worker opens it: the engine's answer (opened, or refused with
// an error) comes back, and an engine that never comes back (here: a system table's pointer page claiming
// another relation, on which the open spins for ever) is ended after the time given.
TEST(OpeningTheSource, AnEngineThatNeverAnswersIsEndedAndReported) {
  const TempDatabase healthy({"create table T (ID integer)"}, "healthy.fdb");
  damage::Image image(healthy.path());
  constexpr std::uint16_t kReadWhenOpening = 31;  // a system table the engine reads as it opens the file
  const std::uint32_t pointer = image.PointerPages(kReadWhenOpening).at(0);
  const std::uint64_t relationHighByte = image.PageOffset(pointer) + 27;
  image.Write(relationHighByte, {static_cast<std::uint8_t>(image.Bytes()[relationHighByte] | 0x80)});
  const std::string spinning = healthy.PathOf("spinning.fdb");
  image.Save(spinning);
  const std::string notADatabase = healthy.PathOf("notes.txt");
  std::ofstream(notADatabase) << "not a database\n";

  const salvage::Credentials credentials{testsupport::kUser, testsupport::kPassword};
  struct Case {
    std::string path;
    bool survives;
  };
  for (const Case& c : {Case{healthy.path(), true}, Case{notADatabase, true}, Case{spinning, false}}) {
    SCOPED_TRACE(c.path);
    // Generous for a loaded machine: a healthy open takes well under a second.
    EXPECT_EQ(salvage::EngineSurvivesOpening(c.path, credentials, std::chrono::seconds(8)), c.survives);
  }
  // The healthy file is free again for this process's own connection.
  EXPECT_EQ(healthy.Rows("select count(*) from T").at(0).at(0).AsInteger(), 0);
}

// The data pages the file's pointer pages list are the table's data pages, with their line counts; pointer
// pages that the file does not show as this table's are skipped whole, and an unreadable file falls back
// to every slot of every pointer page, so the walk is always bounded.
TEST_F(DamagedRun, ListsTheDataPagesOfTheTableFromItsPointerPages) {
  const damage::Image healthy(healthy_->path());
  const std::uint16_t orders = relation_.at("ORDERS");
  std::vector<salvage::PointerPageRef> pointers;
  for (std::uint32_t page : healthy.PointerPages(orders)) pointers.push_back({page, 0});
  ASSERT_EQ(pointers.size(), 1u);

  const salvage::RecordPages listed = salvage::ListRecordPages(healthy_->path(), healthy.PageSize(), orders, pointers);
  EXPECT_EQ(listed.damagedPointerPages, 0u);
  const std::vector<std::uint32_t> dataPages = healthy.DataPages(orders);
  ASSERT_EQ(listed.pages.size(), dataPages.size());
  for (std::size_t i = 0; i < dataPages.size(); ++i) {
    EXPECT_EQ(listed.pages[i].sequence, healthy.DataPageSequence(dataPages[i]));
    EXPECT_EQ(listed.pages[i].lines, healthy.Records(dataPages[i]).size());
    EXPECT_FALSE(listed.pages[i].damaged);
  }

  // A page that is no pointer page of this table (here: another table's pointer page, and one past the end).
  const std::uint32_t other = healthy.PointerPages(relation_.at("CUSTOMER")).front();
  const salvage::RecordPages wrong = salvage::ListRecordPages(
      healthy_->path(), healthy.PageSize(), orders, {{other, 0}, {healthy.PageCount() + 5, 1}});
  EXPECT_EQ(wrong.damagedPointerPages, 2u);
  EXPECT_TRUE(wrong.pages.empty());

  const salvage::RecordPages blind =
      salvage::ListRecordPages(healthy_->path() + ".missing", healthy.PageSize(), orders, pointers);
  ASSERT_EQ(blind.pages.size(), salvage::DataPagesPerPointerPage(healthy.PageSize()));
  EXPECT_EQ(blind.pages.back().sequence, blind.pages.size() - 1);
  EXPECT_EQ(blind.pages.back().lines, salvage::RecordsPerDataPage(healthy.PageSize()));
}


// Reading ahead of the copy, and sending rows in groups, change nothing a run delivers: on each damaged copy,
// a run with them (each alone, and both) and a run without them leave the same rows in the destination, log
// the same lines and report the same losses and figures. The destination refuses every ORDERS row with QTY >= 900, so refusals come between the rows the
// source fails on; NOTES holds BLOBs, some on pages of their own.
class DamagedReadAhead : public DamagedRun {};

TEST_P(DamagedReadAhead, DeliversWhatReadingOnDemandDelivers) {
  const DamageCase& c = GetParam();
  damage::Image image(healthy_->path());
  const damage::Damage d = damage::Apply(image, c.kind, relation_.at(c.table));
  SCOPED_TRACE(d.description);
  struct Outcome {
    std::vector<std::string> lines;  // log, losses, figures, then every destination row, in order
    std::string endedWith;
  };
  auto run = [&](bool readAhead, bool batches) {
    std::vector<std::string> ddl = Schema(false);
    ddl.push_back("alter table ORDERS add constraint ORDERS_QTY_LIMIT check (QTY < 900)");
    TempDatabase destination(ddl, "destination.fdb");
    const std::string source = destination.PathOf("damaged.fdb");
    image.Save(source);
    salvage::RunSettings settings = testsupport::WholeRunSettings(source, destination);
    settings.deep = c.deep;
    settings.readAhead = readAhead;
    settings.batches = batches;
    testsupport::RecordingReporter reporter;
    Outcome outcome;
    try {
      salvage::RunSalvage(settings, reporter);
    } catch (const std::runtime_error& e) {
      outcome.endedWith = e.what();
    }
    for (const auto& line : reporter.log) outcome.lines.push_back("log " + line);
    for (const auto& l : reporter.losses)
      outcome.lines.push_back("loss " + std::to_string(static_cast<int>(l.kind)) + " " + l.table + " [" + l.key +
                              "] " + l.column + ": " + l.message + " (" + std::to_string(l.code) + ")");
    for (const auto& f : reporter.figures)
      outcome.lines.push_back("figures " + f.table + " " + std::to_string(f.read) + " " + std::to_string(f.copied) +
                              " " + std::to_string(f.refused) + " " + std::to_string(f.values) + " " +
                              std::to_string(f.recovered) + " " + std::to_string(f.fromPages) + " " + f.readFailure);
    for (const auto& table : kTables)
      for (const auto& [id, row] : testsupport::RowsById(destination, table)) outcome.lines.push_back(table + " " + row);
    // Each run reads its own copy of the damaged file; messages name it.
    for (auto& line : outcome.lines)
      for (std::size_t at; (at = line.find(source)) != std::string::npos;) line.replace(at, source.size(), "SOURCE");
    return outcome;
  };
  const Outcome onDemand = run(false, false);
  // Something was refused, and the damage cost rows (or a value) or was met and every row recovered all the
  // same, so the comparison covers both.
  auto has = [&](const std::string& start) {
    return std::any_of(onDemand.lines.begin(), onDemand.lines.end(),
                       [&](const std::string& l) { return l.rfind(start, 0) == 0; });
  };
  EXPECT_TRUE(has("log Unable to post the record"));
  EXPECT_TRUE(has("loss 0") || has("loss 2") || has("log Table " + std::string(c.table) + ": all "));
  for (const auto& [readAhead, batches] : {std::pair{true, false}, std::pair{false, true}, std::pair{true, true}}) {
    SCOPED_TRACE(std::string(readAhead ? "read-ahead" : "on demand") + (batches ? ", in groups" : ", row by row"));
    const Outcome outcome = run(readAhead, batches);
    EXPECT_EQ(outcome.endedWith, onDemand.endedWith);
    ASSERT_EQ(outcome.lines.size(), onDemand.lines.size());
    for (std::size_t i = 0; i < onDemand.lines.size(); ++i)
      ASSERT_EQ(outcome.lines[i], onDemand.lines[i]) << "line " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(FailingReads, DamagedReadAhead,
                         ::testing::Values(DamageCase{Kind::DataRecords, "ORDERS", false, false},
                                           DamageCase{Kind::DataRecords, "ORDERS", true, false},
                                           DamageCase{Kind::GarbledRecord, "ORDERS", false, false},
                                           DamageCase{Kind::GarbledRecord, "ORDERS", true, false},
                                           DamageCase{Kind::DataPageHeader, "ORDERS", true, false},
                                           DamageCase{Kind::BlobPage, "NOTES", false, false},
                                           DamageCase{Kind::ZeroedPages, "ORDERS", false, false},
                                           DamageCase{Kind::Truncated, "ORDERS", true, false}),
                         CaseName);

}  // namespace

namespace {

// A damaged page of the source's table list (RDB$RELATIONS) does not cost the tables listed on its other
// pages: the list cannot be read, so the run tries every table of the destination, and a table whose entry
// lies on an intact page is copied whole.
TEST(DamagedTableList, TablesListedOnIntactPagesAreStillCopied) {
  constexpr int kCount = 150;  // enough tables for the list to span several data pages
  std::vector<std::string> ddl;
  for (int i = 1; i <= kCount; ++i)
    ddl.push_back("create table T" + std::to_string(i) + " (ID integer not null primary key, S varchar(20))");
  std::vector<std::string> filled = ddl;
  filled.push_back("execute block as declare i integer = 1; begin while (i <= " + std::to_string(kCount) +
                   ") do begin execute statement 'insert into T' || :i || ' values (' || :i || ', ''row'')';"
                   " i = i + 1; end end");
  const TempDatabase healthy(filled, "healthy.fdb");
  const TempDatabase destination(ddl, "destination.fdb");

  damage::Image image(healthy.path());
  const damage::Damage d = damage::Apply(image, Kind::SystemTablePage, 0);
  SCOPED_TRACE(d.description);
  const std::uint64_t hitSequence = damage::Image(healthy.path()).DataPageSequence(d.pages.at(0));
  const std::string source = destination.PathOf("damaged.fdb");
  image.Save(source);

  testsupport::RecordingReporter reporter;
  ASSERT_NO_THROW(salvage::RunSalvage(testsupport::WholeRunSettings(source, destination), reporter));
  ASSERT_FALSE(reporter.log.empty());
  EXPECT_EQ(reporter.log.front().rfind(salvage::kSourceTableListUnreadable, 0), 0u) << reporter.log.front();

  const std::uint32_t perPage = salvage::RecordsPerDataPage(image.PageSize());
  int onIntactPages = 0;
  for (const auto& row : healthy.Rows("select RDB$RELATION_NAME, RDB$DB_KEY from RDB$RELATIONS "
                                      "where RDB$SYSTEM_FLAG = 0")) {
    std::string table = row.at(0).AsText();
    table.erase(table.find_last_not_of(' ') + 1);
    const std::uint64_t sequence = *salvage::RecordNumberOfKey(row.at(1).AsText()) / perPage;
    const auto copied = destination.Rows("select ID, S from " + table);
    if (sequence == hitSequence) {
      EXPECT_LE(copied.size(), 1u) << table;
      continue;
    }
    ++onIntactPages;
    ASSERT_EQ(copied.size(), 1u) << table << " is listed on an intact page";
    EXPECT_EQ(copied[0][0].AsInteger(), std::stoi(table.substr(1))) << table;
  }
  ASSERT_GT(onIntactPages, 0) << "every table is listed on the damaged page: the fixture needs more tables";
}

}  // namespace
