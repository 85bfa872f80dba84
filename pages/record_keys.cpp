/*
 * Decodes RDB$DB_KEY values into record numbers, prints keys as text, and lists a table's data
 * pages from the database file. ListRecordPages sorts the pointer page references by sequence and
 * reads each page through PageFile. It checks each pointer page's type, relation and sequence,
 * then each data page it names, before counting trailing zeroed line entries and rows.
 */
#include "pages/record_keys.h"

#include <algorithm>
#include <fstream>

namespace salvage {

namespace {

// Page layout (little-endian). Every page: type u8 @0. Pointer page: ppg_sequence u32 @16, ppg_count u16 @24,
// ppg_relation u16 @26, data page numbers u32 from @32. Data page: dpg_sequence u32 @16, dpg_relation u16
// @20, dpg_count u16 @22.
constexpr std::uint8_t kPointerPage = 4;
constexpr std::uint8_t kDataPage = 5;
constexpr std::size_t kPpgSequence = 16, kPpgCount = 24, kPpgRelation = 26, kPpgPages = 32;
constexpr std::size_t kDpgSequence = 16, kDpgRelation = 20, kDpgCount = 22, kDpgLines = 24;
// Record header: flags u16 @10 (deleted 1, older version 2, fragment 4, BLOB 16), 13 bytes in all.
constexpr std::size_t kRhdFlags = 10, kRecordHeader = 13;
constexpr std::uint16_t kNotARow = 1 | 2 | 4 | 16;

std::uint16_t Get16(const std::vector<std::uint8_t>& p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] | p[at + 1] << 8);
}
std::uint32_t Get32(const std::vector<std::uint8_t>& p, std::size_t at) {
  return static_cast<std::uint32_t>(p[at]) | static_cast<std::uint32_t>(p[at + 1]) << 8 |
         static_cast<std::uint32_t>(p[at + 2]) << 16 | static_cast<std::uint32_t>(p[at + 3]) << 24;
}

class PageFile {
 public:
  PageFile(const std::string& path, std::uint32_t pageSize) : in_(path, std::ios::binary), pageSize_(pageSize) {}
  bool Usable() const { return static_cast<bool>(in_); }
  // False for a page the file does not hold whole.
  bool Read(std::uint32_t page, std::vector<std::uint8_t>& bytes) {
    bytes.resize(pageSize_);
    // A read past the end leaves eofbit and failbit set; without clearing them, every later seek
    // and read on the stream would fail too.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(std::uint64_t{page} * pageSize_));
    in_.read(reinterpret_cast<char*>(bytes.data()), pageSize_);
    return in_.gcount() == static_cast<std::streamsize>(pageSize_);
  }

 private:
  std::ifstream in_;
  std::uint32_t pageSize_;
};

}  // namespace

std::optional<std::uint64_t> RecordNumberOfKey(const std::string& key) {
  if (key.size() != 8) return std::nullopt;
  auto byte = [&](std::size_t i) { return std::uint64_t{static_cast<std::uint8_t>(key[i])}; };
  // Byte 3 holds bits 32-39 of the stored number and bytes 4-7 its low 32 bits little-endian, as
  // DbKey writes them; the relation bytes are not read. Example: bytes 3..7 = 00 05 00 00 00 give
  // stored 5, record number 4.
  const std::uint64_t stored = byte(3) << 32 | byte(4) | byte(5) << 8 | byte(6) << 16 | byte(7) << 24;
  // A stored 0 would name record -1, so it names no record.
  if (stored == 0) return std::nullopt;
  return stored - 1;
}

std::string RecordKeyText(const std::string& key) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text = "RDB$DB_KEY=";
  for (unsigned char b : key) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

