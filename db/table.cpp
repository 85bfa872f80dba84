#include "db/client.h"
#include "db/database.h"
#include "db/error.h"
#include "db/sql_name.h"
#include "db/statement.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace db {
namespace {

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

std::string Format(const char* pattern, double value, const std::string& field, double low, double high) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, pattern, value, field.c_str(), low, high);
  return buffer;
}

[[noreturn]] void InvalidValue(const std::string& field) {
  throw Error("Invalid value for field '" + field + "'", ErrorKind::Conversion);
}

[[noreturn]] void OutOfRange(double value, const std::string& field, double low, double high) {
  // The general number format: up to fifteen significant digits.
  throw Error(Format("%.15g is not a valid value for field '%s'. The allowed range is %.15g to %.15g", value, field,
                     low, high),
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

std::int64_t RoundFixedToInteger(std::int64_t scaled) {
  std::int64_t whole = scaled / 10000;
  const std::int64_t rest = scaled % 10000;
  if (rest >= 5000) ++whole;
  if (rest <= -5000) --whole;
  return whole;
}

}  // namespace

struct Table::Column {
  std::string name;
  short type = 0;
  short subType = 0;
  short scale = 0;
  int length = 0;  // characters, for text columns
  bool notNull = false;
  bool computed = false;
};

struct Table::Prepared {
  std::string tableName;
  std::vector<std::string> columnNames;
  std::vector<std::size_t> fieldOfParam;
  std::string sql;  // one ? parameter per written column, in column order
  std::unique_ptr<Statement> statement;
};

Table::Table(Database& database, Transaction& transaction, std::string componentName)
    : Dataset(database, transaction, std::move(componentName)) {}

Table::~Table() {
  try {
    Close();
  } catch (...) {
    // A destructor never throws.
  }
  prepared_.reset();
}

void Table::SetTableName(std::string tableName) {
  RequireClosed();
  tableName_ = std::move(tableName);
}

void Table::ReadColumns() {
  // The column list, in column order; ARRAY columns (with dimensions) get no field.
  Statement statement(database_.handle(), transaction_.handle(),
                      "select rf.RDB$FIELD_NAME, f.RDB$FIELD_TYPE, f.RDB$FIELD_SUB_TYPE, f.RDB$FIELD_SCALE, "
                      "f.RDB$FIELD_LENGTH, f.RDB$CHARACTER_LENGTH, rf.RDB$NULL_FLAG, f.RDB$NULL_FLAG, "
                      "case when f.RDB$COMPUTED_BLR is null then 0 else 1 end, f.RDB$DIMENSIONS "
                      "from RDB$RELATION_FIELDS rf join RDB$FIELDS f on f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE "
                      "where rf.RDB$RELATION_NAME = ? order by rf.RDB$FIELD_POSITION, rf.RDB$FIELD_NAME",
                      database_.SqlDialect());
  const Value name = Value::Text(tableName_);
  statement.Bind(0, name, transaction_.handle());
  statement.Execute(transaction_.handle());
  std::vector<Column> columns;
  std::vector<Value> values(10);
  ISC_QUAD unused{};
  auto integer = [&](std::size_t i) { return values[i].IsNull() ? 0 : values[i].AsInteger(); };
  while (statement.Fetch()) {
    for (std::size_t i = 0; i < values.size(); ++i) statement.Read(i, values[i], unused);
    if (integer(9) > 0) continue;
    Column column;
    column.name = values[0].AsText();
    column.name.erase(column.name.find_last_not_of(' ') + 1);
    column.type = static_cast<short>(integer(1));
    column.subType = static_cast<short>(integer(2));
    column.scale = static_cast<short>(integer(3));
    column.length = static_cast<int>(values[5].IsNull() ? integer(4) : integer(5));
    column.notNull = integer(6) == 1 || integer(7) == 1;
    column.computed = integer(8) == 1;
    columns.push_back(std::move(column));
  }
  statement.CloseCursor();
  if (columns.empty()) {
    // Let the server say what is wrong with the name (usually "Table unknown").
    Statement probe(database_.handle(), transaction_.handle(),
                    "select * from " + SqlName(tableName_, database_.SqlDialect()), database_.SqlDialect());
    throw Error(name_ + ": Table " + tableName_ + " has no columns");
  }
  columns_ = std::move(columns);
  columnsOf_ = tableName_;
  if (prepared_) {
    std::vector<std::string> written;
    for (const Column& column : columns_) {
      if (!column.computed) written.push_back(column.name);
    }
    if (prepared_->tableName != tableName_ || prepared_->columnNames != written) prepared_.reset();
  }
  row_.assign(columns_.size(), Value());
  written_.assign(columns_.size(), 0);
}

void Table::Open() {
  if (active_) return;
  SqlName(tableName_, database_.SqlDialect());  // a dialect-1 table's name must be a plain identifier
  BeginOpen();
  try {
    if (columnsOf_ != tableName_) ReadColumns();
    active_ = true;
    editing_ = false;
  } catch (...) {
    AbortOpen();
    throw;
  }
}

void Table::Insert() {
  RequireOpen();
  std::fill(written_.begin(), written_.end(), 0);
  editing_ = true;
}

std::size_t Table::FieldCount() const { return columnsOf_ == tableName_ ? columns_.size() : 0; }

const std::string& Table::FieldName(std::size_t index) const { return columns_.at(index).name; }

void Table::SetFieldValue(std::size_t index, const Value& value) {
  RequireOpen();
  if (!editing_) throw Error(name_ + ": Dataset not in edit or insert mode");
  const Column& column = columns_.at(index);
  Value& target = row_[index];
  written_[index] = 1;
  if (value.IsNull()) {
    written_[index] = 0;  // the value keeps its buffer for the next row
    return;
  }
  if (column.computed) {
    target = value;  // a computed column takes any value; it is never written
    return;
  }
  const Value::Kind kind = value.kind();
  const bool numeric = kind == Value::Kind::Integer || kind == Value::Kind::Double || kind == Value::Kind::Fixed;
  const bool textual = kind == Value::Kind::Text || kind == Value::Kind::Blob;
  const std::string& field = column.name;
  auto textOf = [&]() -> std::string_view {
    return kind == Value::Kind::Text ? std::string_view(value.AsText()) : std::string_view(value.AsBlob().bytes);
  };
  auto numberOf = [&]() -> double {
    if (numeric) return value.ToDouble();
    if (kind == Value::Kind::DateTime) return DayNumberOf(value.AsDateTime());
    if (kind == Value::Kind::Time) return value.AsTime().fraction / kTicksPerDay;
    double number = 0;
    if (!textual || !ParseNumber(textOf(), number)) InvalidValue(field);
    return number;
  };

  const bool textColumn =
      column.type == kChar || column.type == kVarchar || column.type == kCString || column.type == kBlob;
  if (textual && textColumn && textOf().empty() && !column.notNull) {
    // An empty text is stored as NULL. Not in a NOT NULL column, where NULL would cost the whole row: there
    // the empty text is kept.
    written_[index] = 0;
    return;
  }

  try {
    switch (column.type) {
      case kChar:
      case kVarchar:
      case kCString: {
        // Text is cut to the column's length without error.
        const auto limit = static_cast<std::size_t>(column.length);
        if (textual) {
          const std::string_view text = textOf();
          target.SetText(text.data(), std::min(text.size(), limit));
        } else {
          const std::string text = value.ToText();
          target.SetText(text.data(), std::min(text.size(), limit));
        }
        return;
      }
      case kSmallint:
      case kInteger:
      case kBigint:
      case kQuad: {
        double high = 9223372036854775807.0;
        double low = -9223372036854775808.0;
        if (column.type == kSmallint) high = 32767, low = -32768;
        if (column.type == kInteger) high = 2147483647, low = -2147483648.0;
        if (column.scale == 0) {
          if (kind == Value::Kind::Integer) {
            const auto v = static_cast<double>(value.AsInteger());
            if (v < low || v > high) OutOfRange(v, field, low, high);
            target = value;
          } else if (kind == Value::Kind::Fixed) {
            const std::int64_t rounded = RoundFixedToInteger(value.AsFixed());
            const auto v = static_cast<double>(rounded);
            if (v < low || v > high) OutOfRange(v, field, low, high);
            target = Value::Integer(rounded);
          } else {
            // Fractional values are rounded to the nearest whole number (halves away from zero).
            const double rounded = std::round(numberOf());
            if (rounded < low || rounded > high || !(rounded < 9223372036854775808.0)) {
              OutOfRange(rounded, field, low, high);
            }
            target = Value::Integer(static_cast<std::int64_t>(rounded));
          }
          return;
        }
        // A scaled NUMERIC or DECIMAL: its range is the storage's range moved by the scale.
        const double factor = std::pow(10.0, -column.scale);
        high /= factor;
        low /= factor;
        if (column.scale >= -4) {
          std::int64_t scaled = 0;
          if (kind == Value::Kind::Fixed) {
            scaled = value.AsFixed();
          } else if (kind == Value::Kind::Integer && std::abs(value.AsInteger()) < 922337203685477LL) {
            scaled = value.AsInteger() * 10000;
          } else {
            const double number = numberOf();
            if (number < low || number > high || std::abs(number) >= 922337203685477.0) {
              OutOfRange(number, field, low, high);
            }
            scaled = std::llround(number * 10000.0);
          }
          const double v = static_cast<double>(scaled) / 10000.0;
          if (v < low || v > high) OutOfRange(v, field, low, high);
          target = Value::Fixed(scaled);
        } else {
          const double number = numberOf();
          if (number < low || number > high) OutOfRange(number, field, low, high);
          target = Value::Double(number);
        }
        return;
      }
      case kFloat:
      case kDFloat:
      case kDouble:
        target = Value::Double(numberOf());
        return;
      case kTimestamp:
      case kSqlDate: {
        DateTime date;
        if (kind == Value::Kind::DateTime) {
          date = value.AsDateTime();
        } else if (kind == Value::Kind::Time) {
          date = MakeDateTime(1899, 12, 30);  // a time alone stands on the zero day of the date-time type
          date.fraction = value.AsTime().fraction;
        } else if (numeric) {
          if (!DateOfDayNumber(value.ToDouble(), date)) InvalidValue(field);
        } else if (!textual || !ParseDateText(textOf(), date)) {
          InvalidValue(field);
        }
        if (column.type == kSqlDate) date.fraction = 0;
        target = Value::Date(date);
        return;
      }
      case kTime: {
        TimeOfDay time;
        DateTime date;
        if (kind == Value::Kind::Time) {
          time = value.AsTime();
        } else if (kind == Value::Kind::DateTime) {
          time.fraction = value.AsDateTime().fraction;
        } else if (numeric && DateOfDayNumber(value.ToDouble(), date)) {
          time.fraction = date.fraction;
        } else if (textual && ParseTimeText(Trimmed(textOf()), 0, time.fraction)) {
        } else if (textual && ParseDateText(textOf(), date)) {
          time.fraction = date.fraction;
        } else {
          InvalidValue(field);
        }
        target = Value::Time(time);
        return;
      }
      case kBlob: {
        const bool isText = column.subType == 1;
        if (textual) {
          const std::string_view bytes = textOf();
          target.ResetBlob(isText).bytes.assign(bytes.data(), bytes.size());
        } else {
          target.ResetBlob(isText).bytes = value.ToText();
        }
        return;
      }
      case kBoolean: {
        if (kind == Value::Kind::Integer) {
          target = Value::Integer(value.AsInteger() != 0 ? 1 : 0);
          return;
        }
        const std::string text = textual ? UpperCase(Trimmed(textOf())) : std::string();
        if (text == "TRUE" || text == "1") {
          target = Value::Integer(1);
        } else if (text == "FALSE" || text == "0") {
          target = Value::Integer(0);
        } else {
          InvalidValue(field);
        }
        return;
      }
      default:
        InvalidValue(field);
    }
  } catch (...) {
    // A value that failed leaves the field NULL, as if it had never been written.
    written_[index] = 0;
    throw;
  }
}

void Table::ClearField(std::size_t index) {
  RequireOpen();
  if (!editing_) throw Error(name_ + ": Dataset not in edit or insert mode");
  columns_.at(index);
  written_[index] = 0;
}

void Table::Post() {
  RequireOpen();
  if (!editing_) throw Error(name_ + ": Dataset not in edit or insert mode");
  static const Value kNull;
  auto valueOf = [&](std::size_t i) -> const Value& { return written_[i] != 0 ? row_[i] : kNull; };
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const Column& column = columns_[i];
    if (column.notNull && !column.computed && valueOf(i).IsNull()) {
      throw Error("Field '" + column.name + "' must have a value", ErrorKind::Constraint);
    }
  }

  if (!prepared_ || prepared_->tableName != tableName_) {
    prepared_.reset();
    auto prepared = std::make_unique<Prepared>();
    std::string columnList, paramList;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (columns_[i].computed) continue;
      // In dialect 1 a column name that cannot be written unquoted fails each row's Post, not the table's
      // Open: the table's other work, and the tables after it, go on.
      if (!columnList.empty()) columnList += ", ", paramList += ", ";
      columnList += SqlName(columns_[i].name, database_.SqlDialect());
      paramList += "?";
      prepared->columnNames.push_back(columns_[i].name);
      prepared->fieldOfParam.push_back(i);
    }
    if (prepared->columnNames.empty()) {
      throw Error(name_ + ": Table " + tableName_ + " has no column that can be written");
    }
    prepared->sql = "insert into " + SqlName(tableName_, database_.SqlDialect()) + " (" + columnList +
                    ") values (" + paramList + ")";
    prepared->statement =
        std::make_unique<Statement>(database_.handle(), transaction_.handle(), prepared->sql, database_.SqlDialect());
    prepared->tableName = tableName_;
    prepared_ = std::move(prepared);
  }

  Statement& statement = *prepared_->statement;
  for (std::size_t p = 0; p < prepared_->fieldOfParam.size(); ++p) {
    statement.Bind(p, valueOf(prepared_->fieldOfParam[p]), transaction_.handle());
  }
  statement.Execute(transaction_.handle());
  editing_ = false;
}

void Table::Cancel() { editing_ = false; }

void Table::DoClose() noexcept { editing_ = false; }

void Table::Unprepare() noexcept {
  prepared_.reset();
  columnsOf_.clear();
}

}  // namespace db
