#include "db/value.h"

#include <cstdio>
#include <cstdlib>

namespace db {
namespace {

// Days from 1970-01-01 of a proleptic Gregorian date (H. Hinnant's civil calendar algorithm).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// 1858-11-17, the base of the client library's dates, counted from 1970-01-01.
constexpr std::int64_t kBaseFromEpoch = -40587;

std::string TimeText(std::uint32_t fraction) {
  const unsigned seconds = fraction / 10000;
  const unsigned rest = fraction % 10000;
  char buffer[32];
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
  DateTime result;
  result.days = static_cast<std::int32_t>(DaysFromCivil(year, static_cast<unsigned>(month),
                                                        static_cast<unsigned>(day)) -
                                          kBaseFromEpoch);
  result.fraction = static_cast<std::uint32_t>(((hour * 60 + minute) * 60 + second) * 10000 + tenThousandths);
  return result;
}

void SplitDays(std::int32_t days, int& year, int& month, int& day) {
  const std::int64_t z = days + kBaseFromEpoch + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2));
}

void Value::SetText(const char* data, std::size_t length) {
  if (auto* text = std::get_if<std::string>(&storage_)) {
    text->assign(data, length);
  } else {
    storage_.emplace<std::string>(data, length);
  }
}

BlobData& Value::ResetBlob(bool isText) {
  auto* blob = std::get_if<BlobData>(&storage_);
  if (blob == nullptr) blob = &storage_.emplace<BlobData>();
  blob->bytes.clear();
  blob->isText = isText;
  return *blob;
}

double Value::ToDouble() const {
  switch (kind()) {
    case Kind::Integer:
      return static_cast<double>(AsInteger());
    case Kind::Fixed:
      return static_cast<double>(AsFixed()) / 10000.0;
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
      const std::int64_t scaled = AsFixed();
      const std::uint64_t magnitude =
          scaled < 0 ? static_cast<std::uint64_t>(-(scaled + 1)) + 1 : static_cast<std::uint64_t>(scaled);
      std::snprintf(buffer, sizeof buffer, "%s%llu.%04llu", scaled < 0 ? "-" : "",
                    static_cast<unsigned long long>(magnitude / 10000),
                    static_cast<unsigned long long>(magnitude % 10000));
      std::string text = buffer;
      while (text.back() == '0') text.pop_back();
      if (text.back() == '.') text.pop_back();
      return text;
    }
    case Kind::DateTime: {
      const DateTime value = AsDateTime();
      int year = 0, month = 0, day = 0;
      SplitDays(value.days, year, month, day);
      std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", year, month, day);
      std::string text = buffer;
      if (value.fraction != 0) text += " " + TimeText(value.fraction);
      return text;
    }
    case Kind::Time:
      return TimeText(AsTime().fraction);
    case Kind::Text:
      return AsText();
    case Kind::Blob:
      return AsBlob().bytes;
  }
  return {};
}

}  // namespace db
