#pragma once
// One value of a column: NULL is a state of the value, never a magic default.

#include <cstdint>
#include <string>
#include <variant>

namespace db {

// A dialect-1 DATE or a TIMESTAMP: days since 1858-11-17 and the time of day in 1/10000 seconds.
struct DateTime {
  std::int32_t days = 0;
  std::uint32_t fraction = 0;
  bool operator==(const DateTime&) const = default;
};

// A TIME: the time of day in 1/10000 seconds.
struct TimeOfDay {
  std::uint32_t fraction = 0;
  bool operator==(const TimeOfDay&) const = default;
};

// A fixed-point number with four decimals (the scaled value times 10000), for numerics of up to four decimals.
struct Fixed4 {
  std::int64_t scaled = 0;
  bool operator==(const Fixed4&) const = default;
};

// The bytes of a BLOB, read whole; isText marks sub-type 1 (memo).
struct BlobData {
  std::string bytes;
  bool isText = false;
  bool operator==(const BlobData&) const = default;
};

class Value {
 public:
  enum class Kind { Null, Integer, Double, Fixed, DateTime, Time, Text, Blob };

  Value() = default;
  static Value Integer(std::int64_t v) { return Value(Storage(v)); }
  static Value Double(double v) { return Value(Storage(v)); }
  static Value Fixed(std::int64_t scaledBy10000) { return Value(Storage(Fixed4{scaledBy10000})); }
  static Value Date(DateTime v) { return Value(Storage(v)); }
  static Value Time(TimeOfDay v) { return Value(Storage(v)); }
  static Value Text(std::string v) { return Value(Storage(std::move(v))); }
  static Value Blob(std::string bytes, bool isText) { return Value(Storage(BlobData{std::move(bytes), isText})); }

  Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
  bool IsNull() const noexcept { return kind() == Kind::Null; }
  void Clear() noexcept { storage_ = std::monostate{}; }

  std::int64_t AsInteger() const { return std::get<std::int64_t>(storage_); }
  double AsDouble() const { return std::get<double>(storage_); }
  std::int64_t AsFixed() const { return std::get<Fixed4>(storage_).scaled; }
  DateTime AsDateTime() const { return std::get<DateTime>(storage_); }
  TimeOfDay AsTime() const { return std::get<TimeOfDay>(storage_); }
  const std::string& AsText() const { return std::get<std::string>(storage_); }
  const BlobData& AsBlob() const { return std::get<BlobData>(storage_); }

  // Reuses the value's own text buffer when it already holds text (no allocation per row).
  void SetText(const char* data, std::size_t length);
  // Makes the value an empty BLOB and returns it for filling, reusing the buffer of a BLOB it already holds.
  BlobData& ResetBlob(bool isText);

  // The numeric value as a double (Integer, Double, Fixed); throws std::bad_variant_access otherwise.
  double ToDouble() const;
  // The text form used when a number or date is written into a text column.
  std::string ToText() const;

  bool operator==(const Value&) const = default;

 private:
  using Storage = std::variant<std::monostate, std::int64_t, double, Fixed4, DateTime, TimeOfDay, std::string, BlobData>;
  explicit Value(Storage s) : storage_(std::move(s)) {}
  Storage storage_;
};

// What reading a column of a fetched row found.
enum class ReadResult : char {
  Value,    // the value is there
  Blob,     // a BLOB: its id is, the contents are read when wanted
  Damaged,  // the engine handed over bytes no value can have (a text longer than its column)
};

// Calendar helpers for the 1858-11-17 day base.
DateTime MakeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                      int tenThousandths = 0);
void SplitDays(std::int32_t days, int& year, int& month, int& day);

}  // namespace db