RecordPages ListRecordPages(const std::string& databaseFile, std::uint32_t pageSize, std::uint16_t relation,
                            std::vector<PointerPageRef> pointerPages) {
  RecordPages result;
  // Page sizes that are not a power of two from 1024 to 65536 give an empty result, before any
  // measurement is derived from them.
  if (pageSize < 1024 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0) return result;
  const std::uint32_t perPointer = DataPagesPerPointerPage(pageSize);
  const std::uint32_t allLines = RecordsPerDataPage(pageSize);
  // Ascending sequences make the listed pages, and so record numbers, ascend; of references
  // sharing a sequence only one is kept.
  std::sort(pointerPages.begin(), pointerPages.end(),
            [](const PointerPageRef& a, const PointerPageRef& b) { return a.sequence < b.sequence; });
  pointerPages.erase(std::unique(pointerPages.begin(), pointerPages.end(),
                                 [](const PointerPageRef& a, const PointerPageRef& b) {
                                   return a.sequence == b.sequence;
                                 }),
                     pointerPages.end());

  PageFile file(databaseFile, pageSize);
  std::vector<std::uint8_t> pointer, data;
  for (const PointerPageRef& ref : pointerPages) {
    // Example: 4096-byte pages give perPointer ((4064*8)/40) & ~7 = 812 & ~7 = 808, so pointer
    // sequence 2 starts at data page sequence 1616.
    const std::uint64_t first = std::uint64_t{ref.sequence} * perPointer;
    if (!file.Usable()) {
      // Without the file, every slot is listed undamaged with every possible line, and the engine
      // finds which records exist.
      for (std::uint32_t slot = 0; slot < perPointer; ++slot) result.pages.push_back({first + slot, allLines, false});
      continue;
    }
    // A pointer page that is short, not a pointer page, or of another relation or position is
    // counted as damaged and none of its slots is listed.
    if (!file.Read(ref.page, pointer) || pointer[0] != kPointerPage || Get16(pointer, kPpgRelation) != relation ||
        Get32(pointer, kPpgSequence) != ref.sequence) {
      ++result.damagedPointerPages;
      continue;
    }
    const std::uint32_t count = std::min<std::uint32_t>(Get16(pointer, kPpgCount), perPointer);
    std::vector<RecordPage> listed;
    bool anyDataPage = false;
    for (std::uint32_t slot = 0; slot < count; ++slot) {
      const std::uint32_t page = Get32(pointer, kPpgPages + 4 * std::size_t{slot});
      if (page == 0) continue;
      // An entry starts damaged with every line; only a data page of this relation at exactly this
      // position gives it its own line count.
      RecordPage entry{first + slot, allLines, true};
      if (file.Read(page, data) && data[0] == kDataPage && Get16(data, kDpgRelation) == relation &&
          Get32(data, kDpgSequence) == first + slot) {
        entry.damaged = false;
        entry.lines = std::min<std::uint32_t>(Get16(data, kDpgCount), allLines);
        entry.page = page;
        // Trailing zero line entries are counted only when the whole line index fits in the page.
        if (kDpgLines + 4 * std::size_t{entry.lines} <= pageSize) {
          std::uint32_t kept = entry.lines;
          while (kept > 0 && Get32(data, kDpgLines + 4 * std::size_t{kept - 1}) == 0) --kept;
          entry.zeroedLines = entry.lines - kept;
        }
        for (std::uint32_t line = 0; line < entry.lines; ++line) {
          const std::size_t at = kDpgLines + 4 * std::size_t{line};
          if (at + 4 > pageSize) break;
          const std::size_t offset = Get16(data, at), length = Get16(data, at + 2);
          // A line counts as a row only when its header fits in the page after the line index and
          // carries none of the kNotARow flags.
          if (length >= kRecordHeader && offset >= kDpgLines && offset + length <= pageSize &&
              (Get16(data, offset + kRhdFlags) & kNotARow) == 0)
            ++entry.rows;
        }
        anyDataPage = true;
      }
      listed.push_back(entry);
    }
    if (!listed.empty() && !anyDataPage) {
      // Not one of the pages it lists is what it says: it is the pointer page that is damaged.
      ++result.damagedPointerPages;
      continue;
    }
    result.pages.insert(result.pages.end(), listed.begin(), listed.end());
  }
  return result;
}

}  // namespace salvage
