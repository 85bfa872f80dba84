// Whole runs with the deep option on damaged copies of a type matrix: one table per column type the engine
// stores (both dialects, 4, 8 and 16 KiB pages), a mixed table, a table with a COMPUTED BY column and one
// whose columns were dropped and added between its rows. Each kind of damage sends the rows to the page
// tier (the header page, the transaction inventory, RDB$FORMATS, RDB$RELATIONS, RDB$PAGES). Every row in
// the destination is compared value by value with the intact source: no value wrong, no row invented, and
// with only system pages damaged, every row back. Tables the tier cannot prove (two of one layout, one of
// them empty; a destination whose columns are not the file's) receive nothing and are reported.

#include "process/run.h"
#include "report/run_summary.h"
#include "tests/salvage/recording_reporter.h"
#include "tests/salvage/whole_run.h"
#include "tests/support/damage.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using testsupport::TempDatabase;

constexpr int kRows = 300;

struct MatrixTable {
  std::string name;
  std::string columns;  // after "ID integer not null primary key, "
  std::string values;   // the values after :i for each row (i from 1), as SQL of the database's dialect
};

// One table per type, with a NULL in every 13th row of its value columns.
std::vector<MatrixTable> MatrixTables(int dialect) {
  const std::string nul = "case when mod(:i, 13) = 0 then null else ";
  std::vector<MatrixTable> t = {
      {"T_SMALLINT", "V smallint", nul + "mod(:i * 331, 60000) - 30000 end"},
      {"T_INTEGER", "V integer", nul + ":i * 1000003 - 200000000 end"},
      {"T_NUM4", "V numeric(4,1)", nul + "(mod(:i * 7, 1999) - 999) * 0.1 end"},
      {"T_NUM9", "V numeric(9,2)", nul + ":i * 12345.67 - 100000 end"},
      {"T_NUM18", "V numeric(18,4)", nul + ":i * 1000.0001 + 0.0001 end"},
      {"T_FLOAT", "V float", nul + ":i / 7.0 end"},
      {"T_DOUBLE", "V double precision", nul + ":i / 7.0e0 * 1e10 end"},
      {"T_DATE", "V date", nul + "cast('1900-01-01' as date) + :i * 97 end"},
      {"T_TIMESTAMP", "V timestamp", nul + "cast('1999-12-31 10:00:00' as timestamp) + :i * 1.0013 end"},
      {"T_CHAR", "V char(8)", nul + "'c' || :i end"},
      {"T_VARCHAR", "V varchar(40)", nul + "'name ' || :i || ' ' || lpad('', mod(:i, 30), 'v') end"},
      {"T_UTF8", "V varchar(20) character set UTF8", nul + "_UTF8 '\xc3\xa9t\xc3\xa9 ' || :i || _UTF8 '\xe2\x82\xac' end"},
      {"T_CHAR_UTF8", "V char(6) character set UTF8", nul + "_UTF8 '\xc3\xbc' || mod(:i, 1000) end"},
      {"T_BOOLEAN", "V boolean", nul + "mod(:i, 2) = 0 end"},
      {"T_BLOB0", "V blob sub_type 0", nul + "case when mod(:i, 50) = 0 then lpad('', 9000, 'b' || :i) else 'bytes ' || :i end end"},
      {"T_BLOB1", "V blob sub_type 1", nul + "'memo of row ' || :i end"},
      {"T_MIXED", "A varchar(30), B char(8), C timestamp, D double precision, E smallint",
       "'mixed ' || :i, 'm' || mod(:i, 1000), cast('2001-02-03 04:05:06' as timestamp) + :i, :i * 3.25e0, mod(:i, 300)"},
      {"T_COMPUTED", "A integer, B computed by (A * 2), C varchar(10)", nul + ":i * 3 end, 'c ' || :i"},
  };
  // Dialect 1's DATE is a timestamp: a table of each would be two of one layout, which the tier cannot tell
  // apart without RDB$RELATIONS (the case of its own below).
  if (dialect == 1) t.erase(std::remove_if(t.begin(), t.end(), [](const MatrixTable& m) { return m.name == "T_TIMESTAMP"; }), t.end());
  if (dialect == 3) {
    t.push_back({"T_BIGINT", "V bigint", nul + "cast(:i as bigint) * 100000000007 - 5 end"});
    t.push_back({"T_TIME", "V time", nul + "cast('00:00:00' as time) + :i * 211.3 end"});
  }
  return t;
}

