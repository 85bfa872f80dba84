/*
 * Loads a database file into memory, finds pages by reading their on-disk headers, damages chosen
 * pages in repeatable ways, and writes the result back. The constructor checks the header page.
 * Each lookup scans every page by its type byte and relation number. The editing methods change
 * only the in-memory bytes until Save writes them out. Apply picks one target for each Kind, in
 * most cases the middle page of a relation's pages taken in sequence order. It damages that target
 * once and returns the pages it touched with a description; a fixed seed makes the damage the same
 * bytes on every run.
 */
#include "tests/support/damage.h"

#include "pages/record_keys.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace damage {
namespace {

// Offsets of the on-disk structure (ODS 12). Every page starts with a 16-byte header whose byte 0 is its type.
constexpr std::size_t kPageHeaderSize = 16;
// Header page.
constexpr std::size_t kHdrPageSize = 16;    // u16
constexpr std::size_t kHdrOdsVersion = 18;  // u16: 0x8000 (a Firebird database) | major version
constexpr std::size_t kHdrFlags = 42;       // u16
// SetReadOnly sets or clears only this bit and leaves the other header flags as they were.
constexpr std::uint16_t kHdrReadOnly = 0x20;
// Data page.
constexpr std::size_t kDpgSequence = 16;  // u32
constexpr std::size_t kDpgRelation = 20;  // u16
// Records stops at this count, or earlier where the line index would pass the page end, so a
// garbled count cannot read past the page.
constexpr std::size_t kDpgCount = 22;     // u16: entries of the line index
constexpr std::size_t kDpgLines = 24;     // {u16 offset, u16 length} per line
// Equal to kDpgLines, so ZeroPageHeader clears the type, sequence, relation and count but leaves
// the line index entries as they were.
constexpr std::size_t kDataPageHeaderSize = 24;
// Record header.
constexpr std::size_t kRhdFlags = 10;  // u16
// BLOB header record (replaces the record header of a BLOB's record).
constexpr std::size_t kBlhLevel = 12;  // u8: 0 data in the record, 1 page list, 2 list of pointer pages
// Also the shortest record BlobPages reads page numbers from; shorter BLOB records are skipped.
constexpr std::size_t kBlhPages = 28;  // u32 per page
// Pointer page.
constexpr std::size_t kPpgSequence = 16;  // u32
constexpr std::size_t kPpgCount = 24;     // u16
constexpr std::size_t kPpgRelation = 26;  // u16
constexpr std::size_t kPpgPages = 32;     // u32 per data page
// Index root page.
constexpr std::size_t kIrtRelation = 16;  // u16
// B-tree page.
constexpr std::size_t kBtrRelation = 28;  // u16
constexpr std::size_t kBtrLength = 30;    // u16: bytes in use from the page start
constexpr std::size_t kBtrId = 32;        // u8
constexpr std::size_t kBtrLevel = 33;     // u8
// Garbling an index page starts here, so the relation, index id and level before it stay readable.
constexpr std::size_t kBtrNodes = 39;
// BLOB page.
constexpr std::size_t kBlpPages = 28;  // a pointer BLOB page lists u32 page numbers from here
// Set in byte 1 of a BLOB page that lists other BLOB pages instead of holding data.
constexpr std::uint8_t kBlpPointers = 0x01;

// Records zeroes slots shorter than this, and GarbledRecord leaves these bytes intact.
constexpr std::size_t kRecordHeaderSize = 13;

// Little-endian: bytes 0x00 0x10 read as 0x1000, which is 4096.
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
// Writes the low byte first, the inverse of Get16.
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// xorshift32: the same bytes for the same seed on every platform and library.
class Noise {
 public:
  // xorshift never leaves a zero state, so a zero seed is replaced by a fixed nonzero one.
  explicit Noise(std::uint32_t seed) : state_(seed ? seed : 0x9E3779B9u) {}
  std::uint8_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    // Returns the top byte of the new state as the next noise byte.
    return static_cast<std::uint8_t>(state_ >> 24);
  }

 private:
  std::uint32_t state_;
};

// Returns the exception rather than throwing it; callers write `throw Fail(...)`.
std::runtime_error Fail(const std::string& what) { return std::runtime_error(what); }

}  // namespace

