#pragma once
// Damaged copies of a healthy Firebird 3 database file (on-disk structure 12, little-endian), built
// byte-for-byte deterministically for the tests that read damaged sources. Every page is found from the file
// itself: the page size from the header page, the page type from byte 0 of each page, the relation from the
// page's own header. Nothing here talks to the engine.
//
// The layout facts and the engine's measured behaviour are written up in tests/support/damage-notes.md.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace damage {

enum class PageType : std::uint8_t {
  Undefined = 0,
  Header = 1,
  PageInventory = 2,
  TransactionInventory = 3,
  Pointer = 4,
  Data = 5,
  IndexRoot = 6,
  IndexBtree = 7,
  Blob = 8,
  Generators = 9,
  ScnInventory = 10
};

// Relation ids of the system tables the corpus aims at.
constexpr std::uint16_t kRelationsRelation = 6;  // RDB$RELATIONS

// Record header flags (rhd_flags) that tell a table row from the other things a data page holds.
constexpr std::uint16_t kRecordDeleted = 0x01;
constexpr std::uint16_t kRecordOldVersion = 0x02;
constexpr std::uint16_t kRecordFragment = 0x04;
constexpr std::uint16_t kRecordIncomplete = 0x08;
constexpr std::uint16_t kRecordBlob = 0x10;

// One entry of a data page's line index.
struct RecordSlot {
  std::uint16_t line = 0;
  std::uint16_t offset = 0;  // from the start of the page; 0 for an empty line
  std::uint16_t length = 0;
  std::uint16_t flags = 0;   // the record header's flags; 0 for an empty line
  // The primary version of a table row: not empty, not a BLOB, an old version, a fragment tail or deleted.
  bool IsRow() const;
};

// Record numbering, as RDB$DB_KEY exposes it. A record number is sequence * RecordsPerDataPage + line, where
// sequence is the data page's position in its relation (dpg_sequence) and line its index on that page.
std::uint32_t RecordsPerDataPage(std::uint32_t pageSize);
std::uint32_t DataPagesPerPointerPage(std::uint32_t pageSize);
std::uint64_t RecordNumber(std::uint32_t pageSize, std::uint32_t sequence, std::uint32_t line);
// The 8 bytes of RDB$DB_KEY for a record (the engine stores record number + 1 in it).
std::array<std::uint8_t, 8> DbKey(std::uint16_t relation, std::uint64_t recordNumber);
// The same key as a binary string literal for SQL text: x'8100000001000000'.
std::string DbKeyLiteral(std::uint16_t relation, std::uint64_t recordNumber);

// A database file held in memory: queried, changed, saved under another name. The loaded file is never written.
class Image {
 public:
  // Throws std::runtime_error when the file cannot be read or is not an ODS 12 database.
  explicit Image(const std::string& path);

