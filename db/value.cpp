/*
 * Implements the out-of-line parts of Value and its helper types: the element count and slot size
 * of array contents, conversion between calendar dates and the 1858-11-17 day count, equality of
 * Scaled numbers whatever their scales, setters that reuse a value's buffer, and the numeric and
 * text forms used when a value goes into a column of another type. Date conversion moves a year by
 * whole 400-year cycles, so the standard calendar types only ever see years near the base. ToText
 * builds on SplitDays and TimeText for dates and times.
 */
#include "db/value.h"

#include <ibase.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace db {

std::size_t ArrayData::ElementCount() const {
  std::size_t count = 1;
  // A dimension whose upper bound lies below its lower one counts 0, which makes the whole count
  // 0, and no dimensions give 1. Example: bounds {1,3} and {0,1} give 3 * 2 = 6.
  for (const auto& [lower, upper] : bounds) count *= static_cast<std::size_t>(std::max(0, upper - lower + 1));
  return count;
}

std::size_t ArrayData::ElementBytes() const {
  const bool varying = dtype == blr_varying || dtype == blr_varying2;
  // Example: a VARCHAR(10) element takes 12 bytes, a CHAR(10) element 10.
  return length + (varying ? 2U : 0U);
}
namespace {

// The proleptic Gregorian calendar repeats every 400 years, which are 146097 days: a year is brought into the
// range the standard calendar types hold by whole such cycles, so that any day number the types carry maps.
constexpr int kCycleYears = 400;
constexpr std::int64_t kCycleDays = 146097;

// Rounds toward negative infinity, where C++ division truncates. Example: FloorDiv(-401, 400):
// -401 / 400 is -1 and the remainder -1 is nonzero with the signs differing, so the result is -2.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// 1858-11-17, the base of the client library's dates.
constexpr std::chrono::sys_days kBase{std::chrono::year{1858} / std::chrono::November / 17};

std::string TimeText(std::uint32_t fraction) {
  // Example: fraction 452961234 gives 45296 seconds and rest 1234, so 45296 / 3600 = 12, 45296 /
  // 60 % 60 = 34, 45296 % 60 = 56: "12:34:56.1234".
  const unsigned seconds = fraction / 10000;
  const unsigned rest = fraction % 10000;
  char buffer[32];
  // A whole second prints without fraction digits, as "12:34:56".
  if (rest == 0) {
    std::snprintf(buffer, sizeof buffer, "%02u:%02u:%02u", seconds / 3600, seconds / 60 % 60, seconds % 60);
  } else {
    std::snprintf(buffer, sizeof buffer, "%02u:%02u:%02u.%04u", seconds / 3600, seconds / 60 % 60, seconds % 60,
                  rest);
  }
  return buffer;
}

}  // namespace

DateTime MakeDateTime(int year, int month, int day, int hour, int minute, int second, int tenThousandths) {
  using namespace std::chrono;
  // The year is brought into 0..399 (year 2000 becomes year 0 with 5 cycles) and the cycles' days
  // are added back below.
  const std::int64_t cycles = FloorDiv(year, kCycleYears);
  // A month past 1..12 counts on into the years next to it.
  const year_month first =
      std::chrono::year{static_cast<int>(year - cycles * kCycleYears)} / January + months{month - 1};
  // A day past the month's length counts on the same way, since the days are added to the first of
  // the month: day 32 of January is February 1.
  const sys_days date = sys_days{first / 1} + days{day - 1};
  DateTime result;
  result.days = static_cast<std::int32_t>((date - kBase).count() + cycles * kCycleDays);
  // Example: 12:34:56 and 1234 give ((12 * 60 + 34) * 60 + 56) * 10000 + 1234 = 452961234.
  result.fraction = static_cast<std::uint32_t>(((hour * 60 + minute) * 60 + second) * 10000 + tenThousandths);
  return result;
}

void SplitDays(std::int32_t days, int& year, int& month, int& day) {
  using namespace std::chrono;
  const std::int64_t fromBase = days;
  // Example: days -1 gives cycles -1, and the base plus 146096 days is 2258-11-16, which becomes
  // 1858-11-16 once the cycle's 400 years are taken off.
  const std::int64_t cycles = FloorDiv(fromBase, kCycleDays);
  const year_month_day date{kBase + std::chrono::days{fromBase - cycles * kCycleDays}};
  year = static_cast<int>(static_cast<std::int64_t>(static_cast<int>(date.year())) + cycles * kCycleYears);
  month = static_cast<int>(static_cast<unsigned>(date.month()));
  day = static_cast<int>(static_cast<unsigned>(date.day()));
}