// Records has already zeroed the length of unreadable slots, so those fail here as well as deleted
// lines, old versions, fragments and BLOBs.
bool RecordSlot::IsRow() const {
  return length != 0 &&
         (flags & (kRecordDeleted | kRecordOldVersion | kRecordFragment | kRecordBlob)) == 0;
}

// The numbering is the program's own (pages/record_keys.h); the corpus only re-exports it.
std::uint32_t RecordsPerDataPage(std::uint32_t pageSize) { return salvage::RecordsPerDataPage(pageSize); }

// These forward to the program's own numbering, so the tests and the engine agree on record
// numbers and keys.
std::uint32_t DataPagesPerPointerPage(std::uint32_t pageSize) { return salvage::DataPagesPerPointerPage(pageSize); }

std::uint64_t RecordNumber(std::uint32_t pageSize, std::uint32_t sequence, std::uint32_t line) {
  return salvage::RecordNumber(pageSize, sequence, line);
}

std::array<std::uint8_t, 8> DbKey(std::uint16_t relation, std::uint64_t recordNumber) {
  return salvage::DbKey(relation, recordNumber);
}

// Produces an SQL hex literal of the key's 8 bytes, two uppercase digits each: key bytes starting
// 0x01 0xAB give x'01AB…', 16 digits between the quotes.
std::string DbKeyLiteral(std::uint16_t relation, std::uint64_t recordNumber) {
  std::string text = "x'";
  char hex[3];
  for (std::uint8_t b : DbKey(relation, recordNumber)) {
    std::snprintf(hex, sizeof hex, "%02X", b);
    text += hex;
  }
  return text + "'";
}

// Reads the whole file, then rejects it unless it passes four checks. It must be at least 1024
// bytes, begin with a header page, have on-disk structure 12 once the top bit is masked off, and
// have a power-of-two page size of at least 1024 that divides the file size.
Image::Image(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Fail("cannot read " + path);
  bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // The size is checked first, so the header fields up to offset 43 are inside the buffer before
  // they are read.
  if (bytes_.size() < 1024 || bytes_[0] != static_cast<std::uint8_t>(PageType::Header))
    throw Fail(path + " is not a database file");
  pageSize_ = Get16(&bytes_[kHdrPageSize]);
  const std::uint16_t ods = Get16(&bytes_[kHdrOdsVersion]);
  if ((ods & 0x7FFF) != 12) throw Fail(path + " is not of on-disk structure 12 (Firebird 3)");
  // Power-of-two test: 4096 & 4095 is 0 and passes; 3000 & 2999 is nonzero and fails.
  if (pageSize_ < 1024 || (pageSize_ & (pageSize_ - 1)) != 0 || bytes_.size() % pageSize_ != 0)
    throw Fail(path + " has an impossible page size");
}

// Exact, because the constructor and Truncate keep the byte count a multiple of the page size.
std::uint32_t Image::PageCount() const { return static_cast<std::uint32_t>(bytes_.size() / pageSize_); }

// Throws past the end. The pointer points into bytes_, so Truncate's resize can leave it dangling.
std::uint8_t* Image::Page(std::uint32_t page) {
  if (page >= PageCount()) throw Fail("page " + std::to_string(page) + " is past the end of the file");
  return bytes_.data() + PageOffset(page);
}

const std::uint8_t* Image::Page(std::uint32_t page) const {
  if (page >= PageCount()) throw Fail("page " + std::to_string(page) + " is past the end of the file");
  return bytes_.data() + PageOffset(page);
}

PageType Image::TypeOf(std::uint32_t page) const { return static_cast<PageType>(Page(page)[0]); }

// The relation number sits at a different offset on each page type. All other types give nullopt,
// so they never equal a relation in the lookups below.
std::optional<std::uint16_t> Image::RelationOf(std::uint32_t page) const {
  const std::uint8_t* p = Page(page);
  switch (static_cast<PageType>(p[0])) {
    case PageType::Data: return Get16(p + kDpgRelation);
    case PageType::Pointer: return Get16(p + kPpgRelation);
    case PageType::IndexRoot: return Get16(p + kIrtRelation);
    case PageType::IndexBtree: return Get16(p + kBtrRelation);
    default: return std::nullopt;
  }
}

