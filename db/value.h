#pragma once
// One value of a column: NULL is a state of the value, never a magic default.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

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

// An exact scaled number: value times ten to the power scale (scale 0 or below), as NUMERIC and DECIMAL columns
// store it. Two are equal when they are the same number, whatever their scales.
struct Scaled {
  std::int64_t value = 0;
  int scale = 0;
  bool operator==(const Scaled& other) const;
};

// The contents of an ARRAY column: its element type as the array descriptor gives it (blr type, length in
// bytes, scale), the bounds of each dimension, and the elements' bytes in the client library's layout.
struct ArrayData {
  unsigned char dtype = 0;
  short scale = 0;
  unsigned short length = 0;
  int charset = -1;  // text elements: the column's character set (db/charset.h)
  std::vector<std::pair<short, short>> bounds;  // lower, upper
  std::string bytes;
  bool operator==(const ArrayData&) const = default;
  // The number of elements the bounds give.
  std::size_t ElementCount() const;
  // The bytes one element takes in that layout: a VARCHAR element is handed over as its characters ended by a
  // zero byte, in a slot two bytes longer than its length.
  std::size_t ElementBytes() const;
};

// The bytes of a BLOB, read whole; isText marks sub-type 1 (memo).
struct BlobData {
  std::string bytes;
  bool isText = false;
  bool operator==(const BlobData&) const = default;
};

class Value {
 public:
  enum class Kind { Null, Integer, Double, Fixed, DateTime, Time, Text, Blob, Array };

  Value() = default;
  static Value Integer(std::int64_t v) { return Value(Storage(v)); }
  static Value Double(double v) { return Value(Storage(v)); }
  static Value Fixed(std::int64_t scaledBy10000) { return Value(Storage(db::Scaled{scaledBy10000, -4})); }
  static Value Scaled(std::int64_t value, int scale) { return Value(Storage(db::Scaled{value, scale})); }
  static Value Date(DateTime v) { return Value(Storage(v)); }
  static Value Time(TimeOfDay v) { return Value(Storage(v)); }
  // charset: the character set id of the text's bytes (db/charset.h); unknown by default.
  static Value Text(std::string v, int charset = -1) { return Value(Storage(std::move(v)), charset); }
  static Value Blob(std::string bytes, bool isText, int charset = -1) {
    return Value(Storage(BlobData{std::move(bytes), isText}), charset);
  }
  static Value Array(ArrayData v) { return Value(Storage(std::move(v))); }

  Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
  bool IsNull() const noexcept { return kind() == Kind::Null; }
  void Clear() noexcept { storage_ = std::monostate{}; }

  std::int64_t AsInteger() const { return std::get<std::int64_t>(storage_); }
  double AsDouble() const { return std::get<double>(storage_); }
  db::Scaled AsScaled() const { return std::get<db::Scaled>(storage_); }
  DateTime AsDateTime() const { return std::get<DateTime>(storage_); }
  TimeOfDay AsTime() const { return std::get<TimeOfDay>(storage_); }
  const std::string& AsText() const { return std::get<std::string>(storage_); }
  const BlobData& AsBlob() const { return std::get<BlobData>(storage_); }
  const ArrayData& AsArray() const { return std::get<ArrayData>(storage_); }
  // The character set of a Text or Blob value's bytes (db/charset.h), kCharsetUnknown when not known.
  int Charset() const noexcept { return charset_; }

  // Reuses the value's own text buffer when it already holds text (no allocation per row).
  void SetText(const char* data, std::size_t length, int charset = -1);
  // Makes the value an empty BLOB and returns it for filling, reusing the buffer of a BLOB it already holds.
  BlobData& ResetBlob(bool isText, int charset = -1);
  // Makes the value an empty array and returns it for filling.
  ArrayData& ResetArray();

  // The numeric value as a double (Integer, Double, Fixed); throws std::bad_variant_access otherwise.
  double ToDouble() const;
  // The text form used when a number or date is written into a text column.
  std::string ToText() const;

  // Values are equal when they hold the same kind and content; the character set of text is not compared.
  bool operator==(const Value& other) const { return storage_ == other.storage_; }

 private:
  using Storage = std::variant<std::monostate, std::int64_t, double, db::Scaled, DateTime, TimeOfDay, std::string,
                               BlobData, ArrayData>;
  explicit Value(Storage s, int charset = -1) : storage_(std::move(s)), charset_(charset) {}
  Storage storage_;
  int charset_ = -1;
};

// What reading a column of a fetched row found.
enum class ReadResult : char {
  Value,    // the value is there
  Blob,     // a BLOB: its id is, the contents are read when wanted
  Array,    // an ARRAY: its id is, the contents are read when wanted
  Damaged,  // the engine handed over bytes no value can have (a text longer than its column)
};

// Calendar helpers for the 1858-11-17 day base.
DateTime MakeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                      int tenThousandths = 0);
void SplitDays(std::int32_t days, int& year, int& month, int& day);

}  // namespace db
