#include "pages/record_format.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace salvage::pages {

namespace {

// blr codes of RDB$FIELD_TYPE.
constexpr int kBlrShort = 7, kBlrLong = 8, kBlrQuad = 9, kBlrFloat = 10, kBlrDate = 12, kBlrTime = 13,
              kBlrText = 14, kBlrInt64 = 16, kBlrDouble = 27, kBlrBoolean = 23, kBlrTimestamp = 35,
              kBlrVarying = 37, kBlrCString = 40, kBlrBlob = 261;
constexpr std::uint32_t kTicksPerDay = 24u * 3600u * 10000u;

constexpr int kCharsetUnicodeFss = 3, kCharsetUtf8 = 4;
// The engine's dates: 0001-01-01 to 9999-12-31, in days since 1858-11-17.
constexpr std::int32_t kFirstDay = -678575, kLastDay = 2973483;

bool DateInRange(std::int32_t day) { return day >= kFirstDay && day <= kLastDay; }

// The characters of valid UTF-8 text up to its trailing blanks (the engine's padding of CHAR).
std::size_t CharactersBeforePadding(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == ' ') --end;
  std::size_t count = 0;
  for (std::size_t i = 0; i < end; ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++count;
  return count;
}

std::size_t FlagBytes(std::size_t fields) { return ((fields + 32) & ~std::size_t{31}) >> 3; }

bool IsNull(Bytes record, std::size_t id) { return (record[id >> 3] >> (id & 7)) & 1; }

bool AllZero(Bytes b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t c) { return c == 0; });
}

std::int64_t PowerOfTen(int n) {
  std::int64_t r = 1;
  while (n-- > 0) r *= 10;
  return r;
}

