#pragma once
// Record numbers and RDB$DB_KEY of a Firebird 3 database (on-disk structure 12), and the list of a table's
// data pages read from the database file itself, for reading a damaged table record by record.
//
// A record number is sequence * RecordsPerDataPage + line, where sequence is the data page's position in its
// table and line its index on that page; a data page's sequence is pointerSequence * DataPagesPerPointerPage +
// slot, where slot is its index in the pointer page's vector. RDB$DB_KEY holds the table's relation id and the
// record number plus one. The measurements behind this are in tests/support/damage-notes.md.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace salvage {

// As many lines as would fit if every record were a bare 13-byte header with its 4-byte line entry: more
// than ever do, so record numbers are sparse.
constexpr std::uint32_t RecordsPerDataPage(std::uint32_t pageSize) { return (pageSize - 28) / 17; }

// A 32-bit page number and a flag byte per slot, rounded down to whole extents of 8 pages.
constexpr std::uint32_t DataPagesPerPointerPage(std::uint32_t pageSize) { return ((pageSize - 32) * 8 / 40) & ~7u; }

constexpr std::uint64_t RecordNumber(std::uint32_t pageSize, std::uint64_t sequence, std::uint32_t line) {
  return sequence * RecordsPerDataPage(pageSize) + line;
}

using RecordKey = std::array<std::uint8_t, 8>;

// relation id u16 little-endian, 0, bits 32-39 of record number + 1, bits 0-31 of it little-endian.
constexpr RecordKey DbKey(std::uint16_t relation, std::uint64_t recordNumber) {
  const std::uint64_t stored = recordNumber + 1;
  return {static_cast<std::uint8_t>(relation),      static_cast<std::uint8_t>(relation >> 8),
          0,                                        static_cast<std::uint8_t>(stored >> 32),
          static_cast<std::uint8_t>(stored),        static_cast<std::uint8_t>(stored >> 8),
          static_cast<std::uint8_t>(stored >> 16),  static_cast<std::uint8_t>(stored >> 24)};
}

// The record number a key names; nullopt for a value that is no record key (wrong length, no record).
std::optional<std::uint64_t> RecordNumberOfKey(const std::string& key);

// A row named by its record key, as the log and the rejects file name a row without a primary key:
// "RDB$DB_KEY=" and the key's bytes in hexadecimal.
std::string RecordKeyText(const std::string& key);

// One data page a table's pointer page lists.
struct RecordPage {
  std::uint64_t sequence = 0;  // the page's position in its table
  // Lines to try: the page's line count when the file shows a data page of the table at this position,
  // otherwise RecordsPerDataPage (every line a record could have).
  std::uint32_t lines = 0;
  // The file shows something other than this table's data page here (a wrong page type, another table or
  // position, or a page past the end of the file): the engine cannot read any record of it.
  bool damaged = false;
  // Of the page's lines, those that hold a row's primary version that is not a deleted row's (not an older
  // version, a fragment or a BLOB); 0 for a damaged page.
  std::uint32_t rows = 0;
  // The data page's number in the file, and how many of the last entries of its line index are zero while
  // its line count still counts them: the engine drops empty lines from the end of the count, so such a
  // line index was damaged (a zeroed disk sector) and the engine cannot see the records of those lines.
  std::uint32_t page = 0;
  std::uint32_t zeroedLines = 0;
};

struct PointerPageRef {
  std::uint32_t page = 0;      // RDB$PAGES.RDB$PAGE_NUMBER
  std::uint32_t sequence = 0;  // RDB$PAGES.RDB$PAGE_SEQUENCE
};

struct RecordPages {
  std::vector<RecordPage> pages;        // ascending by sequence, so record numbers come in ascending order
  std::uint32_t damagedPointerPages = 0;  // pointer pages whose data pages cannot be known, skipped whole
};

// Reads the table's pointer pages from the database file (read-only, beside the engine's attachment) and
// lists the data pages they name. A pointer page that the file shows damaged (not a pointer page of this
// table at this position, or listing no data page that is one) is counted and skipped: the engine cannot
// read its records either. When the file itself cannot be read, every slot of every pointer page is listed
// with RecordsPerDataPage lines, so the engine alone decides (slower, still bounded).
RecordPages ListRecordPages(const std::string& databaseFile, std::uint32_t pageSize, std::uint16_t relation,
                            std::vector<PointerPageRef> pointerPages);

}  // namespace salvage
