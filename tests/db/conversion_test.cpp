// The conversions of one value into one destination column, without a database: a table of cases, each
// a source value, the column it goes into, and what the column takes (or the refusal's text).

#include "db/charset.h"
#include "db/conversion.h"
#include "db/error.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using db::ColumnType;
using db::Value;

// Runs a table of cases through db::ConvertToColumn and checks either the value written to the
// target or the thrown error's exact text and kind. Three small helpers build the column
// descriptions, each filling only the fields its cases read. Cases() rebuilds every value on each
// call. The array cases share ArrayData set up at its top: source arrays keep their element bytes,
// while the copies placed on columns have them cleared and describe only element type, length,
// charset and bounds. A second test checks the charset helpers that count, cut and validate
// characters directly.
constexpr int kWin1252 = 53;
constexpr int kUtf8 = db::kCharsetUtf8;
// -kMax is one above the int64 minimum, hence "smallest but one"; the true minimum is only
// produced from text, in "BIGINT smallest from text".
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Builds a text column named T, so refusals for these columns say field 'T'. The length counts
// characters, not bytes: Text(2, kUtf8) takes two 3-byte or two 4-byte characters whole.
ColumnType Text(int length, int charset, short type = db::kVarchar) {
  ColumnType column;
  column.name = "T";
  column.type = type;
  column.length = length;
  column.charset = charset;
  return column;
}

// Builds a numeric column named N. The scale is minus the number of decimals, so NUMERIC(18,2) is
// kBigint with scale -2, and its range message shows the int64 limits divided by 100:
// -92233720368547758.08 to 92233720368547758.07.
ColumnType Number(short type, short scale = 0) {
  ColumnType column;
  column.name = "N";
  column.type = type;
  column.scale = scale;
  return column;
}

// On kBlob, subType 1 is the text BLOB whose charset the cases convert into, and subType 0 the
// binary one whose bytes pass unchanged.
ColumnType Of(short type, short subType = 0, int charset = 0) {
  ColumnType column;
  column.name = "C";
  column.type = type;
  column.subType = subType;
  column.charset = charset;
  return column;
}

// Exactly one outcome is checked: a non-null error means the conversion must throw a Conversion
// error with exactly that text, and expected then stays an empty Value.
struct Case {
  const char* what;
  Value source;
  ColumnType column;
  Value expected;     // when error is nullptr
  const char* error;  // the refusal's text
};