template <typename T>
T Load(Bytes b, std::size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

// An ARRAY as its BLOB stores it: the engine's descriptor of the array (16 bytes, then 24 for each dimension:
// the element's own descriptor in the first, each dimension's bounds), then the elements in the engine's
// layout, one after the other, the last dimension varying fastest. The engine reads the elements a BLOB
// that ends early lacks as zeros, and so does this.
constexpr std::size_t kArrayHeader = 16, kArrayDimension = 24;
constexpr std::uint64_t kMostArrayBytes = 64u * 1024 * 1024;  // a larger one is taken for a damaged descriptor

// The array in the client library's slice layout, as a query reads it: numbers and dates as they are stored,
// a CHAR element as its bytes, a VARCHAR element as its characters ended by a zero byte in a slot two bytes
// longer than the column.
db::ArrayData ArrayOfStorage(const std::string& stored, const ColumnType& column) {
  const Bytes b(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size());
  if (b.size() < kArrayHeader + kArrayDimension) throw std::runtime_error("its descriptor is cut short");
  const unsigned dimensions = b[1];
  const std::size_t descriptorLength = Load<std::uint16_t>(b, 6);
  if (b[0] != 1 || dimensions == 0 || dimensions > 16 ||
      descriptorLength != kArrayHeader + kArrayDimension * dimensions || b.size() < descriptorLength) {
    throw std::runtime_error("its descriptor is not one the engine writes");
  }
  const std::size_t elementLength = Load<std::uint16_t>(b, 4);
  const std::uint32_t count = Load<std::uint32_t>(b, 8);
  const auto internalType = static_cast<FieldType>(b[kArrayHeader]);
  db::ArrayData array;
  array.scale = static_cast<std::int8_t>(b[kArrayHeader + 1]);
  std::uint64_t elements = 1;
  for (unsigned d = 0; d < dimensions; ++d) {
    const std::size_t at = kArrayHeader + kArrayDimension * d;
    const std::int32_t lower = Load<std::int32_t>(b, at + 16), upper = Load<std::int32_t>(b, at + 20);
    if (lower > upper || lower < -32768 || upper > 32767) throw std::runtime_error("its bounds are out of order");
    array.bounds.emplace_back(static_cast<short>(lower), static_cast<short>(upper));
    elements *= static_cast<std::uint64_t>(upper - lower + 1);
    if (elements > kMostArrayBytes) throw std::runtime_error("its descriptor does not add up");
  }
  if (elements != count || elementLength != Load<std::uint16_t>(b, kArrayHeader + 2) ||
      elements * elementLength > kMostArrayBytes) {
    throw std::runtime_error("its descriptor does not add up");
  }
  std::size_t width = elementLength;  // the element's bytes in the stored layout, as in the slice's (but VARCHAR)
  switch (internalType) {
    case FieldType::Text: array.dtype = kBlrText; break;
    case FieldType::Varying:
      if (elementLength < 2) throw std::runtime_error("its descriptor does not add up");
      array.dtype = kBlrVarying;
      break;
    case FieldType::Short: array.dtype = kBlrShort; width = 2; break;
    case FieldType::Long: array.dtype = kBlrLong; width = 4; break;
    case FieldType::Int64: array.dtype = kBlrInt64; width = 8; break;
    case FieldType::Float: array.dtype = kBlrFloat; width = 4; break;
    case FieldType::Double: array.dtype = kBlrDouble; width = 8; break;
    case FieldType::Date: array.dtype = kBlrDate; width = 4; break;
    case FieldType::Time: array.dtype = kBlrTime; width = 4; break;
    case FieldType::Timestamp: array.dtype = kBlrTimestamp; width = 8; break;
    case FieldType::Boolean: array.dtype = kBlrBoolean; width = 1; break;
    default: throw std::runtime_error("its elements are of a type this reader does not decode");
  }
  if (width != elementLength) throw std::runtime_error("its descriptor does not add up");
  std::string data = stored.substr(descriptorLength, elements * elementLength);
  data.resize(elements * elementLength, '\0');
  if (internalType == FieldType::Varying) {
    // Stored: a two-byte length, then the characters. In the slice: the characters, then zeros.
    array.length = static_cast<unsigned short>(elementLength - 2);
    array.charset = column.charset;
    array.bytes.assign(elements * elementLength, '\0');
    for (std::size_t i = 0; i < elements; ++i) {
      const std::size_t at = i * elementLength;
      const std::size_t size = std::min<std::size_t>(Load<std::uint16_t>(
          Bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), at), array.length);
      std::memcpy(array.bytes.data() + at, data.data() + at + 2, size);
    }
  } else {
    array.length = static_cast<unsigned short>(elementLength);
    if (internalType == FieldType::Text) array.charset = column.charset;
    array.bytes = std::move(data);
  }
  return array;
}

}  // namespace

bool ValidText(std::string_view text, int charset) {
  if (charset == 2) return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 128; });
  if (charset != 3 && charset != 4) return true;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 9;
    if (n == 9 || (n == 1 && c < 0xC2) || n > text.size() - i - 1) return false;
    std::uint32_t cp = n == 0 ? c : c & (0x3F >> n);
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

bool ParseDescriptors(Bytes d, RecordFormat& format) {
  format = {};
  if (d.size() < 2) return false;
  const std::size_t count = U16(d, 0);
  if (2 + count * 12 > d.size()) return false;
  format.fields.resize(count);
  const std::size_t flagBytes = FlagBytes(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 2 + i * 12;
    StoredField& f = format.fields[i];
    f.type = static_cast<FieldType>(d[at]);
    f.scale = static_cast<std::int8_t>(d[at + 1]);
    f.length = U16(d, at + 2);
    f.subType = static_cast<std::int16_t>(U16(d, at + 4));
    f.offset = U32(d, at + 8);
    if (f.type == FieldType::Missing) continue;
    // A COMPUTED BY column has a descriptor but no place in the record: the engine leaves its offset 0.
    if (f.offset == 0) {
      f = StoredField{};
      continue;
    }
    if (f.offset < flagBytes || f.length == 0 || f.offset + std::size_t{f.length} > 65535) return false;
    format.length = std::max<std::size_t>(format.length, f.offset + f.length);
  }
  format.length = std::max(format.length, flagBytes);
  return true;
}

