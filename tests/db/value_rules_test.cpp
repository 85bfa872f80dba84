// The value rules of the destination table: what a source value becomes in a destination column, or the
// error it raises. One row per case, written through Table and read back through a fresh connection.

#include "db/error.h"
#include "db/table.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>

namespace {

using db::Error;
using db::ErrorKind;
using db::Value;
using testsupport::DateValue;
using testsupport::TempDatabase;
using testsupport::Thrown;

struct Case {
  const char* column;
  Value source;
  Value stored;        // what the column holds afterwards (NULL when the value was refused)
  const char* error;   // the refusal's text, or nullptr
};

const std::string kTable =
    "create table D (ID integer not null, C2 char(2), C10 char(10), V20 varchar(20), SI smallint, I integer, "
    "N42 numeric(4,2), N92 numeric(9,2), N94 numeric(9,4), N96 numeric(9,6), N152 numeric(15,2), F float, "
    "DP double precision, DT date, BT blob sub_type 1, BB blob sub_type 0)";

std::vector<Case> Cases() {
  const std::string binary("\0\x01\xff\xfe rest", 9);
  return {
      // Text: CHAR values keep their blanks, longer texts are cut, an empty text stays an empty text.
      {"V20", Value::Text("ABC       "), Value::Text("ABC       "), nullptr},
      {"C2", Value::Text("ABC       "), Value::Text("AB"), nullptr},
      {"C10", Value::Text("ABC"), Value::Text("ABC       "), nullptr},
      {"V20", Value::Text("abcdefghijklmnopqrstuvwxyz"), Value::Text("abcdefghijklmnopqrst"), nullptr},
      {"V20", Value::Text(""), Value::Text(""), nullptr},
      {"C10", Value::Text(""), Value::Text("          "), nullptr},
      {"V20", Value::Blob("", true), Value::Text(""), nullptr},
      {"V20", Value(), Value(), nullptr},
      {"V20", Value::Blob("memo into text", true), Value::Text("memo into text"), nullptr},
      // Numbers and dates into text become their text form.
      {"V20", Value::Integer(-42), Value::Text("-42"), nullptr},
      {"V20", Value::Double(2.5), Value::Text("2.5"), nullptr},
      {"V20", Value::Fixed(125000), Value::Text("12.5"), nullptr},
      {"V20", DateValue(2021, 2, 3, 4, 5, 6), Value::Text("2021-02-03 04:05:06"), nullptr},
      {"C2", Value::Integer(12345), Value::Text("12"), nullptr},
      // Integers: fractions rounded to nearest, the ranges of SMALLINT and INTEGER.
      {"SI", Value::Double(12.5), Value::Integer(13), nullptr},
      {"SI", Value::Double(-12.5), Value::Integer(-13), nullptr},
      {"SI", Value::Double(12.4), Value::Integer(12), nullptr},
      {"I", Value::Fixed(25000), Value::Integer(3), nullptr},
      {"SI", Value::Integer(-32768), Value::Integer(-32768), nullptr},
      {"SI", Value::Integer(32768), Value(),
       "32768 is not a valid value for field 'SI'. The allowed range is -32768 to 32767"},
      {"SI", Value::Double(-40000.2), Value(),
       "-40000 is not a valid value for field 'SI'. The allowed range is -32768 to 32767"},
      {"I", Value::Integer(2147483647), Value::Integer(2147483647), nullptr},
      {"I", Value::Integer(2147483648LL), Value(),
       "2147483648 is not a valid value for field 'I'. The allowed range is -2147483648 to 2147483647"},
      {"I", Value::Text(" 17 "), Value::Integer(17), nullptr},
      {"I", Value::Text("abc"), Value(), "Invalid value for field 'I'"},
      {"I", Value::Text(""), Value(), "Invalid value for field 'I'"},
      // Dates and numbers convert into each other as day numbers (days since 1899-12-30, the time as fraction).
      {"I", DateValue(2020, 1, 1), Value::Integer(43831), nullptr},
      {"I", DateValue(2020, 1, 1, 12), Value::Integer(43832), nullptr},
      {"DP", DateValue(2021, 2, 3, 6), Value::Double(44230.25), nullptr},
      {"DP", DateValue(1899, 12, 29, 6), Value::Double(-1.25), nullptr},
      {"DT", Value::Integer(1), DateValue(1899, 12, 31), nullptr},
      {"DT", Value::Double(44230.75), DateValue(2021, 2, 3, 18), nullptr},
      {"DT", Value::Double(-1.25), DateValue(1899, 12, 29, 6), nullptr},
      {"DT", Value::Fixed(442305000), DateValue(2021, 2, 3, 12), nullptr},
      {"DT", Value::Double(1e12), Value(), "Invalid value for field 'DT'"},
      // Scaled numerics: exact scaled integers at the column's scale; dialect-1 NUMERIC(15,2) is double.
      {"N92", Value::Fixed(12345678), Value::Fixed(12345700), nullptr},
      {"N92", Value::Integer(5), Value::Fixed(50000), nullptr},
      {"N92", Value::Text("-0.125"), Value::Fixed(-1300), nullptr},
      {"N94", Value::Fixed(12345), Value::Fixed(12345), nullptr},
      {"N94", Value::Double(0.00005), Value::Fixed(1), nullptr},
      {"N42", Value::Fixed(3276700), Value::Fixed(3276700), nullptr},
      {"N42", Value::Double(400.5), Value(),
       "400.5 is not a valid value for field 'N42'. The allowed range is -327.68 to 327.67"},
      {"N96", Value::Double(1.234567), Value::Scaled(1234567, -6), nullptr},
      {"N152", Value::Fixed(123400), Value::Double(12.34), nullptr},
      {"F", Value::Fixed(15000), Value::Double(1.5), nullptr},
      {"DP", Value::Text("1e3"), Value::Double(1000), nullptr},
      {"DP", Value::Integer(-7), Value::Double(-7), nullptr},
      {"DP", Value::Text("1,5"), Value(), "Invalid value for field 'DP'"},
      // A dialect-1 DATE carries the time.
      {"DT", DateValue(1999, 12, 31, 23, 59, 58), DateValue(1999, 12, 31, 23, 59, 58), nullptr},
      {"DT", Value::Text("2021-02-03 04:05:06"), DateValue(2021, 2, 3, 4, 5, 6), nullptr},
      {"DT", Value::Text("03.02.2021"), DateValue(2021, 2, 3), nullptr},
      {"DT", Value::Text("31.04.2021"), Value(), "Invalid value for field 'DT'"},
      // The calendar's edges: the first and last days the engine takes, the client library's day zero, leap days.
      {"V20", DateValue(1, 1, 1), Value::Text("0001-01-01"), nullptr},
      {"V20", DateValue(9999, 12, 31, 23, 59, 59), Value::Text("9999-12-31 23:59:59"), nullptr},
      {"V20", DateValue(1858, 11, 17), Value::Text("1858-11-17"), nullptr},
      {"V20", DateValue(2000, 2, 29), Value::Text("2000-02-29"), nullptr},
      {"DT", Value::Text("0001-01-01"), DateValue(1, 1, 1), nullptr},
      {"DT", Value::Text("31.12.9999"), DateValue(9999, 12, 31), nullptr},
      {"DT", Value::Text("2000-02-29"), DateValue(2000, 2, 29), nullptr},
      {"DT", Value::Text("02/29/2024"), DateValue(2024, 2, 29), nullptr},
      {"DT", Value::Text("29.02.1900"), Value(), "Invalid value for field 'DT'"},
      {"DT", Value::Text("2023-02-29"), Value(), "Invalid value for field 'DT'"},
      {"DT", Value::Integer(-693593), DateValue(1, 1, 1), nullptr},
      {"DT", Value::Integer(2958465), DateValue(9999, 12, 31), nullptr},
      {"I", DateValue(1858, 11, 17), Value::Integer(-15018), nullptr},
      // BLOBs: text and binary read and written whole; an empty one stays empty, as an empty text does.
      {"BT", Value::Text("memo text"), Value::Blob("memo text", true), nullptr},
      {"BT", Value::Text(""), Value::Blob("", true), nullptr},
      {"BB", Value::Blob(binary, false), Value::Blob(binary, false), nullptr},
      {"BB", Value::Blob("", false), Value::Blob("", false), nullptr},
      {"BB", Value(), Value(), nullptr},
      {"BT", Value::Integer(12), Value::Blob("12", true), nullptr},
  };
}

TEST(ValueRulesTest, EachSourceValueBecomesWhatItsDestinationColumnHolds) {
  TempDatabase temp({kTable});
  testsupport::Connection to(temp);
  db::Table& table = to.OpenTable("D");
  auto fieldIndex = [&](const std::string& name) {
    for (std::size_t i = 0; i < table.FieldCount(); ++i) {
      if (table.FieldName(i) == name) return i;
    }
    ADD_FAILURE() << "no field " << name;
    return std::size_t{0};
  };

  const std::vector<Case> cases = Cases();
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE("case " + std::to_string(n) + ": " + testsupport::Describe(c.source) + " into " + c.column);
    table.Insert();
    table.SetFieldValue(0, Value::Integer(static_cast<std::int64_t>(n)));
    const std::size_t field = fieldIndex(c.column);
    if (c.error != nullptr) {
      const Error error = Thrown([&] { table.SetFieldValue(field, c.source); });
      EXPECT_STREQ(error.what(), c.error);
      EXPECT_EQ(error.kind(), ErrorKind::Conversion);
    } else {
      table.SetFieldValue(field, c.source);
    }
    table.Post();  // a refused value leaves the field NULL; the row is still posted
  }
  table.Close();

  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE("case " + std::to_string(n) + ": " + testsupport::Describe(c.source) + " into " + c.column);
    const auto rows = temp.Rows(std::string("select ") + c.column + " from D where ID = " + std::to_string(n));
    ASSERT_EQ(rows.size(), 1U);
    const Value& stored = rows[0][0];
    if (c.stored.kind() == Value::Kind::Double && stored.kind() == Value::Kind::Double) {
      EXPECT_NEAR(stored.AsDouble(), c.stored.AsDouble(), 1e-9);
    } else {
      EXPECT_EQ(stored, c.stored);
    }
  }
}

