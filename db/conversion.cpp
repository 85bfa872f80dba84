#include "db/conversion.h"

#include "db/charset.h"
#include "db/error.h"
#include "db/statement.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace db {
namespace {

// Dates and numbers convert into each other as day numbers: whole days since 1899-12-30, the time of day as the
// fraction (for a day before that date the fraction still counts forward from midnight).
constexpr double kTicksPerDay = 864000000.0;  // 1/10000 seconds

std::int32_t DayNumberBase() {
  static const std::int32_t base = MakeDateTime(1899, 12, 30).days;
  return base;
}

double DayNumberOf(const DateTime& date) {
  const double days = static_cast<double>(date.days - DayNumberBase());
  const double time = date.fraction / kTicksPerDay;
  return days < 0 ? days - time : days + time;
}

// False when the number is no day the date type can hold.
bool DateOfDayNumber(double number, DateTime& date) {
  if (!std::isfinite(number) || std::abs(number) > 3000000.0) return false;
  const double whole = std::trunc(number);
  auto ticks = static_cast<std::int64_t>(std::llround(std::abs(number - whole) * kTicksPerDay));
  auto days = static_cast<std::int64_t>(whole);
  if (ticks >= static_cast<std::int64_t>(kTicksPerDay)) {  // rounded up to the next midnight
    ticks = 0;
    days += number < 0 ? -1 : 1;
  }
  date.days = static_cast<std::int32_t>(days + DayNumberBase());
  date.fraction = static_cast<std::uint32_t>(ticks);
  return true;
}

[[noreturn]] void InvalidValue(const std::string& field) {
  throw Error("Invalid value for field '" + field + "'", ErrorKind::Conversion);
}

// A number as the range message writes it: the general format, up to fifteen significant digits.
std::string GeneralText(double number) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.15g", number);
  return buffer;
}

// The bounds of an exact column are written exactly (a BIGINT's have nineteen digits).
[[noreturn]] void OutOfRange(const std::string& value, const std::string& field, const std::string& low,
                             const std::string& high) {
  throw Error(value + " is not a valid value for field '" + field + "'. The allowed range is " + low + " to " + high,
              ErrorKind::Conversion);
}

std::string_view Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// A number written as text ("12", "-3.5", "1e3"); false for anything else.
bool ParseNumber(std::string_view text, double& result) {
  const std::string trimmed(Trimmed(text));
  if (trimmed.empty()) return false;
  char* end = nullptr;
  result = std::strtod(trimmed.c_str(), &end);
  return end == trimmed.c_str() + trimmed.size() && std::isfinite(result);
}

// Reads up to `digits` digits at text[pos]; false when there is none.
bool ReadInt(std::string_view text, std::size_t& pos, int& value, std::size_t maxDigits = 4) {
  const std::size_t start = pos;
  value = 0;
  while (pos < text.size() && pos - start < maxDigits && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + (text[pos++] - '0');
  }
  return pos > start;
}

// "HH:MM[:SS[.ffff]]" from pos to the end of the text.
bool ParseTimeText(std::string_view text, std::size_t pos, std::uint32_t& fraction) {
  int hour = 0, minute = 0, second = 0, rest = 0;
  if (!ReadInt(text, pos, hour, 2) || pos >= text.size() || text[pos++] != ':' || !ReadInt(text, pos, minute, 2)) {
    return false;
  }
  if (pos < text.size() && text[pos] == ':') {
    ++pos;
    if (!ReadInt(text, pos, second, 2)) return false;
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      const std::size_t start = pos;
      if (!ReadInt(text, pos, rest, 4)) return false;
      for (std::size_t n = pos - start; n < 4; ++n) rest *= 10;
    }
  }
  if (pos != text.size() || hour > 23 || minute > 59 || second > 59) return false;
  fraction = static_cast<std::uint32_t>(((hour * 60 + minute) * 60 + second) * 10000 + rest);
  return true;
}