std::vector<std::uint32_t> Image::PagesOfType(PageType type) const {
  std::vector<std::uint32_t> pages;
  for (std::uint32_t page = 0; page < PageCount(); ++page)
    if (TypeOf(page) == type) pages.push_back(page);
  return pages;
}

// The sort is stable, so pages with equal sequence numbers keep file order; Apply's middle pick
// depends on this order.
std::vector<std::uint32_t> Image::DataPages(std::uint16_t relation) const {
  std::vector<std::uint32_t> pages;
  for (std::uint32_t page : PagesOfType(PageType::Data))
    if (RelationOf(page) == relation) pages.push_back(page);
  std::stable_sort(pages.begin(), pages.end(), [this](std::uint32_t a, std::uint32_t b) {
    return DataPageSequence(a) < DataPageSequence(b);
  });
  return pages;
}

std::uint32_t Image::DataPageSequence(std::uint32_t dataPage) const {
  return Get32(Page(dataPage) + kDpgSequence);
}

// Slots that cannot be read are kept, with offset and length zeroed, so a slot's index always
// equals its line number; GarbleRecord indexes by line on that basis.
std::vector<RecordSlot> Image::Records(std::uint32_t dataPage) const {
  const std::uint8_t* p = Page(dataPage);
  if (static_cast<PageType>(p[0]) != PageType::Data) throw Fail("page " + std::to_string(dataPage) + " is no data page");
  const std::uint16_t count = Get16(p + kDpgCount);
  std::vector<RecordSlot> slots;
  // For a 4096-byte page the bound allows at most 1018 entries, whatever the count field says.
  for (std::uint16_t line = 0; line < count && kDpgLines + 4u * line + 4 <= pageSize_; ++line) {
    RecordSlot slot;
    slot.line = line;
    slot.offset = Get16(p + kDpgLines + 4u * line);
    slot.length = Get16(p + kDpgLines + 4u * line + 2);
    // Flags are read only when the whole record lies inside the page and is long enough to hold a
    // record header.
    if (slot.length != 0 && slot.offset + std::size_t{slot.length} <= pageSize_ &&
        slot.length >= kRecordHeaderSize)
      slot.flags = Get16(p + slot.offset + kRhdFlags);
    else
      slot.offset = slot.length = 0;
    slots.push_back(slot);
  }
  return slots;
}

// Sorted by the pointer pages' own sequence numbers, so front() is the relation's first pointer
// page.
std::vector<std::uint32_t> Image::PointerPages(std::uint16_t relation) const {
  std::vector<std::uint32_t> pages;
  for (std::uint32_t page : PagesOfType(PageType::Pointer))
    if (RelationOf(page) == relation) pages.push_back(page);
  std::stable_sort(pages.begin(), pages.end(), [this](std::uint32_t a, std::uint32_t b) {
    return Get32(Page(a) + kPpgSequence) < Get32(Page(b) + kPpgSequence);
  });
  return pages;
}

std::vector<std::uint32_t> Image::PointerPageSlots(std::uint32_t pointerPage) const {
  const std::uint8_t* p = Page(pointerPage);
  // Clamped to what a pointer page can hold, so a garbled count cannot read past the slot array.
  const std::uint32_t count = std::min<std::uint32_t>(Get16(p + kPpgCount), DataPagesPerPointerPage(pageSize_));
  std::vector<std::uint32_t> slots;
  for (std::uint32_t i = 0; i < count; ++i) slots.push_back(Get32(p + kPpgPages + 4 * i));
  return slots;
}

// Returns the first matching index root page in file order.
std::optional<std::uint32_t> Image::IndexRootPage(std::uint16_t relation) const {
  for (std::uint32_t page : PagesOfType(PageType::IndexRoot))
    if (RelationOf(page) == relation) return page;
  return std::nullopt;
}

// nullopt for level or indexId matches any value. Apply passes level 0 to get leaf pages.
std::vector<std::uint32_t> Image::IndexPages(std::uint16_t relation, std::optional<int> level,
                                             std::optional<int> indexId) const {
  std::vector<std::uint32_t> pages;
  for (std::uint32_t page : PagesOfType(PageType::IndexBtree)) {
    const std::uint8_t* p = Page(page);
    if (Get16(p + kBtrRelation) != relation) continue;
    if (level && p[kBtrLevel] != *level) continue;
    if (indexId && p[kBtrId] != *indexId) continue;
    pages.push_back(page);
  }
  return pages;
}