// The source's tables as they are created; the destination's (final) has T_ALTERED as the source ends up.
std::vector<std::string> Schema(int dialect, bool destination = false) {
  std::vector<std::string> ddl;
  for (const MatrixTable& t : MatrixTables(dialect))
    ddl.push_back("create table " + t.name + " (ID integer not null primary key, " + t.columns + ")");
  // Its columns dropped and added between its rows: records of two formats.
  ddl.push_back(destination ? "create table T_ALTERED (ID integer not null primary key, A integer, C " +
                                  std::string(dialect == 3 ? "bigint" : "double precision") + ")"
                            : "create table T_ALTERED (ID integer not null primary key, A integer, B varchar(12))");
  return ddl;
}

std::vector<std::string> Fill(int dialect) {
  std::string block = "execute block as declare i integer = 1; begin while (i <= " + std::to_string(kRows) +
                      ") do begin ";
  for (const MatrixTable& t : MatrixTables(dialect)) {
    std::string names = "ID";
    if (t.name == "T_MIXED") names += ", A, B, C, D, E";
    else if (t.name == "T_COMPUTED") names += ", A, C";
    else names += ", V";
    block += "insert into " + t.name + " (" + names + ") values (:i, " + t.values + "); ";
  }
  block += "insert into T_ALTERED values (:i, :i, 'b ' || :i); i = i + 1; end end";
  const std::string added = dialect == 3 ? "bigint" : "double precision";
  return {block, "alter table T_ALTERED drop B", "alter table T_ALTERED add C " + added,
          "execute block as declare i integer = " + std::to_string(kRows + 1) + "; begin while (i <= " +
              std::to_string(kRows + 100) + ") do begin insert into T_ALTERED values (:i, -:i, :i * 7); i = i + 1; end end"};
}

std::vector<std::string> TableNames(int dialect) {
  std::vector<std::string> names;
  for (const MatrixTable& t : MatrixTables(dialect)) names.push_back(t.name);
  names.push_back("T_ALTERED");
  return names;
}

using Rows = std::map<std::int64_t, std::string>;  // by ID

enum class SystemDamage { None, HeaderPage, Inventory, Formats, Relations, Pages };

const char* Name(SystemDamage d) {
  switch (d) {
    case SystemDamage::None: return "none";
    case SystemDamage::HeaderPage: return "header page zeroed";
    case SystemDamage::Inventory: return "transaction inventory garbage";
    case SystemDamage::Formats: return "RDB$FORMATS garbage";
    case SystemDamage::Relations: return "RDB$RELATIONS garbage";
    case SystemDamage::Pages: return "RDB$PAGES garbage";
  }
  return "?";
}

void Apply(damage::Image& image, SystemDamage kind) {
  constexpr std::uint32_t kSeed = 4242;
  switch (kind) {
    case SystemDamage::None: break;
    case SystemDamage::HeaderPage: image.ZeroPages(0, 1); break;
    case SystemDamage::Inventory:
      for (std::uint32_t page : image.PagesOfType(damage::PageType::TransactionInventory))
        image.Garble(page, 16, image.PageSize() - 16, kSeed);
      break;
    case SystemDamage::Formats:
      for (std::uint32_t page : image.DataPages(8)) image.GarbleRecordArea(page, kSeed);
      break;
    case SystemDamage::Relations:
      for (std::uint32_t page : image.DataPages(damage::kRelationsRelation)) image.GarbleRecordArea(page, kSeed);
      break;
    case SystemDamage::Pages:
      for (std::uint32_t page : image.DataPages(0)) image.GarbleRecordArea(page, kSeed);
      break;
  }
}

struct Tally {
  std::int64_t source = 0, copied = 0, equal = 0, wrong = 0, invented = 0, missing = 0;
};