bool FitColumnsTo(const RecordFormat& format, std::vector<ColumnType>& columns) {
  if (!SameLayout(LayoutOf(columns), format)) return false;
  std::vector<int> fileIds;
  for (std::size_t id = 0; id < format.fields.size(); ++id)
    if (format.fields[id].type != FieldType::Missing) fileIds.push_back(static_cast<int>(id));
  std::vector<ColumnType*> stored;
  for (ColumnType& c : columns)
    if (!c.computed) stored.push_back(&c);
  std::sort(stored.begin(), stored.end(), [](const ColumnType* x, const ColumnType* y) { return x->fieldId < y->fieldId; });
  if (stored.size() != fileIds.size()) return false;
  // A COMPUTED BY column keeps its id only where no stored field takes it.
  for (ColumnType& c : columns)
    if (c.computed) c.fieldId = -1;
  for (std::size_t i = 0; i < stored.size(); ++i) stored[i]->fieldId = fileIds[i];
  return true;
}

RecordFormat LayoutOf(const std::vector<ColumnType>& columns) {
  RecordFormat format;
  // Every column has a field id and a bit in the null bitmap, a COMPUTED BY one too; only stored ones have a
  // place in the record.
  int fields = 0;
  for (const auto& c : columns) fields = std::max(fields, c.fieldId + 1);
  format.fields.resize(static_cast<std::size_t>(fields));
  for (const auto& c : columns) {
    if (c.computed || c.fieldId < 0) continue;
    StoredField& f = format.fields[static_cast<std::size_t>(c.fieldId)];
    f.scale = static_cast<std::int8_t>(c.scale);
    f.subType = static_cast<std::int16_t>(c.subType);
    f.length = static_cast<std::uint16_t>(c.length);
    if (c.array) {
      // The record holds the id of the BLOB the array lives in; its element type and scale are the BLOB's.
      f.type = FieldType::Array;
      f.length = 8;
      f.scale = 0;
      f.subType = 0;
      continue;
    }
    switch (c.blrType) {
      case kBlrShort: f.type = FieldType::Short; f.length = 2; break;
      case kBlrLong: f.type = FieldType::Long; f.length = 4; break;
      case kBlrQuad: f.type = FieldType::Quad; f.length = 8; break;
      case kBlrFloat: f.type = FieldType::Float; f.length = 4; break;
      case kBlrDate: f.type = FieldType::Date; f.length = 4; break;
      case kBlrTime: f.type = FieldType::Time; f.length = 4; break;
      // Text: the descriptor's sub-type holds the character set (and the collation in its high byte).
      case kBlrText: f.type = FieldType::Text; f.subType = static_cast<std::int16_t>(c.charset); break;
      case kBlrCString: f.type = FieldType::CString; f.subType = static_cast<std::int16_t>(c.charset); break;
      case kBlrVarying:
        f.type = FieldType::Varying;
        f.length = static_cast<std::uint16_t>(c.length + 2);
        f.subType = static_cast<std::int16_t>(c.charset);
        break;
      case kBlrInt64: f.type = FieldType::Int64; f.length = 8; break;
      case kBlrDouble: f.type = FieldType::Double; f.length = 8; break;
      case kBlrBoolean: f.type = FieldType::Boolean; f.length = 1; break;
      case kBlrTimestamp: f.type = FieldType::Timestamp; f.length = 8; break;
      // A BLOB: its sub-type, and the character set in the descriptor's scale.
      case kBlrBlob: f.type = FieldType::Blob; f.length = 8; f.scale = static_cast<std::int8_t>(c.charset); break;
      default: f.type = FieldType::Array; f.length = 8; break;
    }
  }
  std::size_t offset = FlagBytes(format.fields.size());
  for (StoredField& f : format.fields) {
    if (f.type == FieldType::Missing) continue;
    std::size_t align = std::min<std::size_t>(f.length, 8);
    if (f.type == FieldType::Text || f.type == FieldType::CString) align = 1;
    if (f.type == FieldType::Varying) align = 2;
    offset = (offset + align - 1) / align * align;
    f.offset = static_cast<std::uint32_t>(offset);
    offset += f.length;
  }
  format.length = offset;
  return format;
}