// Collects the BLOB pages that the BLOB header records on the relation's data pages point to. Each
// u32 from offset 28 to the record end is taken as a page number. add keeps only in-range BLOB
// pages and follows a pointer page's list up to its first zero entry. Duplicates are not removed.
std::vector<std::uint32_t> Image::BlobPages(std::uint16_t relation) const {
  std::vector<std::uint32_t> pages;
  auto add = [&](std::uint32_t page) {
    if (page >= PageCount() || TypeOf(page) != PageType::Blob) return;
    pages.push_back(page);
    const std::uint8_t* p = Page(page);
    if ((p[1] & kBlpPointers) == 0) return;
    // A pointer page of a level-2 BLOB: its data pages follow it.
    for (std::size_t at = kBlpPages; at + 4 <= pageSize_; at += 4) {
      const std::uint32_t child = Get32(p + at);
      if (child == 0) break;
      if (child < PageCount() && TypeOf(child) == PageType::Blob) pages.push_back(child);
    }
  };
  for (std::uint32_t dataPage : DataPages(relation)) {
    const std::uint8_t* p = Page(dataPage);
    for (const RecordSlot& slot : Records(dataPage)) {
      // A record shorter than kBlhPages cannot hold a page number.
      if ((slot.flags & kRecordBlob) == 0 || slot.length < kBlhPages) continue;
      if (p[slot.offset + kBlhLevel] == 0) continue;  // the BLOB's data is in the record itself
      for (std::size_t at = kBlhPages; at + 4 <= slot.length; at += 4) add(Get32(p + slot.offset + at));
    }
  }
  return pages;
}

bool Image::ReadOnly() const { return (Get16(&bytes_[kHdrFlags]) & kHdrReadOnly) != 0; }

// The range check is done in 64 bits, so from + length cannot wrap. A byte's new value depends on
// the seed and, through the complement, on its old value.
void Image::Garble(std::uint32_t page, std::uint32_t from, std::uint32_t length, std::uint32_t seed) {
  if (from + std::uint64_t{length} > pageSize_) throw Fail("garbled range passes the page end");
  std::uint8_t* p = Page(page) + from;
  Noise noise(seed);
  for (std::uint32_t i = 0; i < length; ++i) {
    // Never leave a byte as it was: a damage that changes nothing would prove nothing.
    std::uint8_t b = noise.Next();
    // The complement of a byte always differs from it, so every byte in the range changes.
    if (b == p[i]) b = static_cast<std::uint8_t>(~b);
    p[i] = b;
  }
}