struct Outcome {
  Tally all;
  std::map<std::string, Tally> tables;
  std::string log;
  std::vector<report::Loss> losses;
  std::vector<report::TableFigures> figures;
};


Outcome Compare(const TempDatabase& healthy, const TempDatabase& destination, const std::vector<std::string>& tables) {
  Outcome out;
  for (const std::string& table : tables) {
    const Rows source = testsupport::RowsById(healthy, table), copied = testsupport::RowsById(destination, table);
    Tally& t = out.tables[table];
    t.source = static_cast<std::int64_t>(source.size());
    t.copied = static_cast<std::int64_t>(copied.size());
    for (const auto& [id, line] : copied) {
      const auto it = source.find(id);
      if (it == source.end()) ++t.invented;
      else if (it->second != line) ++t.wrong;
      else ++t.equal;
    }
    for (const auto& [id, line] : source)
      if (!copied.count(id)) ++t.missing;
    out.all.source += t.source;
    out.all.equal += t.equal;
    out.all.wrong += t.wrong;
    out.all.invented += t.invented;
    out.all.missing += t.missing;
  }
  return out;
}

Outcome Salvage(const TempDatabase& healthy, SystemDamage kind, const std::vector<std::string>& destinationDdl,
                const std::vector<std::string>& tables) {
  damage::Image image(healthy.path());
  Apply(image, kind);
  TempDatabase destination(destinationDdl, "destination.fdb", healthy.dialect());
  const std::string source = destination.PathOf("damaged.fdb");
  image.Save(source);
  testsupport::RecordingReporter reporter;
  EXPECT_NO_THROW(salvage::RunSalvage(testsupport::WholeRunSettings(source, destination, /*deep=*/true), reporter));
  Outcome out = Compare(healthy, destination, tables);
  for (const auto& line : reporter.log) out.log += line + "\n";
  out.losses = reporter.losses;
  report::RunSummary summary;
  for (const auto& f : reporter.figures) summary.Add(f);
  out.figures = summary.tables();
  return out;
}

struct MatrixCase {
  int dialect;
  int pageSize;
  std::vector<SystemDamage> damages;
};

void PrintTo(const MatrixCase& c, std::ostream* out) {
  *out << "dialect " << c.dialect << ", " << c.pageSize / 1024 << " KiB pages";
}

class DamagedTypeMatrix : public ::testing::TestWithParam<MatrixCase> {
 protected:
  static const TempDatabase& Healthy(int dialect, int pageSize) {
    static std::map<std::pair<int, int>, std::unique_ptr<TempDatabase>> built;
    auto& healthy = built[{dialect, pageSize}];
    if (!healthy) {
      std::vector<std::string> ddl = Schema(dialect);
      for (const auto& s : Fill(dialect)) ddl.push_back(s);
      healthy = std::make_unique<TempDatabase>(ddl, "matrix.fdb", dialect, pageSize);
    }
    return *healthy;
  }
};