// The program's calendar is the engine's: a date written by the program reads back from the engine as the same
// year, month and day, at the edges of the range and around leap days.
TEST(ValueRulesTest, DatesAreTheEnginesDays) {
  const int dates[][3] = {{1, 1, 1},       {1, 12, 31},    {1582, 10, 15}, {1858, 11, 16}, {1858, 11, 17},
                          {1899, 12, 30},  {1900, 2, 28},  {1900, 3, 1},   {1970, 1, 1},   {2000, 2, 29},
                          {2024, 2, 29},   {2100, 3, 1},   {9999, 12, 31}};
  TempDatabase temp({kTable});
  {
    testsupport::Connection to(temp);
    db::Table& table = to.OpenTable("D");
    int id = 0;
    for (const auto& date : dates) {
      table.Insert();
      table.SetFieldValue(0, Value::Integer(id++));
      table.SetFieldValue(13, DateValue(date[0], date[1], date[2]));
      table.Post();
    }
    table.Close();
  }
  const auto rows = temp.Rows("select extract(year from DT), extract(month from DT), extract(day from DT) from D "
                              "order by ID");
  ASSERT_EQ(rows.size(), std::size(dates));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(std::to_string(dates[i][0]) + "-" + std::to_string(dates[i][1]) + "-" + std::to_string(dates[i][2]));
    EXPECT_EQ(rows[i][0], Value::Integer(dates[i][0]));
    EXPECT_EQ(rows[i][1], Value::Integer(dates[i][1]));
    EXPECT_EQ(rows[i][2], Value::Integer(dates[i][2]));
  }
}

TEST(ValueRulesTest, ClearingAFieldMakesItNullAgain) {
  TempDatabase temp({kTable});
  testsupport::Connection to(temp);
  db::Table& table = to.OpenTable("D");
  table.Insert();
  table.SetFieldValue(0, Value::Integer(1));
  table.SetFieldValue(3, Value::Text("kept from the last row?"));
  table.Post();
  // A new row starts with every field NULL, whatever the last row held.
  table.Insert();
  table.SetFieldValue(0, Value::Integer(2));
  table.Post();
  table.Insert();
  table.SetFieldValue(0, Value::Integer(3));
  table.SetFieldValue(3, Value::Text("x"));
  table.ClearField(3);
  table.Post();
  table.Close();
  const auto rows = temp.Rows("select V20 from D order by ID");
  ASSERT_EQ(rows.size(), 3U);
  EXPECT_EQ(rows[0][0], Value::Text("kept from the last r"));
  EXPECT_EQ(rows[1][0], Value());
  EXPECT_EQ(rows[2][0], Value());
}

}  // namespace