bool SameLayout(const RecordFormat& a, const RecordFormat& b) {
  // Field ids are compared by their order only: a dropped column leaves its id unused in the file, which a
  // table created anew with the same columns numbers on.
  std::vector<const StoredField*> as, bs;
  for (const StoredField& f : a.fields)
    if (f.type != FieldType::Missing) as.push_back(&f);
  for (const StoredField& f : b.fields)
    if (f.type != FieldType::Missing) bs.push_back(&f);
  if (a.length != b.length || as.size() != bs.size()) return false;
  for (std::size_t i = 0; i < as.size(); ++i) {
    const StoredField &x = *as[i], &y = *bs[i];
    if (x.type != y.type || x.length != y.length || x.offset != y.offset || x.scale != y.scale) return false;
    // A BLOB's sub-type and a text's character set are part of what the bytes mean; a collation is not.
    if (x.type == FieldType::Blob && x.subType != y.subType) return false;
    if ((x.type == FieldType::Text || x.type == FieldType::Varying || x.type == FieldType::CString) &&
        (x.subType & 0xFF) != (y.subType & 0xFF))
      return false;
  }
  return true;
}

namespace {

// The record's bytes as the engine writes them: its format's length, and zero wherever no value is (under a
// NULL, after a varying text's contents, between fields).
bool LengthIsFormats(Bytes record, const RecordFormat& format, std::string& why) {
  if (record.size() == format.length) return true;
  why = "the record is " + std::to_string(record.size()) + " bytes long, its format " + std::to_string(format.length);
  return false;
}

bool FieldBytesAreClean(Bytes record, std::size_t id, const StoredField& f, std::string& why) {
  const Bytes bytes = record.subspan(f.offset, f.length);
  if (IsNull(record, id)) {
    if (AllZero(bytes)) return true;
    why = "field " + std::to_string(id) + " is NULL but holds data";
    return false;
  }
  if (f.type != FieldType::Varying) return true;
  const std::size_t used = U16(bytes, 0);
  if (used > f.length - 2u) {
    why = "field " + std::to_string(id) + " is longer than its column";
    return false;
  }
  if (!AllZero(bytes.subspan(2 + used))) {
    why = "field " + std::to_string(id) + " has bytes after its text";
    return false;
  }
  return true;
}

bool FieldsAreClean(Bytes record, const RecordFormat& format, std::string& why) {
  for (std::size_t id = 0; id < format.fields.size(); ++id)
    if (format.fields[id].type != FieldType::Missing && !FieldBytesAreClean(record, id, format.fields[id], why))
      return false;
  return true;
}

// Every byte belongs to the null bitmap or to a field, or is zero.
bool ZeroBetweenFields(Bytes record, const RecordFormat& format, std::string& why) {
  std::vector<char> covered(record.size(), 0);
  std::fill_n(covered.begin(), std::min(record.size(), FlagBytes(format.fields.size())), 1);
  for (const StoredField& f : format.fields)
    if (f.type != FieldType::Missing) std::fill_n(covered.begin() + f.offset, f.length, 1);
  for (std::size_t i = 0; i < record.size(); ++i)
    if (!covered[i] && record[i] != 0) {
      why = "the record has data between its fields";
      return false;
    }
  return true;
}

// The stored field that holds the column's value; none when the record's format has no field of its id.
const StoredField* FieldOf(const RecordFormat& format, const ColumnType& column) {
  const auto id = static_cast<std::size_t>(column.fieldId);
  if (column.fieldId < 0 || id >= format.fields.size() || format.fields[id].type == FieldType::Missing) return nullptr;
  return &format.fields[id];
}

db::Value ScaledInteger(std::int64_t raw, int scale) {
  if (scale == 0) return db::Value::Integer(raw);
  if (scale > 0) return db::Value::Integer(raw * PowerOfTen(scale));
  return db::Value::Scaled(raw, scale);  // exact, as the engine's path reads it
}

bool DecodeText(const StoredField& f, const ColumnType& column, Bytes b, db::Value& v, std::string& why) {
  const bool varying = f.type == FieldType::Varying;
  std::string text(reinterpret_cast<const char*>(b.data()) + (varying ? 2 : 0), varying ? U16(b, 0) : b.size());
  if (f.type == FieldType::CString) text.resize(std::strlen(text.c_str()));
  if (!ValidText(text, column.charset)) {
    why = "the text of column " + column.name + " is not valid in its character set";
    return false;
  }
  if (column.characterLength > 0 && (column.charset == kCharsetUnicodeFss || column.charset == kCharsetUtf8) &&
      CharactersBeforePadding(text) > static_cast<std::size_t>(column.characterLength)) {
    why = "the text of column " + column.name + " is longer than its column";
    return false;
  }
  v = db::Value::Text(std::move(text), column.charset);
  return true;
}

bool DecodeFloatingPoint(const StoredField& f, const ColumnType& column, Bytes b, db::Value& v, std::string& why) {
  const double d = f.type == FieldType::Float ? Load<float>(b, 0) : Load<double>(b, 0);
  // The engine stores no infinity and no NaN.
  if (!std::isfinite(d)) {
    why = "the number of column " + column.name + " is not a number the engine stores";
    return false;
  }
  v = db::Value::Double(d);
  return true;
}

bool DecodeBoolean(const ColumnType& column, Bytes b, db::Value& v, std::string& why) {
  if (b[0] > 1) {
    why = "the boolean of column " + column.name + " is neither true nor false";
    return false;
  }
  v = db::Value::Integer(b[0]);
  return true;
}

bool DayInRange(std::int32_t day, const ColumnType& column, std::string& why) {
  if (DateInRange(day)) return true;
  why = "the date of column " + column.name + " is outside the years 1 to 9999";
  return false;
}

bool TimeBeforeMidnight(std::uint32_t ticks, const ColumnType& column, std::string& why) {
  if (ticks < kTicksPerDay) return true;
  why = "the time of column " + column.name + " is past midnight";
  return false;
}

bool DecodeDate(const ColumnType& column, Bytes b, db::Value& v, std::string& why) {
  if (!DayInRange(Load<std::int32_t>(b, 0), column, why)) return false;
  v = db::Value::Date(db::DateTime{Load<std::int32_t>(b, 0), 0});
  return true;
}

bool DecodeTime(const ColumnType& column, Bytes b, db::Value& v, std::string& why) {
  if (!TimeBeforeMidnight(Load<std::uint32_t>(b, 0), column, why)) return false;
  v = db::Value::Time(db::TimeOfDay{Load<std::uint32_t>(b, 0)});
  return true;
}

bool DecodeTimestamp(const ColumnType& column, Bytes b, db::Value& v, std::string& why) {
  if (!TimeBeforeMidnight(Load<std::uint32_t>(b, 4), column, why) || !DayInRange(Load<std::int32_t>(b, 0), column, why))
    return false;
  v = db::Value::Date(db::DateTime{Load<std::int32_t>(b, 0), Load<std::uint32_t>(b, 4)});
  return true;
}

// Where a record's BLOBs and ARRAYs are read from, and where those that cannot be read are told.
struct BlobReading {
  const BlobSource& blobs;
  std::uint16_t relation;  // the record's relation, which every id it holds names (0: not checked)
  std::vector<std::string>& losses;
};

// The engine writes the relation's own id into every BLOB id of its records.
bool IdNamesRelation(const char* kind, const ColumnType& column, Bytes id, const BlobReading& reading,
                     std::string& why) {
  if (reading.relation == 0 || U16(id, 0) == reading.relation) return true;
  why = std::string("the ") + kind + " id of column " + column.name + " belongs to another table";
  return false;
}

// A BLOB or ARRAY that cannot be read leaves its column NULL and is told as a loss; the record is still read.
bool DecodeBlob(const ColumnType& column, Bytes b, const BlobReading& reading, db::Value& v, std::string& why) {
  if (!IdNamesRelation("BLOB", column, b, reading, why)) return false;
  try {
    std::string bytes = reading.blobs(b);
    const bool isText = column.subType == 1;
    if (isText && !ValidText(bytes, column.charset)) throw std::runtime_error("its text is not valid in its character set");
    v = db::Value::Blob(std::move(bytes), isText, isText ? column.charset : -1);
  } catch (const std::exception& e) {
    reading.losses.push_back("the BLOB of column " + column.name + " cannot be read: " + e.what());
  }
  return true;
}

bool DecodeArray(const ColumnType& column, Bytes b, const BlobReading& reading, db::Value& v, std::string& why) {
  if (!IdNamesRelation("ARRAY", column, b, reading, why)) return false;
  try {
    v = db::Value::Array(ArrayOfStorage(reading.blobs(b), column));
  } catch (const std::exception& e) {
    reading.losses.push_back("the ARRAY of column " + column.name + " cannot be read: " + e.what());
  }
  return true;
}

// A field's bytes, already checked against the format, checked against the column and decoded.
bool DecodeValue(const StoredField& f, const ColumnType& column, Bytes b, const BlobReading& reading, db::Value& v,
                 std::string& why) {
  switch (f.type) {
    case FieldType::Text:
    case FieldType::CString:
    case FieldType::Varying: return DecodeText(f, column, b, v, why);
    case FieldType::Short: v = ScaledInteger(Load<std::int16_t>(b, 0), f.scale); return true;
    case FieldType::Long: v = ScaledInteger(Load<std::int32_t>(b, 0), f.scale); return true;
    case FieldType::Int64: v = ScaledInteger(Load<std::int64_t>(b, 0), f.scale); return true;
    case FieldType::Float:
    case FieldType::Double: return DecodeFloatingPoint(f, column, b, v, why);
    case FieldType::Boolean: return DecodeBoolean(column, b, v, why);
    case FieldType::Date: return DecodeDate(column, b, v, why);
    case FieldType::Time: return DecodeTime(column, b, v, why);
    case FieldType::Timestamp: return DecodeTimestamp(column, b, v, why);
    case FieldType::Blob: return DecodeBlob(column, b, reading, v, why);
    case FieldType::Array: return DecodeArray(column, b, reading, v, why);
    default: return true;  // quads: never a column type of their own
  }
}

// A column's value, NULL where the record holds none; false where a NOT NULL column has none.
bool DecodeColumn(Bytes record, const RecordFormat& format, const ColumnType& column, const BlobReading& reading,
                  db::Value& v, std::string& why) {
  if (column.computed) return true;
  const StoredField* f = FieldOf(format, column);
  if (!f) {
    if (!column.notNull) return true;
    why = "the record has no value for the NOT NULL column " + column.name;
    return false;
  }
  if (IsNull(record, static_cast<std::size_t>(column.fieldId))) {
    if (!column.notNull) return true;
    why = "the NOT NULL column " + column.name + " is NULL";
    return false;
  }
  return DecodeValue(*f, column, record.subspan(f->offset, f->length), reading, v, why);
}

}  // namespace

bool DecodeRecord(Bytes record, const RecordFormat& format, const std::vector<ColumnType>& columns,
                  const BlobSource& blobs, DecodedRow& row, std::string& why, std::uint16_t relation) {
  row.values.assign(columns.size(), db::Value());
  row.blobLosses.clear();
  if (!LengthIsFormats(record, format, why) || !FieldsAreClean(record, format, why) ||
      !ZeroBetweenFields(record, format, why))
    return false;
  const BlobReading reading{blobs, relation, row.blobLosses};
  for (std::size_t c = 0; c < columns.size(); ++c)
    if (!DecodeColumn(record, format, columns[c], reading, row.values[c], why)) return false;
  return true;
}

}  // namespace salvage::pages