std::vector<Case> Cases() {
  const std::string e5 = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";  // five 2-byte characters
  const std::string euro = "\xE2\x82\xAC";                               // a 3-byte character
  const std::string smile = "\xF0\x9F\x98\x80";                          // a 4-byte character
  // Four elements over bounds 1..4, each 4 bytes long, hence 16 bytes of element data.
  db::ArrayData ints;
  ints.dtype = 8;  // blr_long
  ints.length = 4;
  ints.bounds = {{1, 4}};
  ints.bytes = std::string(16, '\1');
  // The same element type, length and element count as ints but with bounds 0..3, which the "array
  // of other bounds" case expects to be refused.
  db::ArrayData otherBounds = ints;
  otherBounds.bytes.clear();
  otherBounds.bounds = {{0, 3}};
  // The column's copy of the layout has no element bytes, so it describes only what the column
  // holds.
  ColumnType intArray = Of(db::kInteger);
  intArray.array = ints;
  intArray.array->bytes.clear();
  ColumnType shiftedArray = intArray;
  shiftedArray.array = otherBounds;
  // VARCHAR(1) CHARACTER SET UTF8 [1]: one slot of six bytes, the element's characters ended by a zero byte.
  db::ArrayData utf8Texts;
  utf8Texts.dtype = 37;  // blr_varying
  utf8Texts.length = 4;
  utf8Texts.charset = kUtf8;
  utf8Texts.bounds = {{1, 1}};
  // The 4-byte character followed by zero padding fills the six-byte slot; the copies below keep
  // that total as 2+4 and 1+5 bytes.
  utf8Texts.bytes = smile + std::string(2, '\0');
  db::ArrayData eacuteTexts = utf8Texts;
  eacuteTexts.bytes = std::string("\xC3\xA9") + std::string(4, '\0');
  db::ArrayData win1252Texts = utf8Texts;  // VARCHAR(4) CHARACTER SET WIN1252 [1]
  win1252Texts.charset = kWin1252;
  win1252Texts.bytes = std::string("\xE9") + std::string(5, '\0');
  // Every text-array column shares the utf8Texts layout and differs only in charset, so these
  // cases vary nothing but the elements' character set.
  auto textArray = [&](int charset) {
    ColumnType column = Of(db::kVarchar);
    column.array = utf8Texts;
    column.array->bytes.clear();
    column.array->charset = charset;
    return column;
  };
  // Text longer than its column is cut to the column's character count rather than refused. NONE
  // bytes pass unchecked into OCTETS and WIN1252 but must be well formed for UTF8. Fixed values
  // print with their scale: -123456789012345678 at scale -2 gives "-1234567890123456.78". Fewer
  // decimals round halves away from zero: -0.125 becomes -0.13, stored as -13 at scale -2. Text
  // beyond int64 is reported as a double, 9.22337203685478e+18.
  return {
      // Text by characters.
      {"five 2-byte characters fit five", Value::Text(e5, kUtf8), Text(5, kUtf8), Value::Text(e5), nullptr},
      {"seven are cut to five, never inside one", Value::Text(e5 + "\xC3\xA9\xC3\xA9", kUtf8), Text(5, kUtf8),
       Value::Text(e5), nullptr},
      {"3-byte characters cut by characters", Value::Text(euro + euro + euro, kUtf8), Text(2, kUtf8),
       Value::Text(euro + euro), nullptr},
      {"4-byte characters fit their count", Value::Text(smile + smile, kUtf8), Text(2, kUtf8),
       Value::Text(smile + smile), nullptr},
      {"WIN1252 into UTF8: the same characters", Value::Text("\x80 caf\xE9", kWin1252), Text(10, kUtf8),
       Value::Text(euro + " caf\xC3\xA9"), nullptr},
      {"UTF8 into WIN1252: the same characters", Value::Text(euro + " caf\xC3\xA9", kUtf8), Text(10, kWin1252),
       Value::Text("\x80 caf\xE9"), nullptr},
      {"a character WIN1252 cannot hold is refused", Value::Text("a" + smile, kUtf8), Text(10, kWin1252), Value(),
       "Invalid value for field 'T'"},
      {"bytes that are no UTF8 text are refused by a UTF8 column", Value::Text("\xFF\xFE", db::kCharsetNone),
       Text(10, kUtf8), Value(), "Invalid value for field 'T'"},
      {"NONE into OCTETS: the bytes", Value::Text("\xFF\xFE", db::kCharsetNone), Text(10, db::kCharsetOctets),
       Value::Text("\xFF\xFE"), nullptr},
      {"NONE into WIN1252: the bytes", Value::Text("\xFF\xFE", db::kCharsetNone), Text(10, kWin1252),
       Value::Text("\xFF\xFE"), nullptr},
      {"an empty text stays empty", Value::Text("", kUtf8), Text(10, kUtf8), Value::Text(""), nullptr},
      {"a CHAR's blanks are characters too", Value::Text("ab   ", kWin1252), Text(4, kWin1252, db::kChar),
       Value::Text("ab  "), nullptr},
      {"a number as text", Value::Scaled(-123456789012345678, -2), Text(30, kUtf8),
       Value::Text("-1234567890123456.78"), nullptr},
      // Text BLOBs take characters as text columns do.
      {"WIN1252 memo into UTF8 memo", Value::Blob("caf\xE9", true, kWin1252), Of(db::kBlob, 1, kUtf8),
       Value::Blob("caf\xC3\xA9", true), nullptr},
      {"a memo character WIN1252 cannot hold", Value::Blob(smile, true, kUtf8), Of(db::kBlob, 1, kWin1252), Value(),
       "Invalid value for field 'C'"},
      {"binary BLOB bytes as they are", Value::Blob(std::string("\xFF\x00\x01", 3), false), Of(db::kBlob, 0),
       Value::Blob(std::string("\xFF\x00\x01", 3), false),
       nullptr},
      {"an empty BLOB stays empty", Value::Blob("", true, kUtf8), Of(db::kBlob, 1, kUtf8), Value::Blob("", true),
       nullptr},
      {"binary bytes that are UTF8 text go into a UTF8 memo", Value::Blob("caf\xC3\xA9", false),
       Of(db::kBlob, 1, kUtf8), Value::Blob("caf\xC3\xA9", true), nullptr},
      {"binary bytes that are no UTF8 text are refused by a UTF8 memo", Value::Blob("\xFF\xFE", false),
       Of(db::kBlob, 1, kUtf8), Value(), "Invalid value for field 'C'"},
      // Exact numerics at their extremes.
      {"BIGINT largest", Value::Integer(kMax), Number(db::kBigint), Value::Integer(kMax), nullptr},
      {"BIGINT smallest but one", Value::Integer(-kMax), Number(db::kBigint), Value::Integer(-kMax), nullptr},
      {"BIGINT from exact text", Value::Text("9223372036854775807"), Number(db::kBigint), Value::Integer(kMax),
       nullptr},
      {"NUMERIC(18,2) smallest", Value::Scaled(-999999999999999999, -2), Number(db::kBigint, -2),
       Value::Scaled(-999999999999999999, -2), nullptr},
      {"DECIMAL(18,4) largest", Value::Scaled(999999999999999999, -4), Number(db::kBigint, -4),
       Value::Scaled(999999999999999999, -4), nullptr},
      {"NUMERIC(18,2) from exact text", Value::Text("-9999999999999999.99"), Number(db::kBigint, -2),
       Value::Scaled(-999999999999999999, -2), nullptr},
      {"fewer decimals: halves away from zero", Value::Scaled(-125, -3), Number(db::kBigint, -2), Value::Scaled(-13, -2),
       nullptr},
      {"more decimals: exact", Value::Scaled(12, -1), Number(db::kInteger, -4), Value::Scaled(12000, -4), nullptr},
      {"past the storage's range", Value::Integer(100000000000000000), Number(db::kBigint, -2), Value(),
       "100000000000000000 is not a valid value for field 'N'. The allowed range is -92233720368547758.08 to "
       "92233720368547758.07"},
      {"a double past BIGINT", Value::Double(9.3e18), Number(db::kBigint), Value(),
       "9.3e+18 is not a valid value for field 'N'. The allowed range is -9223372036854775808 to "
       "9223372036854775807"},
      {"BIGINT smallest from text", Value::Text("-9223372036854775808"), Number(db::kBigint),
       Value::Integer(std::numeric_limits<std::int64_t>::min()), nullptr},
      {"text one past BIGINT", Value::Text("9223372036854775808"), Number(db::kBigint), Value(),
       "9.22337203685478e+18 is not a valid value for field 'N'. The allowed range is -9223372036854775808 to "
       "9223372036854775807"},
      {"past INTEGER", Value::Scaled(2147483648, 0), Number(db::kInteger), Value(),
       "2147483648 is not a valid value for field 'N'. The allowed range is -2147483648 to 2147483647"},
      {"DOUBLE from an exact number", Value::Scaled(-125, -2), Number(db::kDouble), Value::Double(-1.25), nullptr},
      // BOOLEAN, TIME and DATE.
      {"BOOLEAN from a number", Value::Double(2.0), Of(db::kBoolean), Value::Integer(1), nullptr},
      {"BOOLEAN from text", Value::Text(" false "), Of(db::kBoolean), Value::Integer(0), nullptr},
      {"BOOLEAN from other text", Value::Text("yes"), Of(db::kBoolean), Value(), "Invalid value for field 'C'"},
      {"TIME with its fraction", Value::Text("12:34:56.7891"), Of(db::kTime),
       Value::Time(db::TimeOfDay{((12 * 60 + 34) * 60 + 56) * 10000U + 7891}), nullptr},
      {"DATE drops the time", testsupport::DateValue(2021, 2, 3, 4, 5, 6), Of(db::kSqlDate),
       testsupport::DateValue(2021, 2, 3), nullptr},
      // Arrays: the same bounds, or a refusal; text elements as text columns take them.
      {"an array into its like", Value::Array(ints), intArray, Value::Array(ints), nullptr},
      {"an array of other bounds", Value::Array(ints), shiftedArray, Value(), "Invalid value for field 'C'"},
      {"a number into an array", Value::Integer(1), intArray, Value(), "Invalid value for field 'C'"},
      {"text elements of one character set", Value::Array(utf8Texts), textArray(kUtf8), Value::Array(utf8Texts),
       nullptr},
      {"text elements into OCTETS", Value::Array(utf8Texts), textArray(db::kCharsetOctets), Value::Array(utf8Texts),
       nullptr},
      {"text elements into another character set", Value::Array(eacuteTexts), textArray(kWin1252),
       Value::Array(win1252Texts), nullptr},
      {"text elements another character set cannot hold", Value::Array(utf8Texts), textArray(kWin1252), Value(),
       "Invalid value for field 'C'"},
      {"an array into a number", Value::Array(ints), Number(db::kInteger), Value(), "Invalid value for field 'N'"},
  };
}