TEST_P(DamagedTypeMatrix, NoValueWrongNoRowInventedAndTheRowsOfSystemDamageAllBack) {
  const MatrixCase& c = GetParam();
  const TempDatabase& healthy = Healthy(c.dialect, c.pageSize);
  const std::vector<std::string> tables = TableNames(c.dialect);
  for (SystemDamage kind : c.damages) {
    SCOPED_TRACE(Name(kind));
    const Outcome out = Salvage(healthy, kind, Schema(c.dialect, /*destination=*/true), tables);
    SCOPED_TRACE("log:\n" + out.log);
    std::printf("[ matrix   ] dialect %d, %d KiB, %s: %lld of %lld equal, %lld wrong, %lld invented, %lld missing\n",
                c.dialect, c.pageSize / 1024, Name(kind), static_cast<long long>(out.all.equal),
                static_cast<long long>(out.all.source), static_cast<long long>(out.all.wrong),
                static_cast<long long>(out.all.invented), static_cast<long long>(out.all.missing));
    for (const auto& [table, t] : out.tables) {
      EXPECT_EQ(t.wrong, 0) << table << ": values the source does not hold";
      EXPECT_EQ(t.invented, 0) << table << ": rows the source does not have";
      // With the file's formats gone, records of an older format have no known layout: lost, each logged.
      const bool olderFormatLost = kind == SystemDamage::Formats && table == "T_ALTERED";
      EXPECT_EQ(t.missing, olderFormatLost ? kRows : 0) << table << ": only system pages are damaged";
      if (olderFormatLost) {
        EXPECT_NE(out.log.find("Table T_ALTERED: the record on page "), std::string::npos) << "each loss is logged";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, DamagedTypeMatrix,
    ::testing::Values(
        MatrixCase{3, 4096,
                   {SystemDamage::None, SystemDamage::HeaderPage, SystemDamage::Inventory, SystemDamage::Formats,
                    SystemDamage::Relations, SystemDamage::Pages}},
        MatrixCase{1, 8192,
                   {SystemDamage::HeaderPage, SystemDamage::Inventory, SystemDamage::Formats, SystemDamage::Relations}},
        MatrixCase{3, 16384, {SystemDamage::HeaderPage}}),
    [](const ::testing::TestParamInfo<MatrixCase>& info) {
      return "dialect" + std::to_string(info.param.dialect) + "_" + std::to_string(info.param.pageSize / 1024) + "k";
    });

// Tables the tier cannot tell apart or whose destination columns are not the file's: with the header page
// gone the engine cannot say which relation is which table, so the layouts alone would decide. Nothing is
// read for them, each is logged with a table entry in the rejects file, and the other tables arrive whole.
TEST(DamagedUnprovenTables, ReadNothingAndAreReported) {
  const std::vector<std::string> sourceDdl = {
      "create table FULL_ONE (ID integer not null primary key, V integer)",
      "create table EMPTY_TWIN (ID integer not null primary key, V integer)",
      "create table OTHER_TYPE (ID integer not null primary key, S varchar(10))",
      "create table OTHER_ORDER (ID integer not null primary key, A integer, B varchar(10))",
      "create table PLAIN (ID integer not null primary key, T varchar(20), D double precision)",
      "execute block as declare i integer = 1; begin while (i <= 300) do begin "
      "insert into FULL_ONE values (:i, :i * 3); insert into OTHER_TYPE values (:i, 's' || :i); "
      "insert into OTHER_ORDER values (:i, :i, 'b' || :i); insert into PLAIN values (:i, 'plain ' || :i, :i / 3.0); "
      "i = i + 1; end end"};
  const TempDatabase healthy(sourceDdl, "twins.fdb", 3, 4096);
  const std::vector<std::string> destinationDdl = {
      "create table FULL_ONE (ID integer not null primary key, V integer)",
      "create table EMPTY_TWIN (ID integer not null primary key, V integer)",
      "create table OTHER_TYPE (ID integer not null primary key, S bigint)",
      "create table OTHER_ORDER (ID integer not null primary key, B varchar(10), A integer)",
      "create table PLAIN (ID integer not null primary key, T varchar(20), D double precision)"};
  const std::vector<std::string> tables = {"FULL_ONE", "EMPTY_TWIN", "OTHER_TYPE", "OTHER_ORDER", "PLAIN"};
  const Outcome out = Salvage(healthy, SystemDamage::HeaderPage, destinationDdl, tables);
  SCOPED_TRACE("log:\n" + out.log);
  EXPECT_EQ(out.tables.at("PLAIN").equal, 300) << "the table whose layout is its own arrives whole";
  for (const std::string table : {"FULL_ONE", "EMPTY_TWIN", "OTHER_TYPE", "OTHER_ORDER"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(out.tables.at(table).copied, 0) << "nothing is read for a table that is not proven";
    int entries = 0;
    for (const auto& loss : out.losses)
      if (loss.kind == report::Loss::Kind::Table && loss.table == table) ++entries;
    EXPECT_EQ(entries, 1) << "one table entry in the rejects file";
    EXPECT_NE(out.log.find("Table " + table + " cannot be read from the file's pages either: "), std::string::npos);
  }
  EXPECT_NE(out.log.find("2 tables of the destination have the same record layout"), std::string::npos);
  EXPECT_NE(out.log.find("no relation of the file has records of the table's layout"), std::string::npos);
}

}  // namespace