// "YYYY-MM-DD", "DD.MM.YYYY" or "MM/DD/YYYY", optionally followed by a blank and a time.
bool ParseDateText(std::string_view input, DateTime& result) {
  const std::string_view text = Trimmed(input);
  std::size_t pos = 0;
  int a = 0, b = 0, c = 0;
  int year = 0, month = 0, day = 0;
  if (!ReadInt(text, pos, a) || pos >= text.size()) return false;
  const char separator = text[pos++];
  if (separator != '-' && separator != '.' && separator != '/') return false;
  if (!ReadInt(text, pos, b, 2) || pos >= text.size() || text[pos++] != separator || !ReadInt(text, pos, c)) {
    return false;
  }
  if (separator == '-') {
    year = a, month = b, day = c;
  } else if (separator == '.') {
    day = a, month = b, year = c;
  } else {
    month = a, day = b, year = c;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  result = MakeDateTime(year, month, day);
  int checkYear = 0, checkMonth = 0, checkDay = 0;
  SplitDays(result.days, checkYear, checkMonth, checkDay);
  if (checkMonth != month || checkDay != day) return false;  // 31 April and the like
  if (pos == text.size()) return true;
  if (text[pos] != ' ' && text[pos] != 'T') return false;
  return ParseTimeText(text, pos + 1, result.fraction);
}

bool IsNumber(Value::Kind kind) {
  return kind == Value::Kind::Integer || kind == Value::Kind::Double || kind == Value::Kind::Fixed;
}

bool IsTextual(Value::Kind kind) { return kind == Value::Kind::Text || kind == Value::Kind::Blob; }

std::string_view TextOf(const Value& value) {
  return value.kind() == Value::Kind::Text ? std::string_view(value.AsText()) : std::string_view(value.AsBlob().bytes);
}

// The value as a number: numbers as they are, dates as day numbers, times as fractions of a day, text parsed.
double NumberOf(const Value& value, const std::string& field) {
  const Value::Kind kind = value.kind();
  if (IsNumber(kind)) return value.ToDouble();
  if (kind == Value::Kind::DateTime) return DayNumberOf(value.AsDateTime());
  if (kind == Value::Kind::Time) return value.AsTime().fraction / kTicksPerDay;
  double number = 0;
  if (!IsTextual(kind) || !ParseNumber(TextOf(value), number)) InvalidValue(field);
  return number;
}

// A decimal written as text ("-12", "0.125", "+3.") read exactly when its digits fit 64 bits; false for
// anything else (the caller then reads it as a double).
bool ParseExactDecimal(std::string_view input, Scaled& result) {
  const std::string_view text = Trimmed(input);
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) negative = text[pos++] == '-';
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t magnitude = 0;
  int digits = 0, scale = 0;
  bool point = false;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') return false;
    ++digits;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
    if (point) --scale;
  }
  if (digits == 0) return false;
  result.value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  result.scale = scale;
  return true;
}

__extension__ typedef __int128 Wide;

std::string WideText(Wide number) {
  const bool negative = number < 0;
  std::string digits;
  do {
    const auto digit = static_cast<int>(number % 10);
    digits.insert(digits.begin(), static_cast<char>('0' + (negative ? -digit : digit)));
    number /= 10;
  } while (number != 0);
  return negative ? "-" + digits : digits;
}

Wide PowerOfTen(int exponent) {
  Wide result = 1;
  while (exponent-- > 0) result *= 10;
  return result;
}

// An exact number brought to the given scale (fewer decimals: rounded half away from zero).
Wide Rescale(const Scaled& number, int scale) {
  if (number.scale <= scale) {
    const Wide divisor = PowerOfTen(scale - number.scale);
    Wide whole = number.value / divisor;
    const Wide rest = number.value % divisor;
    if (2 * rest >= divisor) ++whole;
    if (2 * rest <= -divisor) --whole;
    return whole;
  }
  // More than 18 places up cannot fit any column: keep the number past the range instead of overflowing.
  const int up = number.scale - scale;
  if (up > 20) return number.value == 0 ? 0 : (number.value > 0 ? PowerOfTen(30) : -PowerOfTen(30));
  return static_cast<Wide>(number.value) * PowerOfTen(up);
}

// A text value's bytes in the column's character set, or a refusal when a character cannot be held there.
std::string_view CharactersFor(const Value& value, const ColumnType& column, std::string& buffer) {
  const int from = value.Charset();
  const std::string_view bytes = TextOf(value);
  if (!CopiedAsBytes(from, column.charset)) {
    if (!Transliterate(bytes, from, column.charset, buffer)) InvalidValue(column.name);
    return buffer;
  }
  // Bytes the column's character set cannot read would fail the whole row at the server: refuse the value.
  if (!IsWellFormed(bytes, column.charset)) InvalidValue(column.name);
  return bytes;
}

}  // namespace

void ToText(const Value& value, const ColumnType& column, Value& target) {
  const auto limit = static_cast<std::size_t>(column.length);
  if (IsTextual(value.kind())) {
    std::string buffer;
    const std::string_view text = CharactersFor(value, column, buffer);
    target.SetText(text.data(), PrefixOfCharacters(text, column.charset, limit), column.charset);
  } else {
    const std::string text = value.ToText();  // digits, signs, points, blanks and colons only
    target.SetText(text.data(), std::min(text.size(), limit), column.charset);
  }
}