  std::uint32_t PageSize() const { return pageSize_; }
  std::uint32_t PageCount() const;
  std::uint64_t FileSize() const { return bytes_.size(); }
  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }
  std::uint64_t PageOffset(std::uint32_t page) const { return std::uint64_t{page} * pageSize_; }

  PageType TypeOf(std::uint32_t page) const;
  // The relation a data, pointer, index root or b-tree page belongs to; nullopt for other pages.
  std::optional<std::uint16_t> RelationOf(std::uint32_t page) const;
  std::vector<std::uint32_t> PagesOfType(PageType type) const;

  // The relation's data pages in ascending order of their sequence.
  std::vector<std::uint32_t> DataPages(std::uint16_t relation) const;
  std::uint32_t DataPageSequence(std::uint32_t dataPage) const;
  std::vector<RecordSlot> Records(std::uint32_t dataPage) const;
  // The relation's pointer pages in ascending order of their sequence, and the data pages each one lists.
  std::vector<std::uint32_t> PointerPages(std::uint16_t relation) const;
  std::vector<std::uint32_t> PointerPageSlots(std::uint32_t pointerPage) const;
  std::optional<std::uint32_t> IndexRootPage(std::uint16_t relation) const;
  // The relation's b-tree pages; level 0 is a leaf. indexId is RDB$INDEX_ID - 1 (the id a b-tree page stores).
  std::vector<std::uint32_t> IndexPages(std::uint16_t relation, std::optional<int> level = std::nullopt,
                                        std::optional<int> indexId = std::nullopt) const;
  // The pages of the relation's BLOBs stored outside its data pages, found from the BLOB headers on its data
  // pages, in the order of those headers.
  std::vector<std::uint32_t> BlobPages(std::uint16_t relation) const;
  bool ReadOnly() const;

  // Changes, in memory until Save.
  // Overwrites bytes [from, from + length) of a page with a pseudo-random sequence fixed by seed.
  void Garble(std::uint32_t page, std::uint32_t from, std::uint32_t length, std::uint32_t seed);
  // Overwrites bytes of the file at offset with the given ones (a chosen damage, byte by byte).
  void Write(std::uint64_t offset, const std::vector<std::uint8_t>& bytes);
  // Garbles the records of a data page (from its lowest record to the page end), keeping its header and line
  // index, so the page still reads as a data page of its relation.
  void GarbleRecordArea(std::uint32_t dataPage, std::uint32_t seed);
  // Garbles one record of a data page, header included.
  void GarbleRecord(std::uint32_t dataPage, std::uint16_t line, std::uint32_t seed);
  // Zeroes the page header and the type-specific fields that follow it (24 bytes), so the page reads as
  // "undefined".
  void ZeroPageHeader(std::uint32_t page);
  void ZeroPages(std::uint32_t first, std::uint32_t count);
  // Cuts the file after pageCount pages.
  void Truncate(std::uint32_t pageCount);
  void SetReadOnly(bool on);
  void Save(const std::string& path) const;

 private:
  std::uint8_t* Page(std::uint32_t page);
  const std::uint8_t* Page(std::uint32_t page) const;

  std::vector<std::uint8_t> bytes_;
  std::uint32_t pageSize_ = 0;
};

// The kinds of damage of the corpus.
enum class Kind {
  DataRecords,         // (a) the records of one data page garbled, its header and line index intact
  GarbledRecord,       // (a') one row of a data page garbled past its record header
  DataPageHeader,      // (b) one data page's header zeroed: it is no longer of type "data"
  BlobPage,            // (c) one BLOB page garbled but for its type and flags
  IndexPage,           // (d) one leaf page of the relation's first index: its nodes garbled, header intact
  PointerPage,         // (e) the data-page vector of the relation's first pointer page garbled
  SystemTablePage,     // (f) the records of the first data page of RDB$RELATIONS garbled
  ZeroedPages,         // (g) 8 pages zeroed from a data page of the relation on
  Truncated,           // (h) the file cut at a data page of the relation
  ReadOnlyRelations    // the header marked read-only, and (f)
};
constexpr std::array<Kind, 10> kAllKinds = {
    Kind::DataRecords, Kind::GarbledRecord,   Kind::DataPageHeader, Kind::BlobPage,  Kind::IndexPage,
    Kind::PointerPage, Kind::SystemTablePage, Kind::ZeroedPages,    Kind::Truncated, Kind::ReadOnlyRelations};
std::string_view Name(Kind kind);

struct Damage {
  Kind kind;
  std::vector<std::uint32_t> pages;  // the pages changed, or for Truncated the pages cut off
  std::optional<std::uint16_t> line;  // GarbledRecord: the line of the record garbled on pages[0]
  std::string description;           // one line for a test's trace: what was hit, where
};

// Applies one kind of damage to the image. relation is the table hit: its data pages for the data-page kinds,
// ZeroedPages and Truncated, its BLOB pages for BlobPage, its b-tree leaves for IndexPage, its first pointer
// page for PointerPage; the system kinds ignore it. The page hit is the relation's middle one (by sequence, or
// in file order), so pages before and after it stay intact; GarbledRecord hits the middle row of that page.
// Throws std::runtime_error when the relation has no page of the kind needed.
Damage Apply(Image& image, Kind kind, std::uint16_t relation);

}  // namespace damage
