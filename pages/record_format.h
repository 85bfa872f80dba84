#pragma once
// How a record read from the file's pages is laid out, and the values it holds. A layout comes from the
// file's own RDB$FORMATS descriptors or, when those are gone, from the destination's columns, computed as
// the engine lays a record out: a null bitmap of one bit per field id (rounded up to whole 32-bit words),
// then the fields in field-id order, each aligned to its length up to 8 bytes (text unaligned, varying text
// to 2).
//
// Decoding checks every record before any of its values is used: its length is the layout's, bytes between
// fields, after a varying text's contents and under a NULL are zero, varying lengths fit their column,
// NOT NULL columns hold a value, text is valid in its character set and no longer than its column in
// characters, dates lie in the years 1 to 9999, times before midnight, floating-point numbers are finite,
// booleans 0 or 1, and BLOB and ARRAY ids name the record's own relation. A record that fails is not
// decoded. A COMPUTED BY column has a field id (and a null bit) but no place in the record.

#include "db/value.h"
#include "pages/page_file.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace salvage::pages {

// The engine's own type codes of a stored field (as RDB$FORMATS holds them).
enum class FieldType : std::uint8_t {
  Missing = 0, Text = 1, CString = 2, Varying = 3, Short = 8, Long = 9, Quad = 10, Float = 11, Double = 12,
  Date = 14, Time = 15, Timestamp = 16, Blob = 17, Array = 18, Int64 = 19, Boolean = 21
};

struct StoredField {
  FieldType type = FieldType::Missing;
  std::int8_t scale = 0;
  std::uint16_t length = 0;  // in the record: a varying text's includes its 2-byte length
  std::int16_t subType = 0;
  std::uint32_t offset = 0;
};

struct RecordFormat {
  std::vector<StoredField> fields;  // by field id; Missing where no field has the id
  std::size_t length = 0;           // a record of this format expands to exactly this many bytes
};

// A destination column as its system tables describe it.
struct ColumnType {
  std::string name;
  int fieldId = 0;     // RDB$FIELD_ID: its place in the record
  int blrType = 0;     // RDB$FIELD_TYPE
  int length = 0;      // RDB$FIELD_LENGTH, in bytes
  int scale = 0;
  int subType = 0;
  int charset = 0;     // RDB$CHARACTER_SET_ID; 0 (NONE) for non-text columns
  int characterLength = 0;  // RDB$CHARACTER_LENGTH of text columns; 0 when not known
  bool notNull = false;
  bool computed = false;  // COMPUTED BY: not stored
  bool array = false;     // RDB$DIMENSIONS > 0: an ARRAY of blrType elements, stored as the id of its BLOB
};

// Parses a RDB$FORMATS descriptor BLOB (a 2-byte count, then 12-byte field descriptors). False when the
// descriptors do not fit the BLOB or put a field outside a record.
bool ParseDescriptors(Bytes descriptors, RecordFormat& format);
// The layout the engine gives a table with these columns.
RecordFormat LayoutOf(const std::vector<ColumnType>& columns);
// The same stored fields in the same order at the same places: types, lengths, scales, a BLOB's sub-type and a
// text's character set (field ids may differ where a dropped column left one unused).
bool SameLayout(const RecordFormat& a, const RecordFormat& b);
// Gives the columns the field ids of the file's format whose layout theirs is (the k-th stored column the
// k-th stored field); false, columns unchanged, when the layouts differ.
bool FitColumnsTo(const RecordFormat& format, std::vector<ColumnType>& columns);

// Reads a BLOB by its id (throws std::runtime_error with the reason when it cannot).
using BlobSource = std::function<std::string(Bytes blobId)>;

struct DecodedRow {
  std::vector<db::Value> values;       // per column, in the order of the columns given
  std::vector<std::string> blobLosses;  // BLOBs and ARRAYs that could not be read (their column is NULL): one line each
};

// Checks a record against the format and the columns and decodes it. False with the reason when it fails.
// relation: the relation the record was read from, which every BLOB and ARRAY id it holds must name (0: not
// checked).
bool DecodeRecord(Bytes record, const RecordFormat& format, const std::vector<ColumnType>& columns,
                  const BlobSource& blobs, DecodedRow& row, std::string& why, std::uint16_t relation = 0);

// Whether text is valid in the character set (RDB$CHARACTER_SET_ID): UTF-8 for 3 and 4, 7-bit for 2; any
// bytes for the others.
bool ValidText(std::string_view text, int charset);

}  // namespace salvage::pages