bool Scaled::operator==(const Scaled& other) const {
  __extension__ typedef __int128 Wide;
  Wide a = value, b = other.value;
  // Bring both to the smaller scale; beyond 38 digits no two int64 values can be equal unless both are 0.
  for (int s = scale; s > other.scale; --s) {
    // Only one of the two loops runs, so the other side stays an int64. Past 2^100 the scaled side
    // can no longer equal it, and stopping there keeps the 128-bit value from overflowing.
    // Example: {5, -1} against {50, -2} makes a = 50, equal.
    if (a > Wide(1) << 100 || a < -(Wide(1) << 100)) return false;
    a *= 10;
  }
  for (int s = other.scale; s > scale; --s) {
    if (b > Wide(1) << 100 || b < -(Wide(1) << 100)) return false;
    b *= 10;
  }
  return a == b;
}

void Value::SetText(const char* data, std::size_t length, int charset) {
  charset_ = charset;
  if (auto* text = std::get_if<std::string>(&storage_)) {
    text->assign(data, length);
  } else {
    storage_.emplace<std::string>(data, length);
  }
}

BlobData& Value::ResetBlob(bool isText, int charset) {
  charset_ = charset;
  auto* blob = std::get_if<BlobData>(&storage_);
  // A value that already holds a BLOB keeps its string, so clear() leaves that string's capacity
  // for the next row.
  if (blob == nullptr) blob = &storage_.emplace<BlobData>();
  blob->bytes.clear();
  blob->isText = isText;
  return *blob;
}

ArrayData& Value::ResetArray() {
  // An array's character set lives in ArrayData::charset, not in the value's.
  charset_ = -1;
  auto* array = std::get_if<ArrayData>(&storage_);
  if (array == nullptr) array = &storage_.emplace<ArrayData>();
  array->bounds.clear();
  array->bytes.clear();
  return *array;
}

double Value::ToDouble() const {
  switch (kind()) {
    case Kind::Integer:
      return static_cast<double>(AsInteger());
    case Kind::Fixed: {
      const db::Scaled v = AsScaled();
      double divisor = 1;
      // Example: {12345, -2} gives divisor 100 and so 123.45.
      for (int s = v.scale; s < 0; ++s) divisor *= 10;
      return static_cast<double>(v.value) / divisor;
    }
    default:
      return AsDouble();
  }
}

std::string Value::ToText() const {
  char buffer[64];
  switch (kind()) {
    case Kind::Null:
      return {};
    case Kind::Integer:
      std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(AsInteger()));
      return buffer;
    case Kind::Double:
      std::snprintf(buffer, sizeof buffer, "%.15g", AsDouble());
      return buffer;
    case Kind::Fixed: {
      // Exact: every digit of the scaled integer, the point placed by the scale, trailing zeros dropped.
      const db::Scaled v = AsScaled();
      // Negating INT64_MIN would overflow, so the magnitude is taken as -(value + 1), which fits,
      // plus 1 as unsigned. Example: -5 gives 4 + 1 = 5.
      const std::uint64_t magnitude =
          v.value < 0 ? static_cast<std::uint64_t>(-(v.value + 1)) + 1 : static_cast<std::uint64_t>(v.value);
      std::string digits = std::to_string(magnitude);
      const auto decimals = static_cast<std::size_t>(-v.scale);
      // Pads so that at least one digit stays before the point. Example: 5 at scale -3 becomes
      // "0005", giving "0" and the fraction "005": "0.005". And 12300 at scale -4 gives "1" and
      // "2300", trimmed to "1.23".
      if (digits.size() <= decimals) digits.insert(0, decimals - digits.size() + 1, '0');
      std::string text = (v.value < 0 ? "-" : "") + digits.substr(0, digits.size() - decimals);
      if (decimals > 0) {
        std::string fraction = digits.substr(digits.size() - decimals);
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
        if (!fraction.empty()) text += "." + fraction;
      }
      return text;
    }
    case Kind::DateTime: {
      const DateTime value = AsDateTime();
      int year = 0, month = 0, day = 0;
      SplitDays(value.days, year, month, day);
      std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", year, month, day);
      std::string text = buffer;
      // A midnight timestamp prints as the date alone.
      if (value.fraction != 0) text += " " + TimeText(value.fraction);
      return text;
    }
    case Kind::Time:
      return TimeText(AsTime().fraction);
    case Kind::Text:
      return AsText();
    case Kind::Blob:
      // The BLOB's bytes come back as they are, text or not, and an array gives empty text like
      // NULL does.
      return AsBlob().bytes;
    case Kind::Array:
      return {};
  }
  return {};
}

}  // namespace db
