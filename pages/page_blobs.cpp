// BLOBs read from the file's pages: level 0 (the contents in the BLOB's record), level 1 (the record lists
// BLOB pages), level 2 (the record lists BLOB pages that list BLOB pages).
#include "pages/page_layout.h"
#include "pages/page_reader.h"
#include "pages/record_keys.h"

namespace salvage::pages {

namespace {
constexpr std::uint64_t kMaxBlob = std::uint64_t{1} << 31;  // larger than any BLOB this program copies
}

// Joins the data of the listed BLOB pages in list order. Each page number goes into pagesRead
// before its page is read, so a failing page is in it too. limit caps the total, so a damaged list
// cannot make the result grow without end.
std::string PageReader::ReadBlobPages(const std::vector<std::uint32_t>& pages, std::uint64_t limit,
                                      std::vector<std::uint32_t>* pagesRead) const {
  std::string out;
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t page : pages) {
    if (pagesRead) pagesRead->push_back(page);
    if (!ReadPage(page, bytes) || bytes[0] != kBlobPage || U32(bytes, kPageNumber) != page)
      throw std::runtime_error("BLOB page " + std::to_string(page) + " is missing or damaged");
    const std::uint16_t length = U16(bytes, kBlpLength);
    // The data must fit in the page after its offset. Example: with 4096-byte pages and data at
    // 28, a length over 4068 throws.
    if (kBlpData + std::size_t{length} > pageSize_ || out.size() + length > limit)
      throw std::runtime_error("BLOB page " + std::to_string(page) + " holds more than it can");
    out.append(reinterpret_cast<const char*>(bytes.data()) + kBlpData, length);
  }
  return out;
}

std::string PageReader::ReadBlob(std::uint16_t relation, Bytes blobId, std::vector<std::uint32_t>* pagesRead) const {
  if (blobId.size() != 8) throw std::runtime_error("a BLOB id is 8 bytes");
  const std::uint16_t idRelation = U16(blobId, 0);
  // The record number has 40 bits: byte 3 gives the high 8 and the u32 at 4 the low 32. Example:
  // byte 3 = 1 and u32 = 5 give 2^32 + 5.
  const std::uint64_t number = std::uint64_t{U8(blobId, 3)} << 32 | U32(blobId, 4);
  // An id whose relation and number are both 0 gives empty contents without reading any page.
  if (idRelation == 0 && number == 0) return {};
  // A relation of 0 in the id means the BLOB belongs to the caller's relation.
  const std::uint16_t owner = idRelation != 0 ? idRelation : relation;
  const std::uint32_t perPage = RecordsPerDataPage(pageSize_);
  auto rel = dataPages_.find(owner);
  auto seq = rel == dataPages_.end() ? decltype(rel->second.end()){} : rel->second.find(
                                                                          static_cast<std::uint32_t>(number / perPage));
  if (rel == dataPages_.end() || seq == rel->second.end())
    throw std::runtime_error("the data page of BLOB record " + std::to_string(number) + " is missing");
  std::vector<std::uint8_t> pageBytes;
  Bytes record;
  std::string why;
  if (pagesRead) pagesRead->push_back(seq->second);
  if (!RecordAt(seq->second, static_cast<std::uint16_t>(number % perPage), owner, pageBytes, record, why))
    throw std::runtime_error("the BLOB's record cannot be read: " + why);
  const std::uint16_t flags = U16(record, kRhdFlags);
  if (!(flags & kBlob) || record.size() < kBlobHeader) throw std::runtime_error("the BLOB's record is no BLOB");
  const std::uint8_t level = U8(record, kBlhLevel);
  const std::uint64_t length = U32(record, kBlhLength);
  if (length > kMaxBlob) throw std::runtime_error("the BLOB's length is implausible");
  const Bytes body = record.subspan(kBlobHeader);
  std::string raw;
  // A segmented BLOB stores a 2-byte length before each segment: its stored form is longer than its contents.
  const std::uint64_t storedLimit = (flags & kStreamBlob) ? length : length * 3 + 2;
  if (level == 0) {
    raw.assign(body.begin(), body.end());
  } else if (level == 1 || level == 2) {
    std::vector<std::uint32_t> pages;
    // The body holds u32 page numbers, and a tail shorter than 4 bytes is ignored.
    for (std::size_t at = 0; at + 4 <= body.size(); at += 4) pages.push_back(U32(body, at));
    if (level == 2) {
      // At level 2 the listed pages hold the page-number vector itself, capped at 4 bytes for each
      // page the file has.
      const std::string vector = ReadBlobPages(pages, std::uint64_t{pageCount_} * 4, pagesRead);
      pages.clear();
      const Bytes v(reinterpret_cast<const std::uint8_t*>(vector.data()), vector.size());
      for (std::size_t at = 0; at + 4 <= v.size(); at += 4) pages.push_back(U32(v, at));
    }
    if (pages.size() > pageCount_) throw std::runtime_error("the BLOB names more pages than the file has");
    // The limit allows one page beyond the stored size, as slack for the last page.
    raw = ReadBlobPages(pages, storedLimit + pageSize_, pagesRead);
  } else {
    throw std::runtime_error("the BLOB's level " + std::to_string(level) + " is unknown");
  }
  std::string out;
  if (flags & kStreamBlob) {
    if (raw.size() < length) throw std::runtime_error("the BLOB is shorter than its header says");
    // Bytes past the header's length, such as a level-0 body's slack, are dropped.
    out = raw.substr(0, length);
  } else {
    std::size_t at = 0;
    while (out.size() < length) {
      if (at + 2 > raw.size()) throw std::runtime_error("the BLOB's segments are shorter than its header says");
      // Each segment starts with its length as a little-endian u16: bytes 05 00 and then 5 bytes
      // of contents.
      const std::size_t segment = static_cast<std::uint8_t>(raw[at]) | static_cast<std::uint8_t>(raw[at + 1]) << 8;
      at += 2;
      // A segment may not run past the stored bytes, nor past the length, so the loop ends exactly
      // at the header's length.
      if (segment > raw.size() - at || out.size() + segment > length)
        throw std::runtime_error("a segment of the BLOB runs past its end");
      out.append(raw, at, segment);
      at += segment;
    }
  }
  return out;
}

}  // namespace salvage::pages
