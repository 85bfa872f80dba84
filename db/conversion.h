#pragma once
// What a source value becomes in a destination column: one small function per kind of column, each pure (no
// database), so each rule can be tried on its own. The table dispatches to them by the column's type.
// Every refusal throws Error of kind Conversion: "Invalid value for field '<name>'", or for a number outside
// the column's range "<value> is not a valid value for field '<name>'. The allowed range is <low> to <high>".

#include "db/value.h"

#include <optional>
#include <string>

namespace db {

// Column types as RDB$FIELDS.RDB$FIELD_TYPE holds them.
enum FieldType : short {
  kSmallint = 7,
  kInteger = 8,
  kQuad = 9,
  kFloat = 10,
  kDFloat = 11,
  kSqlDate = 12,
  kTime = 13,
  kChar = 14,
  kBigint = 16,
  kBoolean = 23,
  kDouble = 27,
  kTimestamp = 35,
  kVarchar = 37,
  kCString = 40,
  kBlob = 261
};

// A destination column as the conversions see it.
struct ColumnType {
  std::string name;  // for the messages
  short type = 0;    // FieldType
  short subType = 0;
  short scale = 0;
  int length = 0;   // text: characters
  int charset = 0;  // text and text BLOB: the character set id (db/charset.h)
  std::optional<ArrayData> array;  // an ARRAY column: its element type and bounds (no bytes)
};

// Text columns (CHAR, VARCHAR): the same characters in the column's character set, cut to its length in
// characters (never inside one); numbers and dates as their text form. Texts of one character set, or of
// NONE/OCTETS, go as their bytes. A character the column's character set cannot hold is refused.
void ToText(const Value& value, const ColumnType& column, Value& target);
// SMALLINT, INTEGER, BIGINT and the NUMERIC/DECIMAL stored in them: exact scaled integers; fractions beyond
// the column's scale rounded half away from zero; the storage's range, moved by the scale.
void ToScaledInteger(const Value& value, const ColumnType& column, Value& target);
// FLOAT and DOUBLE PRECISION (also a dialect-1 NUMERIC stored as double).
void ToFloat(const Value& value, const ColumnType& column, Value& target);
// DATE and TIMESTAMP (a DATE keeps no time; a dialect-1 DATE is a TIMESTAMP column).
void ToDateTime(const Value& value, const ColumnType& column, Value& target);
void ToTime(const Value& value, const ColumnType& column, Value& target);
// BLOB: a text BLOB takes characters as a text column does, without a length; other BLOBs take the bytes.
void ToBlob(const Value& value, const ColumnType& column, Value& target);
void ToBoolean(const Value& value, const ColumnType& column, Value& target);
// ARRAY: an array of the same bounds. Numbers and dates: of the same element type, whole. Text: as its bytes
// where they mean the same characters in the same layout; otherwise element by element, each as a text
// column takes it (the destination's character set, cut to its length in characters); a character the
// destination's character set cannot hold refuses the whole array.
void ToArray(const Value& value, const ColumnType& column, Value& target);

// Dispatches by the column's type. value must not be NULL.
void ConvertToColumn(const Value& value, const ColumnType& column, Value& target);

}  // namespace db