// Each case converts into a fresh target, and SCOPED_TRACE tags any failure with the case's
// description.
TEST(Conversion, EachValueBecomesWhatItsColumnHoldsOrIsRefused) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    Value target;
    // Refusals must be of kind Conversion; database_test expects the same kind for an over-long
    // string inserted through the server.
    if (c.error != nullptr) {
      const db::Error error = testsupport::Thrown([&] { db::ConvertToColumn(c.source, c.column, target); });
      EXPECT_STREQ(error.what(), c.error);
      EXPECT_EQ(error.kind(), db::ErrorKind::Conversion);
    } else {
      EXPECT_NO_THROW(db::ConvertToColumn(c.source, c.column, target));
      EXPECT_EQ(target, c.expected);
      // Value equality alone might not show the scale, so fixed results must also carry the
      // column's scale: 1.2 at scale -1 into an INTEGER of scale -4 becomes 12000 at scale -4.
      if (target.kind() == Value::Kind::Fixed && c.expected.kind() == Value::Kind::Fixed) {
        EXPECT_EQ(target.AsScaled().scale, c.column.scale) << "carried at the column's scale";
      }
    }
  }
}

// PrefixOfCharacters returns the byte length of the first n characters, or the whole text when it
// has fewer. In mixed, 2 characters take 1+2 = 3 bytes and 3 take 6, while 9 asked of 4 present
// returns all 10 bytes. In WIN1252 each byte is one character, so 3 characters are 3 bytes.
TEST(Charset, CharactersAreCountedAndCutByCharacterSet) {
  const std::string mixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // 1-, 2-, 3- and 4-byte characters
  EXPECT_EQ(db::PrefixOfCharacters(mixed, db::kCharsetUtf8, 0), 0U);
  EXPECT_EQ(db::PrefixOfCharacters(mixed, db::kCharsetUtf8, 2), 3U);
  EXPECT_EQ(db::PrefixOfCharacters(mixed, db::kCharsetUtf8, 3), 6U);
  EXPECT_EQ(db::PrefixOfCharacters(mixed, db::kCharsetUtf8, 9), mixed.size());
  EXPECT_EQ(db::PrefixOfCharacters(mixed, kWin1252, 3), 3U);
  // Shift-JIS: two 2-byte characters and one 1-byte one.
  const std::string sjis = "\x82\xA0\x82\xA2x";
  // Each 2-byte character counts once: 1 character is 2 bytes and 2 are 4.
  EXPECT_EQ(db::PrefixOfCharacters(sjis, 5, 1), 2U);
  EXPECT_EQ(db::PrefixOfCharacters(sjis, 5, 2), 4U);
  // IsWellFormed rejects a truncated sequence and an encoded surrogate, and under
  // kCharsetUnicodeFss it rejects a 4-byte character that UTF8 accepts.
  EXPECT_TRUE(db::IsWellFormed(mixed, db::kCharsetUtf8));
  EXPECT_FALSE(db::IsWellFormed("\xC3", db::kCharsetUtf8));
  EXPECT_FALSE(db::IsWellFormed("\xED\xA0\x80", db::kCharsetUtf8));  // a surrogate
  EXPECT_FALSE(db::IsWellFormed("\xF0\x9F\x98\x80", db::kCharsetUnicodeFss));
}

}  // namespace