// Bounds are checked against the whole file, not a single page.
void Image::Write(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  if (offset + bytes.size() > bytes_.size()) throw Fail("written range passes the file end");
  std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Garbles from the lowest record offset to the page end. Example: records at offsets 3900 and 4000
// on a 4096-byte page give 196 garbled bytes. Throws when the page has no readable record.
void Image::GarbleRecordArea(std::uint32_t dataPage, std::uint32_t seed) {
  std::uint32_t lowest = pageSize_;
  for (const RecordSlot& slot : Records(dataPage))
    if (slot.length != 0) lowest = std::min<std::uint32_t>(lowest, slot.offset);
  if (lowest == pageSize_) throw Fail("data page " + std::to_string(dataPage) + " holds no record");
  Garble(dataPage, lowest, pageSize_ - lowest, seed);
}

// The line must name a readable record; only its bytes are garbled.
void Image::GarbleRecord(std::uint32_t dataPage, std::uint16_t line, std::uint32_t seed) {
  const std::vector<RecordSlot> slots = Records(dataPage);
  if (line >= slots.size() || slots[line].length == 0)
    throw Fail("data page " + std::to_string(dataPage) + " has no record on line " + std::to_string(line));
  Garble(dataPage, slots[line].offset, slots[line].length, seed);
}

// The type byte becomes 0, so the page is no longer found by DataPages or PagesOfType(Data).
void Image::ZeroPageHeader(std::uint32_t page) { std::memset(Page(page), 0, kDataPageHeaderSize); }

// The check is done in 64 bits, so first + count cannot wrap.
void Image::ZeroPages(std::uint32_t first, std::uint32_t count) {
  if (first + std::uint64_t{count} > PageCount()) throw Fail("zeroed pages pass the end of the file");
  std::memset(Page(first), 0, std::size_t{count} * pageSize_);
}

// At least one page must remain, so the header page survives and the saved file can still be
// loaded.
void Image::Truncate(std::uint32_t pageCount) {
  if (pageCount == 0 || pageCount > PageCount()) throw Fail("cannot truncate to " + std::to_string(pageCount) + " pages");
  bytes_.resize(std::size_t{pageCount} * pageSize_);
}

void Image::SetReadOnly(bool on) {
  std::uint16_t flags = Get16(&bytes_[kHdrFlags]);
  flags = on ? (flags | kHdrReadOnly) : (flags & ~kHdrReadOnly);
  Put16(&bytes_[kHdrFlags], flags);
}

// The stream is checked after close, so a failed final flush is reported too.
void Image::Save(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
  out.close();
  if (!out) throw Fail("cannot write " + path);
}

// These names begin every description that Apply's describe builds.
std::string_view Name(Kind kind) {
  switch (kind) {
    case Kind::DataRecords: return "data page records";
    case Kind::GarbledRecord: return "garbled record";
    case Kind::DataPageHeader: return "data page header";
    case Kind::BlobPage: return "BLOB page";
    case Kind::IndexPage: return "index page";
    case Kind::PointerPage: return "pointer page";
    case Kind::SystemTablePage: return "system table page";
    case Kind::ZeroedPages: return "zeroed pages";
    case Kind::Truncated: return "truncated file";
    case Kind::ReadOnlyRelations: return "read-only header, damaged RDB$RELATIONS";
  }
  return "?";
}

Damage Apply(Image& image, Kind kind, std::uint16_t relation) {
  // One fixed seed for every kind: the same image always receives the same damage bytes.
  constexpr std::uint32_t kSeed = 20240611;
  // Picks index size/2: of 5 pages the third, of 4 pages the third as well (the upper of the two
  // middles). Throws when there are none.
  auto middle = [](const std::vector<std::uint32_t>& pages, const char* what, std::uint16_t rel) {
    if (pages.empty()) throw Fail(std::string("relation ") + std::to_string(rel) + " has no " + what);
    return pages[pages.size() / 2];
  };
  auto describe = [&](const std::string& what, std::uint32_t page) {
    return std::string(Name(kind)) + ": " + what + " " + std::to_string(page);
  };
  Damage damage{kind, {}, std::nullopt, {}};
  switch (kind) {
    case Kind::DataRecords: {
      const std::uint32_t page = middle(image.DataPages(relation), "data page", relation);
      image.GarbleRecordArea(page, kSeed);
      damage.pages = {page};
      damage.description = describe("records garbled on data page", page) + " of relation " + std::to_string(relation);
      break;
    }
    case Kind::GarbledRecord: {
      const std::uint32_t page = middle(image.DataPages(relation), "data page", relation);
      std::vector<RecordSlot> rows;
      for (const RecordSlot& slot : image.Records(page))
        if (slot.IsRow() && slot.length > kRecordHeaderSize) rows.push_back(slot);
      if (rows.empty()) throw Fail("data page " + std::to_string(page) + " holds no row");
      const RecordSlot& row = rows[rows.size() / 2];
      // The header stays intact, so the engine takes the record for a row and fails unpacking its data.
      image.Garble(page, row.offset + kRecordHeaderSize, row.length - kRecordHeaderSize, kSeed);
      damage.pages = {page};
      damage.line = row.line;
      damage.description = describe("data garbled of the record on line " + std::to_string(row.line) + " of data page", page) +
                           " of relation " + std::to_string(relation);
      break;
    }
    case Kind::DataPageHeader: {
      const std::uint32_t page = middle(image.DataPages(relation), "data page", relation);
      image.ZeroPageHeader(page);
      damage.pages = {page};
      damage.description = describe("header zeroed on data page", page) + " of relation " + std::to_string(relation);
      break;
    }
    case Kind::BlobPage: {
      const std::uint32_t page = middle(image.BlobPages(relation), "BLOB page", relation);
      // Type and flags stay, as a torn write may leave them: the engine reads garbage as a BLOB page (and a
      // random flags byte could claim the page is encrypted).
      image.Garble(page, 2, image.PageSize() - 2, kSeed);
      damage.pages = {page};
      damage.description = describe("garbled BLOB page", page) + " of relation " + std::to_string(relation);
      break;
    }
    case Kind::IndexPage: {
      // The first index (usually the primary key) is the one keyed look-ups go through.
      const std::vector<std::uint32_t> leaves = image.IndexPages(relation, 0);
      // 256 is above any u8 id. With no leaves it stays 256, the filtered lookup finds nothing,
      // and middle throws.
      int first = 256;
      for (std::uint32_t leaf : leaves) first = std::min<int>(first, image.Bytes()[image.PageOffset(leaf) + kBtrId]);
      const std::uint32_t page = middle(image.IndexPages(relation, 0, first), "b-tree leaf page", relation);
      const std::uint8_t* p = image.Bytes().data() + image.PageOffset(page);
      // used is at least kBtrNodes + 1, so at least one byte is garbled even if the length field
      // is too small. A length of 30 gives one garbled byte at offset 39; the min caps the range
      // at the page end.
      const std::uint32_t used = std::max<std::uint32_t>(Get16(p + kBtrLength), kBtrNodes + 1);
      image.Garble(page, kBtrNodes, std::min(used, image.PageSize()) - kBtrNodes, kSeed);
      damage.pages = {page};
      damage.description = describe("nodes garbled on b-tree leaf page", page) + " of relation " + std::to_string(relation);
      break;
    }
    case Kind::PointerPage: {
      const std::vector<std::uint32_t> pointers = image.PointerPages(relation);
      if (pointers.empty()) throw Fail("relation " + std::to_string(relation) + " has no pointer page");
      // The first pointer page in sequence order, which lists the relation's first data pages.
      const std::uint32_t page = pointers.front();
      const std::uint32_t slots = static_cast<std::uint32_t>(image.PointerPageSlots(page).size());
      // At least one 4-byte entry is garbled even when the count is zero.
      image.Garble(page, kPpgPages, std::max<std::uint32_t>(slots, 1) * 4, kSeed);
      damage.pages = {page};
      damage.description = describe("data-page vector garbled on pointer page", page) + " of relation " + std::to_string(relation);
      break;
    }
    case Kind::SystemTablePage:
    case Kind::ReadOnlyRelations: {
      // The first page in sequence order of the relations table's own data pages.
      const std::vector<std::uint32_t> pages = image.DataPages(kRelationsRelation);
      if (pages.empty()) throw Fail("RDB$RELATIONS has no data page");
      image.GarbleRecordArea(pages.front(), kSeed);
      if (kind == Kind::ReadOnlyRelations) image.SetReadOnly(true);
      damage.pages = {pages.front()};
      damage.description = describe("records garbled on RDB$RELATIONS data page", pages.front()) +
                           (kind == Kind::ReadOnlyRelations ? ", header marked read-only" : "");
      break;
    }
    case Kind::ZeroedPages: {
      const std::uint32_t first = middle(image.DataPages(relation), "data page", relation);
      // Up to 8 pages, fewer near the file end: starting at page 95 of 100 gives 5.
      const std::uint32_t count = std::min<std::uint32_t>(8, image.PageCount() - first);
      image.ZeroPages(first, count);
      for (std::uint32_t i = 0; i < count; ++i) damage.pages.push_back(first + i);
      damage.description = describe(std::to_string(count) + " pages zeroed from page", first);
      break;
    }
    case Kind::Truncated: {
      // The file is cut at the relation's middle data page, which itself goes too.
      const std::uint32_t cut = middle(image.DataPages(relation), "data page", relation);
      // The removed pages are listed before truncating, while PageCount still counts them.
      for (std::uint32_t page = cut; page < image.PageCount(); ++page) damage.pages.push_back(page);
      image.Truncate(cut);
      damage.description = describe("file cut before page", cut);
      break;
    }
  }
  return damage;
}

}  // namespace damage