void ToScaledInteger(const Value& value, const ColumnType& column, Value& target) {
  Wide high = std::numeric_limits<std::int64_t>::max();
  Wide low = std::numeric_limits<std::int64_t>::min();
  if (column.type == kSmallint) high = 32767, low = -32768;
  if (column.type == kInteger) high = 2147483647, low = -2147483648LL;
  const int scale = std::min<int>(column.scale, 0);
  auto outOfRange = [&](const std::string& number) {
    OutOfRange(number, column.name, Value::Scaled(static_cast<std::int64_t>(low), scale).ToText(),
               Value::Scaled(static_cast<std::int64_t>(high), scale).ToText());
  };
  auto store = [&](Wide raw) {
    target = scale == 0 ? Value::Integer(static_cast<std::int64_t>(raw))
                        : Value::Scaled(static_cast<std::int64_t>(raw), scale);
  };
  Scaled exact;
  const Value::Kind kind = value.kind();
  if (kind == Value::Kind::Integer) {
    exact = Scaled{value.AsInteger(), 0};
  } else if (kind == Value::Kind::Fixed) {
    exact = value.AsScaled();
  } else if (!(IsTextual(kind) && ParseExactDecimal(TextOf(value), exact))) {
    // Fractional values are rounded to the nearest whole number of the scale (halves away from zero).
    const double number = NumberOf(value, column.name);
    const double rounded = std::round(number * std::pow(10.0, -scale));
    // 2^63 and beyond do not fit; the comparison is exact at that power of two.
    if (!(rounded >= static_cast<double>(low) && rounded < static_cast<double>(high) + 1.0)) {
      outOfRange(GeneralText(scale == 0 ? rounded : number));
    }
    const Wide raw = static_cast<std::int64_t>(rounded);
    if (raw < low || raw > high) outOfRange(GeneralText(scale == 0 ? rounded : number));
    store(raw);
    return;
  }
  const Wide raw = Rescale(exact, scale);
  // A whole-number column names the value as rounded into it, a scaled one the value as it came.
  if (raw < low || raw > high) outOfRange(scale == 0 ? WideText(raw) : Value::Scaled(exact.value, exact.scale).ToText());
  store(raw);
}

void ToFloat(const Value& value, const ColumnType& column, Value& target) {
  target = Value::Double(NumberOf(value, column.name));
}

void ToDateTime(const Value& value, const ColumnType& column, Value& target) {
  const Value::Kind kind = value.kind();
  DateTime date;
  if (kind == Value::Kind::DateTime) {
    date = value.AsDateTime();
  } else if (kind == Value::Kind::Time) {
    date = MakeDateTime(1899, 12, 30);  // a time alone stands on the zero day of the date-time type
    date.fraction = value.AsTime().fraction;
  } else if (IsNumber(kind)) {
    if (!DateOfDayNumber(value.ToDouble(), date)) InvalidValue(column.name);
  } else if (!IsTextual(kind) || !ParseDateText(TextOf(value), date)) {
    InvalidValue(column.name);
  }
  if (column.type == kSqlDate) date.fraction = 0;
  target = Value::Date(date);
}

void ToTime(const Value& value, const ColumnType& column, Value& target) {
  const Value::Kind kind = value.kind();
  TimeOfDay time;
  DateTime date;
  if (kind == Value::Kind::Time) {
    time = value.AsTime();
  } else if (kind == Value::Kind::DateTime) {
    time.fraction = value.AsDateTime().fraction;
  } else if (IsNumber(kind) && DateOfDayNumber(value.ToDouble(), date)) {
    time.fraction = date.fraction;
  } else if (IsTextual(kind) && ParseTimeText(Trimmed(TextOf(value)), 0, time.fraction)) {
  } else if (IsTextual(kind) && ParseDateText(TextOf(value), date)) {
    time.fraction = date.fraction;
  } else {
    InvalidValue(column.name);
  }
  target = Value::Time(time);
}

void ToBlob(const Value& value, const ColumnType& column, Value& target) {
  const bool isText = column.subType == 1;
  if (!IsTextual(value.kind())) {
    if (value.kind() == Value::Kind::Array) InvalidValue(column.name);
    target.ResetBlob(isText, isText ? column.charset : kCharsetUnknown).bytes = value.ToText();
    return;
  }
  // Only text into a text BLOB changes character set; a binary BLOB, or binary bytes, go as they are.
  const bool asText = isText && !(value.kind() == Value::Kind::Blob && !value.AsBlob().isText);
  std::string buffer;
  const std::string_view bytes = asText ? CharactersFor(value, column, buffer) : TextOf(value);
  // Binary bytes a text BLOB's character set cannot read would fail the whole row at the server, as text does.
  if (isText && !asText && !IsWellFormed(bytes, column.charset)) InvalidValue(column.name);
  target.ResetBlob(isText, isText ? column.charset : kCharsetUnknown).bytes.assign(bytes.data(), bytes.size());
}

void ToBoolean(const Value& value, const ColumnType& column, Value& target) {
  const Value::Kind kind = value.kind();
  if (IsNumber(kind)) {
    target = Value::Integer(value.ToDouble() != 0 ? 1 : 0);
    return;
  }
  const std::string text = IsTextual(kind) ? UpperCase(Trimmed(TextOf(value))) : std::string();
  if (text == "TRUE" || text == "1") {
    target = Value::Integer(1);
  } else if (text == "FALSE" || text == "0") {
    target = Value::Integer(0);
  } else {
    InvalidValue(column.name);
  }
}

bool IsTextElement(unsigned char dtype) { return dtype == blr_text || dtype == blr_varying || dtype == blr_varying2; }

// The characters of the i-th text element: a CHAR element without its padding blanks, a VARCHAR one up to its
// ending zero.
std::string_view ElementText(const ArrayData& array, std::size_t i) {
  const std::size_t slot = array.ElementBytes();
  if ((i + 1) * slot > array.bytes.size()) return {};
  std::string_view element(array.bytes.data() + i * slot, slot);
  if (array.dtype == blr_text) {
    const std::size_t end = element.find_last_not_of(' ');
    return element.substr(0, end == std::string_view::npos ? 0 : end + 1);
  }
  return element.substr(0, std::min<std::size_t>(element.find('\0'), array.length));
}

// Text elements into an array of text of another character set or length: each element's characters in the
// destination's character set, cut to its length in characters, as a text column takes them. A character the
// destination's character set cannot hold refuses the whole array.
ArrayData TextElementsFor(const ArrayData& source, const ArrayData& shape, const std::string& columnName) {
  ArrayData converted = shape;
  const std::size_t count = shape.ElementCount();
  const std::size_t slot = shape.ElementBytes();
  converted.bytes.assign(count * slot, shape.dtype == blr_text ? ' ' : '\0');
  const auto characters = static_cast<std::size_t>(shape.length / MaxBytesPerCharacter(shape.charset));
  std::string buffer;
  for (std::size_t i = 0; i < count; ++i) {
    std::string_view text = ElementText(source, i);
    if (!CopiedAsBytes(source.charset, shape.charset)) {
      if (!Transliterate(text, source.charset, shape.charset, buffer)) InvalidValue(columnName);
      text = buffer;
    } else if (!IsWellFormed(text, shape.charset)) {
      InvalidValue(columnName);  // bytes its character set cannot read would fail the whole row at the server
    }
    const std::size_t kept = std::min<std::size_t>(PrefixOfCharacters(text, shape.charset, characters), shape.length);
    std::copy_n(text.data(), kept, converted.bytes.data() + i * slot);
  }
  return converted;
}

void ToArray(const Value& value, const ColumnType& column, Value& target) {
  if (value.kind() != Value::Kind::Array || !column.array) InvalidValue(column.name);
  const ArrayData& source = value.AsArray();
  const ArrayData& shape = *column.array;
  if (source.bounds != shape.bounds) InvalidValue(column.name);
  if (IsTextElement(source.dtype) && IsTextElement(shape.dtype)) {
    // Bytes that mean the same characters go as they are.
    const bool sameText = source.charset == shape.charset ||
                          (CopiedAsBytes(source.charset, shape.charset) && MaxBytesPerCharacter(shape.charset) == 1);
    if (source.dtype == shape.dtype && source.length == shape.length && sameText) {
      target = value;
    } else {
      target = Value::Array(TextElementsFor(source, shape, column.name));
    }
    return;
  }
  if (source.dtype != shape.dtype || source.length != shape.length || source.scale != shape.scale) {
    InvalidValue(column.name);
  }
  target = value;
}

void ConvertToColumn(const Value& value, const ColumnType& column, Value& target) {
  if (column.array) return ToArray(value, column, target);
  if (value.kind() == Value::Kind::Array) InvalidValue(column.name);
  switch (column.type) {
    case kChar:
    case kVarchar:
    case kCString:
      return ToText(value, column, target);
    case kSmallint:
    case kInteger:
    case kBigint:
    case kQuad:
      return ToScaledInteger(value, column, target);
    case kFloat:
    case kDFloat:
    case kDouble:
      return ToFloat(value, column, target);
    case kTimestamp:
    case kSqlDate:
      return ToDateTime(value, column, target);
    case kTime:
      return ToTime(value, column, target);
    case kBlob:
      return ToBlob(value, column, target);
    case kBoolean:
      return ToBoolean(value, column, target);
    default:
      InvalidValue(column.name);
  }
}

}  // namespace db
