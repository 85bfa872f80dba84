#include "pages/page_reader.h"

#include "db/sql_name.h"
#include "pages/page_layout.h"
#include "pages/record_compression.h"
#include "pages/record_keys.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace salvage::pages {

namespace {

constexpr std::uint32_t kPageSizes[] = {4096, 8192, 16384, 32768};
constexpr std::uint32_t kPagesPerRead = 64;  // the walk reads this many pages at a time

// The engine drops empty lines from the end of a page's count, so a count whose last entries are empty is a
// line index zeroed over them: the first of those lines, or count when the last line is whole.
std::uint32_t FirstZeroedLine(Bytes page, std::uint32_t count) {
  if (kDpgLines + std::size_t{count} * 4 > page.size()) return count;
  std::uint32_t line = count;
  while (line > 0 && U32(page, kDpgLines + std::size_t{line - 1} * 4) == 0) --line;
  return line;
}

std::size_t Aligned(std::size_t length) { return (length + kRecordAlignment - 1) / kRecordAlignment * kRecordAlignment; }

}  // namespace

struct PageReader::Version {
  std::uint32_t transaction = 0;
  std::uint32_t backPage = 0;
  std::uint16_t backLine = 0;
  std::uint16_t flags = 0;
  std::uint8_t format = 0;
  std::vector<std::uint8_t> packed;  // the compressed body, fragments joined
};

PageReader::PageReader(const std::string& path) try : file_(path) {
  std::vector<std::uint8_t> head;
  std::optional<std::uint32_t> oldestInteresting, next;
  if (file_.ReadAt(0, 64, head) && head[0] == kHeaderPage) {
    const std::uint16_t size = U16(head, kHdrPageSize), ods = U16(head, kHdrOds);
    const bool knownSize = std::find(std::begin(kPageSizes), std::end(kPageSizes), size) != std::end(kPageSizes);
    if (knownSize && (ods & kOdsFlag) && (ods & ~kOdsFlag) != kOds12)
      throw NotReadable("The source file is a database of on-disk structure " + std::to_string(ods & ~kOdsFlag) +
                        ", not 12 (Firebird 3): its pages are not read");
    if (knownSize && ods == (kOdsFlag | kOds12) && U32(head, kPageNumber) == 0) {
      pageSize_ = size;
      const std::uint32_t oit = U32(head, kHdrOldestInteresting), oat = U32(head, kHdrOldestActive),
                          nxt = U32(head, kHdrNext);
      if (oit <= oat && oat <= nxt + 1) {
        oldestInteresting = oit;
        next = nxt;
      }
    }
  }
  if (pageSize_ == 0) {
    // Every page of this structure carries its own number: the size at which most pages do is the page size.
    std::uint32_t best = 0, bestHits = 0, bestTried = 0;
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t size : kPageSizes) {
      std::uint32_t hits = 0, tried = 0;
      for (std::uint32_t page = 1; page < 256 && std::uint64_t{page + 1} * size <= file_.Size(); ++page) {
        ++tried;
        if (file_.ReadAt(std::uint64_t{page} * size, 16, bytes) && U32(bytes, kPageNumber) == page &&
            U8(bytes, 0) >= 1 && U8(bytes, 0) <= 10)
          ++hits;
      }
      if (hits > bestHits) best = size, bestHits = hits, bestTried = tried;
    }
    if (bestHits < 2 || bestHits * 2 < bestTried)
      throw NotReadable("The source file is not recognisably a Firebird 3 database (on-disk structure 12): its "
                        "pages are not read");
    pageSize_ = best;
    notes_.push_back("The header page of the source file is damaged: its page size, " + std::to_string(best) +
                     " bytes, was found from the pages' own numbers");
  }
  pageCount_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(file_.Size() / pageSize_, 0xFFFFFFFFu));
  std::map<std::uint32_t, std::uint32_t> inventoryNext;
  std::vector<PointerPage> pointerPages;
  WalkFile(inventoryNext, pointerPages);
  PlaceVouchedPages(pointerPages);
  // A page read on a pointer page's word takes its lines from its index, not from its damaged count.
  for (const auto& [page, relation] : vouched_) zeroedLines_.erase(page);
  if (!zeroedLines_.empty()) {
    std::string list;
    for (const auto& [page, line] : zeroedLines_) list += (list.empty() ? "" : ", ") + std::to_string(page);
    notes_.push_back(std::to_string(zeroedLines_.size()) +
                     (zeroedLines_.size() == 1 ? " data page of the source file has" : " data pages of the source file have") +
                     " a damaged line index, its last entries zeroed (" + list +
                     "): the records of those lines are read from the page where their places can be proven, and "
                     "are lost otherwise");
  }
  pointerPages_ = std::move(pointerPages);
  ReadInventory(inventoryNext, oldestInteresting, next);
} catch (const NotReadable&) {
  throw;
} catch (const std::exception& e) {
  throw NotReadable(e.what());
}

PageReader::~PageReader() = default;

bool ReadableFromPages(const std::string& path) {
  try {
    PageReader reader(path);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool PageReader::ReadPage(std::uint32_t page, std::vector<std::uint8_t>& bytes) const {
  if (page >= pageCount_) return false;
  return file_.ReadAt(std::uint64_t{page} * pageSize_, pageSize_, bytes);
}

void PageReader::WalkFile(std::map<std::uint32_t, std::uint32_t>& inventoryNext,
                          std::vector<PointerPage>& pointerPages) {
  const std::uint32_t perPointer = DataPagesPerPointerPage(pageSize_);
  const std::uint32_t perData = RecordsPerDataPage(pageSize_);
  std::vector<std::uint8_t> chunk;
  for (std::uint32_t first = 0; first < pageCount_; first += kPagesPerRead) {
    const std::uint32_t n = std::min(kPagesPerRead, pageCount_ - first);
    if (!file_.ReadAt(std::uint64_t{first} * pageSize_, std::size_t{n} * pageSize_, chunk)) break;
    for (std::uint32_t i = 0; i < n; ++i) {
      const Bytes page(chunk.data() + std::size_t{i} * pageSize_, pageSize_);
      const std::uint32_t number = first + i;
      // A page that does not carry its own number is stale or misplaced: it is not read.
      if (U32(page, kPageNumber) != number) continue;
      if (page[0] == kInventoryPage) {
        inventoryNext[number] = U32(page, kTipNext);
      } else if (page[0] == kGeneratorPage) {
        generatorPages_.emplace(U32(page, kGpgSequence), number);
      } else if (page[0] == kPointerPage) {
        PointerPage pointer{U16(page, kPpgRelation), U32(page, kPpgSequence), {}, number, U32(page, kPpgNext)};
        const std::uint32_t slots = std::min<std::uint32_t>(U16(page, kPpgCount), perPointer);
        for (std::uint32_t slot = 0; slot < slots; ++slot)
          pointer.pages.push_back(U32(page, kPpgPages + std::size_t{slot} * 4));
        pointerPages.push_back(std::move(pointer));
      } else if (page[0] == kDataPage && !(page[1] & kDpgOrphan)) {
        const std::uint16_t relation = U16(page, kDpgRelation);
        const std::uint32_t count = U16(page, kDpgCount);
        if (count <= perData) {
          const std::uint32_t zeroedFrom = FirstZeroedLine(page, count);
          if (zeroedFrom < count) zeroedLines_[number] = zeroedFrom;
        }
        if (!dataPages_[relation].emplace(U32(page, kDpgSequence), number).second)
          displaced_[relation].emplace_back(U32(page, kDpgSequence), number);
      }
    }
  }
}

void PageReader::PlaceVouchedPages(const std::vector<PointerPage>& pointerPages) {
  const std::uint32_t perPointer = DataPagesPerPointerPage(pageSize_);
  // Two pointer pages that claim the same place are not trusted, nor one of which not a single data page
  // agrees with it (its vector is what is damaged then).
  std::map<std::pair<std::uint16_t, std::uint32_t>, int> claims;
  for (const PointerPage& pointer : pointerPages) ++claims[{pointer.relation, pointer.sequence}];
  struct Claim {
    std::uint16_t relation;
    std::uint64_t sequence;
    std::uint32_t page;
  };
  std::set<std::uint32_t> agreed;  // data pages whose own header says what their pointer page says
  std::vector<Claim> vouched;
  for (const PointerPage& pointer : pointerPages) {
    if (claims.at({pointer.relation, pointer.sequence}) != 1) continue;
    const auto rel = dataPages_.find(pointer.relation);
    std::vector<Claim> others;
    bool anyAgrees = false;
    for (std::size_t slot = 0; slot < pointer.pages.size(); ++slot) {
      const std::uint32_t page = pointer.pages[slot];
      const std::uint64_t sequence = std::uint64_t{pointer.sequence} * perPointer + slot;
      if (page == 0 || page >= pageCount_ || sequence > 0xFFFFFFFFu) continue;
      const auto at = rel == dataPages_.end() ? nullptr : &rel->second;
      if (at && at->count(static_cast<std::uint32_t>(sequence)) && at->at(static_cast<std::uint32_t>(sequence)) == page) {
        anyAgrees = true;
        agreed.insert(page);
      } else {
        others.push_back({pointer.relation, sequence, page});
      }
    }
    if (anyAgrees) vouched.insert(vouched.end(), others.begin(), others.end());
  }
  std::vector<std::uint8_t> bytes;
  for (const Claim& claim : vouched) {
    if (agreed.count(claim.page) || !ReadPage(claim.page, bytes)) continue;
    const auto sequence = static_cast<std::uint32_t>(claim.sequence);
    // A page whose own header is whole and says it is something else (another kind of page, a page of
    // fragments) is not taken on the pointer page's word: the slot is what is damaged then.
    const bool wholeHeader = U32(bytes, kPageNumber) == claim.page;
    if (wholeHeader && (bytes[0] != kDataPage || (bytes[1] & kDpgOrphan))) continue;
    // Nor one without a line index (a zeroed page): nothing of it can be read.
    if (LinesInIndex(bytes) == 0) continue;
    auto& pages = dataPages_[claim.relation];
    const auto occupant = pages.find(sequence);
    auto& displaced = displaced_[claim.relation];
    const auto wasDisplaced = std::find(displaced.begin(), displaced.end(), std::make_pair(sequence, claim.page));
    // A page with a whole header that claims the place keeps it, unless another page claims it too: then the
    // pointer page decides between them.
    if (occupant != pages.end() && wasDisplaced == displaced.end()) continue;
    // The page leaves the place its damaged header named.
    for (auto& [relation, bySequence] : dataPages_)
      for (auto it = bySequence.begin(); it != bySequence.end();)
        it = it->second == claim.page ? bySequence.erase(it) : std::next(it);
    for (auto& [relation, list] : displaced_)
      list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& d) { return d.second == claim.page; }),
                 list.end());
    if (occupant != pages.end()) displaced.emplace_back(sequence, occupant->second);
    pages[sequence] = claim.page;
    if (U16(bytes, kDpgRelation) != claim.relation || U32(bytes, kDpgSequence) != sequence || !wholeHeader)
      vouched_[claim.page] = claim.relation;
  }
  for (auto it = dataPages_.begin(); it != dataPages_.end();) it = it->second.empty() ? dataPages_.erase(it) : std::next(it);
  if (!vouched_.empty()) {
    std::string list;
    for (const auto& [page, relation] : vouched_) list += (list.empty() ? "" : ", ") + std::to_string(page);
    notes_.push_back(std::to_string(vouched_.size()) + (vouched_.size() == 1 ? " data page" : " data pages") +
                     " of the source file with a damaged header (" + list +
                     ") read where the table's pointer page places it");
  }
}

void PageReader::ReadInventory(const std::map<std::uint32_t, std::uint32_t>& inventoryNext,
                               std::optional<std::uint32_t> oldestInteresting, std::optional<std::uint32_t> next) {
  // The chain starts at the inventory page no other one names as its next.
  std::set<std::uint32_t> named;
  for (const auto& [page, nextPage] : inventoryNext) named.insert(nextPage);
  std::vector<std::vector<std::uint8_t>> pages;
  for (const auto& [page, nextPage] : inventoryNext) {
    if (named.count(page)) continue;
    std::uint32_t at = page;
    std::set<std::uint32_t> seen;
    while (inventoryNext.count(at) && seen.insert(at).second) {
      std::vector<std::uint8_t> bytes;
      if (!ReadPage(at, bytes)) break;
      pages.push_back(std::move(bytes));
      at = inventoryNext.at(at);
    }
    break;
  }
  inventory_ = std::make_unique<TransactionInventory>(pageSize_, pages, oldestInteresting, next);
  if (!inventory_->Note().empty()) notes_.push_back(inventory_->Note());
}

std::vector<std::uint16_t> PageReader::Relations() const {
  std::vector<std::uint16_t> ids;
  for (const auto& [relation, pages] : dataPages_) ids.push_back(relation);
  return ids;
}

std::size_t PageReader::DataPageCount(std::uint16_t relation) const {
  auto it = dataPages_.find(relation);
  return it == dataPages_.end() ? 0 : it->second.size();
}

bool PageReader::RecordAt(std::uint32_t page, std::uint16_t line, std::uint16_t relation,
                          std::vector<std::uint8_t>& pageBytes, Bytes& record, std::string& why) const {
  if (!ReadPage(page, pageBytes)) {
    why = "page " + std::to_string(page) + " is not in the file";
    return false;
  }
  const Bytes p(pageBytes);
  const auto vouched = vouched_.find(page);
  if (vouched != vouched_.end() ? vouched->second != relation
                                : p[0] != kDataPage || U16(p, kDpgRelation) != relation || U32(p, kPageNumber) != page) {
    why = "page " + std::to_string(page) + " is not a data page of the table";
    return false;
  }
  return LineOf(p, page, line, record, why);
}

std::uint32_t PageReader::LineCount(Bytes p, std::uint32_t page) const {
  return vouched_.count(page) ? LinesInIndex(p) : U16(p, kDpgCount);
}

std::uint32_t PageReader::LinesInIndex(Bytes p) const {
  // The header's count is as damaged as the rest of the header: the line index runs up to the first record.
  const std::uint32_t perPage = RecordsPerDataPage(pageSize_);
  std::size_t firstRecord = pageSize_;
  std::uint32_t lines = 0;
  for (std::uint32_t i = 0; i < perPage && kDpgLines + std::size_t{i + 1} * 4 <= firstRecord; ++i) {
    const std::uint16_t offset = U16(p, kDpgLines + std::size_t{i} * 4), length = U16(p, kDpgLines + std::size_t{i} * 4 + 2);
    if (offset == 0 || length == 0) continue;
    if (offset < kDpgLines + std::size_t{i + 1} * 4) break;
    firstRecord = std::min<std::size_t>(firstRecord, offset);
    lines = i + 1;
  }
  return lines;
}

bool PageReader::LineOf(Bytes p, std::uint32_t page, std::uint16_t line, Bytes& record, std::string& why) const {
  const std::uint32_t count = LineCount(p, page);
  const std::size_t index = kDpgLines + std::size_t{count} * 4;
  if (index > pageSize_ || line >= count) {
    why = "line " + std::to_string(line) + " is not on page " + std::to_string(page);
    return false;
  }
  const std::uint16_t offset = U16(p, kDpgLines + std::size_t{line} * 4),
                      length = U16(p, kDpgLines + std::size_t{line} * 4 + 2);
  if (offset == 0 || length == 0) {
    why = "line " + std::to_string(line) + " of page " + std::to_string(page) + " is empty";
    return false;
  }
  if (offset < index || length < kRecordHeader || std::size_t{offset} + length > pageSize_) {
    why = "the line index of page " + std::to_string(page) + " points outside the page";
    return false;
  }
  record = p.subspan(offset, length);
  return true;
}

std::vector<std::pair<std::uint16_t, std::uint16_t>> PageReader::RecordsUnderZeroedLines(
    Bytes p, std::uint32_t count, std::uint32_t zeroedFrom, const ExpandedLength& expandedLength) const {
  if (!expandedLength) return {};
  // The engine stores a new record right below the lowest one on the page, each aligned. A page that was only
  // ever added to holds its lines' records edge to edge from its end downwards, in line order, and nothing
  // below them: only such a page is read, and only when the zeroed lines' records can be told apart with
  // nothing left over. A removed record, a record moved by an update or a page the engine compacted leaves
  // bytes that break this order, so a record that is no longer a row is never taken for one.
  // The lines still indexed, each right below the one before.
  std::size_t top = pageSize_;
  for (std::uint32_t line = 0; line < zeroedFrom; ++line) {
    const std::uint16_t offset = U16(p, kDpgLines + std::size_t{line} * 4),
                        length = U16(p, kDpgLines + std::size_t{line} * 4 + 2);
    if (offset == 0 || length < kRecordHeader || std::size_t{offset} + Aligned(length) != top) return {};
    top = offset;
  }
  // Nothing but zeros from the end of the line index up to the lowest record.
  const std::size_t indexEnd = kDpgLines + std::size_t{count} * 4;
  std::size_t at = indexEnd;
  while (at < top && p[at] == 0) ++at;
  at -= at % kRecordAlignment;
  if (at < indexEnd) return {};
  // From there up to the lowest indexed record, one record edge to edge after the other, zero between them:
  // each a row's version that a committed transaction wrote, the length of which its format gives (a deleted
  // record, a back version, a fragment or a BLOB does not say where it ends).
  std::vector<std::pair<std::uint16_t, std::uint16_t>> found;  // from the lowest up
  while (at < top) {
    if (top - at < kRecordHeader) return {};
    const Bytes r = p.subspan(at, top - at);
    if ((U16(r, kRhdFlags) & ~kDelta) != 0 || inventory_->Of(U32(r, kRhdTransaction)) != Fate::Committed) return {};
    const std::optional<std::size_t> expanded = expandedLength(U8(r, kRhdFormat));
    if (!expanded) return {};
    const std::optional<std::size_t> packed = CompressedLength(r.subspan(kRecordHeader), *expanded);
    if (!packed) return {};
    const std::size_t length = kRecordHeader + *packed, end = at + Aligned(length);
    if (end > top) return {};
    for (std::size_t i = at + length; i < end; ++i)
      if (p[i] != 0) return {};
    found.emplace_back(static_cast<std::uint16_t>(at), static_cast<std::uint16_t>(length));
    at = end;
  }
  // As many records as zeroed lines: the lowest is the last line's.
  if (found.size() != count - zeroedFrom) return {};
  std::reverse(found.begin(), found.end());
  return found;
}

bool PageReader::ReadVersion(Bytes record, std::uint16_t relation, Version& version, std::string& why,
                             std::vector<std::uint32_t>& pages) const {
  version.transaction = U32(record, kRhdTransaction);
  version.backPage = U32(record, kRhdBackPage);
  version.backLine = U16(record, kRhdBackLine);
  version.flags = U16(record, kRhdFlags);
  version.format = U8(record, kRhdFormat);
  version.packed.clear();
  if (version.flags & (kLongTransaction | kDamagedFlag)) {
    why = (version.flags & kDamagedFlag) ? "the record is marked damaged" : "the record header is not of this structure";
    return false;
  }
  if (!(version.flags & kIncomplete)) {
    version.packed.assign(record.begin() + kRecordHeader, record.end());
    return true;
  }
  // Split into fragments: each but the last carries the next one's page and line.
  if (record.size() < kFragmentedHeader) {
    why = "the record's fragment header is cut short";
    return false;
  }
  version.packed.assign(record.begin() + kFragmentedHeader, record.end());
  std::uint32_t page = U32(record, kRhdfPage);
  std::uint16_t line = U16(record, kRhdfLine);
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < kMaxChain; ++i) {
    Bytes fragment;
    pages.push_back(page);
    if (!RecordAt(page, line, relation, bytes, fragment, why)) {
      why = "a fragment of the record cannot be read: " + why;
      return false;
    }
    const std::uint16_t flags = U16(fragment, kRhdFlags);
    if (!(flags & kFragment)) {
      why = "the record's next fragment (page " + std::to_string(page) + ", line " + std::to_string(line) +
            ") is no fragment";
      return false;
    }
    const std::size_t header = (flags & kIncomplete) ? kFragmentedHeader : kRecordHeader;
    if (fragment.size() < header || version.packed.size() + fragment.size() > 2 * kMaxRecord) {
      why = "a fragment of the record is malformed";
      return false;
    }
    version.packed.insert(version.packed.end(), fragment.begin() + header, fragment.end());
    if (!(flags & kIncomplete)) return true;
    page = U32(fragment, kRhdfPage);
    line = U16(fragment, kRhdfLine);
  }
  why = "the record's fragments do not end";
  return false;
}

ReadCounts PageReader::ReadRecords(std::uint16_t relation, const std::function<bool(RecordImage&)>& onRecord,
                                   const std::function<void(const RecordLoss&)>& onLoss,
                                   const ExpandedLength& expandedLength) const {
  return ReadRecordsOf(relation, std::nullopt, onRecord, onLoss, expandedLength);
}

ReadCounts PageReader::ReadPageRecords(std::uint16_t relation, std::uint32_t sequence,
                                       const std::function<bool(RecordImage&)>& onRecord,
                                       const std::function<void(const RecordLoss&)>& onLoss,
                                       const ExpandedLength& expandedLength) const {
  return ReadRecordsOf(relation, sequence, onRecord, onLoss, expandedLength);
}

bool PageReader::ReadsEveryListedPage(std::uint16_t relation, std::string& why) const {
  std::map<std::uint32_t, const PointerPage*> chain;  // by sequence
  for (const PointerPage& pointer : pointerPages_) {
    if (pointer.relation != relation) continue;
    if (!chain.emplace(pointer.sequence, &pointer).second) {
      why = "two pointer pages of the table claim the same place";
      return false;
    }
  }
  if (chain.empty() || chain.begin()->first != 0) {
    why = "the table's first pointer page is not in the file";
    return false;
  }
  const std::uint32_t perPointer = DataPagesPerPointerPage(pageSize_);
  const auto rel = dataPages_.find(relation);
  std::uint32_t expected = 0;
  for (auto it = chain.begin(); it != chain.end(); ++it, ++expected) {
    const PointerPage& pointer = *it->second;
    const auto following = std::next(it);
    if (it->first != expected || (following == chain.end() ? pointer.next != 0
                                                           : pointer.next != following->second->number)) {
      why = "the chain of the table's pointer pages is broken after page " + std::to_string(pointer.number);
      return false;
    }
    for (std::size_t slot = 0; slot < pointer.pages.size(); ++slot) {
      const std::uint32_t page = pointer.pages[slot];
      if (page == 0) continue;
      const std::uint64_t sequence = std::uint64_t{pointer.sequence} * perPointer + slot;
      const bool read = rel != dataPages_.end() && sequence <= 0xFFFFFFFFu &&
                        rel->second.count(static_cast<std::uint32_t>(sequence)) &&
                        rel->second.at(static_cast<std::uint32_t>(sequence)) == page;
      if (!read) {
        why = "data page " + std::to_string(page) + ", which a pointer page of the table lists, cannot be read";
        return false;
      }
    }
  }
  if (auto d = displaced_.find(relation); d != displaced_.end() && !d->second.empty()) {
    why = "two data pages of the table claim the same place";
    return false;
  }
  return true;
}

// One reading of a relation's records: what it has counted so far, and the buffers it reuses from one record
// to the next.
class PageReader::RecordWalk {
 public:
  RecordWalk(const PageReader& reader, std::uint16_t relation, const std::map<std::uint32_t, std::uint32_t>& pages,
             const std::function<bool(RecordImage&)>& onRecord, const std::function<void(const RecordLoss&)>& onLoss,
             const ExpandedLength& expandedLength)
      : reader_(reader), relation_(relation), pages_(pages), onRecord_(onRecord), onLoss_(onLoss),
        expandedLength_(expandedLength), newest_(reader.inventory_->Newest()),
        perPage_(RecordsPerDataPage(reader.pageSize_)) {}

  // Each record of a page that claims the place another page of the relation holds is lost.
  void LoseDisplacedPage(std::uint32_t sequence, std::uint32_t page);
  // Hands over the records of the data page at its sequence; false when onRecord asked to stop.
  bool ReadDataPage(std::uint32_t sequence, std::uint32_t page);
  ReadCounts Counts() const { return counts_; }

 private:
  // A data page's lines as they are read.
  struct PageLines {
    std::uint32_t page = 0;
    std::uint32_t lines = 0;       // the page's count, up to the most lines a page holds
    std::uint32_t zeroedFrom = 0;  // the first line whose index entry was zeroed; lines when none was
    std::vector<std::pair<std::uint16_t, std::uint16_t>> underZeroed;  // the places of their records, when proven
  };
  enum class LineHolds { Record, Nothing, Loss };
  enum class Reading { Present, Invisible, Lost };

  LineHolds RecordOfLine(const PageLines& page, std::uint32_t line, Bytes& record, std::string& why) const;
  // Hands over the record of one line, or counts it invisible or lost; false when onRecord asked to stop.
  bool ReadRecord(Bytes record);
  bool PlausibleHeader(Bytes record) const;
  Reading ChooseVersion(Bytes record, std::string& why);
  Reading CommittedVersion(bool present, std::string& why);
  bool StepBack(bool& present, std::string& why);
  bool ReadBackVersion(std::string& why);
  void Lose(const RecordLocation& at, std::string reason);

  const PageReader& reader_;
  const std::uint16_t relation_;
  const std::map<std::uint32_t, std::uint32_t>& pages_;  // the relation's data pages by sequence
  const std::function<bool(RecordImage&)>& onRecord_;
  const std::function<void(const RecordLoss&)>& onLoss_;
  const ExpandedLength& expandedLength_;
  const std::optional<std::uint32_t> newest_;
  const std::uint32_t perPage_;
  ReadCounts counts_;
  std::vector<std::uint8_t> pageBytes_, backBytes_, expanded_;
  RecordImage image_;
  Version version_, back_;
};

void PageReader::RecordWalk::Lose(const RecordLocation& at, std::string reason) {
  ++counts_.losses;
  onLoss_({at, std::move(reason)});
}

void PageReader::RecordWalk::LoseDisplacedPage(std::uint32_t sequence, std::uint32_t page) {
  std::vector<std::uint8_t> bytes;
  if (!reader_.ReadPage(page, bytes)) return;
  const std::uint32_t lines = std::min<std::uint32_t>(U16(bytes, kDpgCount), perPage_);
  // The page that took the place may itself have moved on since (a damaged header vouched for elsewhere).
  const auto occupant = pages_.find(sequence);
  const std::string other = occupant != pages_.end() ? "page " + std::to_string(occupant->second) : "another page";
  for (std::uint32_t line = 0; line < lines; ++line)
    Lose({page, static_cast<std::uint16_t>(line), RecordNumber(reader_.pageSize_, sequence, line)},
         "data page " + std::to_string(page) + " claims the same place in the table as " + other +
             ": its records are not read");
}

bool PageReader::RecordWalk::ReadDataPage(std::uint32_t sequence, std::uint32_t page) {
  if (!reader_.ReadPage(page, pageBytes_)) return true;
  const std::uint32_t count = reader_.LineCount(pageBytes_, page);
  PageLines lines{page, std::min(count, perPage_), 0, {}};
  lines.zeroedFrom = FirstZeroedLine(pageBytes_, lines.lines);
  if (lines.zeroedFrom < lines.lines && count <= perPage_)
    lines.underZeroed = reader_.RecordsUnderZeroedLines(pageBytes_, count, lines.zeroedFrom, expandedLength_);
  if (lines.lines > 0 && std::size_t{kDpgLines} + std::size_t{count} * 4 > reader_.pageSize_) {
    Lose({page, 0, RecordNumber(reader_.pageSize_, sequence, 0)},
         "the line index of page " + std::to_string(page) + " runs past the page");
    return true;
  }
  for (std::uint32_t line = 0; line < lines.lines; ++line) {
    image_.at = {page, static_cast<std::uint16_t>(line), RecordNumber(reader_.pageSize_, sequence, line)};
    Bytes record;
    std::string why;
    switch (RecordOfLine(lines, line, record, why)) {
      case LineHolds::Nothing: break;
      case LineHolds::Loss: Lose(image_.at, std::move(why)); break;
      case LineHolds::Record:
        if (!ReadRecord(record)) return false;
        break;
    }
  }
  return true;
}

PageReader::RecordWalk::LineHolds PageReader::RecordWalk::RecordOfLine(const PageLines& page, std::uint32_t line,
                                                                       Bytes& record, std::string& why) const {
  if (line >= page.zeroedFrom) {
    if (page.underZeroed.empty()) {
      why = "the line index of page " + std::to_string(page.page) + " is damaged: the entries of lines " +
            std::to_string(page.zeroedFrom) + " to " + std::to_string(page.lines - 1) + " are zeroed";
      return LineHolds::Loss;
    }
    const auto& [offset, length] = page.underZeroed[line - page.zeroedFrom];
    record = Bytes(pageBytes_).subspan(offset, length);
    return LineHolds::Record;
  }
  const std::uint16_t offset = U16(pageBytes_, kDpgLines + line * 4),
                      length = U16(pageBytes_, kDpgLines + line * 4 + 2);
  if (offset == 0 || length == 0) return LineHolds::Nothing;
  if (!reader_.LineOf(pageBytes_, page.page, static_cast<std::uint16_t>(line), record, why)) return LineHolds::Loss;
  return LineHolds::Record;
}

bool PageReader::RecordWalk::ReadRecord(Bytes record) {
  if (!PlausibleHeader(record)) {
    Lose(image_.at, "the record's header is damaged");
    return true;
  }
  // Back versions, fragments and BLOBs belong to the records that name them.
  if (U16(record, kRhdFlags) & (kChain | kFragment | kBlob)) return true;
  std::string why;
  switch (ChooseVersion(record, why)) {
    case Reading::Lost: Lose(image_.at, std::move(why)); return true;
    case Reading::Invisible: ++counts_.invisible; return true;
    case Reading::Present: break;
  }
  image_.format = version_.format;
  image_.transaction = version_.transaction;
  ++counts_.records;
  return onRecord_(image_);
}

bool PageReader::RecordWalk::PlausibleHeader(Bytes record) const {
  // A record whose header is garbage may take any flags; its first word tells: the writer's transaction,
  // which no record can have past the file's newest, or for a BLOB the page it begins on.
  const std::uint32_t first = U32(record, kRhdTransaction);
  return (U16(record, kRhdFlags) & kBlob) ? first < reader_.pageCount_ && U8(record, kBlhLevel) <= 2
                                          : !newest_ || first <= *newest_;
}

// The record's newest version, expanded into the image, then the one a committed transaction wrote.
PageReader::RecordWalk::Reading PageReader::RecordWalk::ChooseVersion(Bytes record, std::string& why) {
  image_.otherPages.clear();
  if (!reader_.ReadVersion(record, relation_, version_, why, image_.otherPages)) return Reading::Lost;
  const bool present = !(version_.flags & kDeleted);
  if (present && !Decompress(version_.packed, image_.data, kMaxRecord)) {
    why = "the record cannot be expanded";
    return Reading::Lost;
  }
  return CommittedVersion(present, why);
}

PageReader::RecordWalk::Reading PageReader::RecordWalk::CommittedVersion(bool present, std::string& why) {
  for (int hop = 0; hop < kMaxChain; ++hop) {
    const Fate fate = reader_.inventory_->Of(version_.transaction);
    if (fate == Fate::Unknown) {
      // Its newest version may be one that was rolled back: a row the source never held.
      why = "the transaction that wrote the record (" + std::to_string(version_.transaction) +
            ") cannot be told committed or not: the file's transaction inventory is damaged";
      return Reading::Lost;
    }
    if (fate == Fate::Committed) return present ? Reading::Present : Reading::Invisible;
    // Its writer did not commit: the version before it is the one to read.
    if (version_.backPage == 0) return Reading::Invisible;
    if (!StepBack(present, why)) return Reading::Lost;
  }
  why = "the record's versions do not end";
  return Reading::Lost;
}

bool PageReader::RecordWalk::ReadBackVersion(std::string& why) {
  Bytes older;
  image_.otherPages.push_back(version_.backPage);
  if (!reader_.RecordAt(version_.backPage, version_.backLine, relation_, backBytes_, older, why) ||
      !reader_.ReadVersion(older, relation_, back_, why, image_.otherPages)) {
    why = "the committed version of the record cannot be read: " + why;
    return false;
  }
  return true;
}

// Reads the version before the current one into the image (whole, or as the differences the newer one was
// stored as) and makes it the current one.
bool PageReader::RecordWalk::StepBack(bool& present, std::string& why) {
  const bool newerIsDelta = version_.flags & kDelta;
  if (!ReadBackVersion(why)) return false;
  if (back_.flags & kDeleted) {
    present = false;
  } else if (!Decompress(back_.packed, expanded_, kMaxRecord)) {
    why = "the committed version of the record cannot be expanded";
    return false;
  } else if (newerIsDelta) {
    if (!present || !ApplyDifferences(expanded_, image_.data)) {
      why = "the committed version of the record does not fit the newer one";
      return false;
    }
    present = true;
  } else {
    image_.data.swap(expanded_);
    present = true;
  }
  std::swap(version_, back_);
  return true;
}

ReadCounts PageReader::ReadRecordsOf(std::uint16_t relation, std::optional<std::uint32_t> onlySequence,
                                     const std::function<bool(RecordImage&)>& onRecord,
                                     const std::function<void(const RecordLoss&)>& onLoss,
                                     const ExpandedLength& expandedLength) const {
  const auto rel = dataPages_.find(relation);
  if (rel == dataPages_.end()) return {};
  RecordWalk walk(*this, relation, rel->second, onRecord, onLoss, expandedLength);
  if (auto d = displaced_.find(relation); d != displaced_.end())
    for (const auto& [sequence, page] : d->second)
      if (!onlySequence || sequence == *onlySequence) walk.LoseDisplacedPage(sequence, page);
  const auto [from, to] = onlySequence ? rel->second.equal_range(*onlySequence)
                                       : std::pair(rel->second.begin(), rel->second.end());
  for (auto at = from; at != to; ++at)
    if (!walk.ReadDataPage(at->first, at->second)) break;
  return walk.Counts();
}

std::map<std::string, std::int64_t> PageReader::GeneratorValues() const {
  std::map<std::string, std::int64_t> values;
  const std::uint32_t perPage = (pageSize_ - kGpgValues) / 8;
  std::vector<std::uint8_t> bytes;
  ReadRecords(
      kGeneratorsRelation,
      [&](RecordImage& image) {
        const Bytes r(image.data);
        // The name and the id present, the name plain text.
        if (r.size() != kGeneratorRecord || (r[0] & 0x03) != 0) return true;
        const std::string name =
            db::NameFromEngine(std::string(reinterpret_cast<const char*>(r.data()) + kGenName, kGenNameLength));
        const auto id = static_cast<std::int16_t>(U16(r, kGenId));
        if (name.empty() || id < 0 ||
            !std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
          return true;
        const auto page = generatorPages_.find(static_cast<std::uint32_t>(id) / perPage);
        if (page == generatorPages_.end() || !ReadPage(page->second, bytes) || bytes[0] != kGeneratorPage)
          return true;
        std::int64_t value = 0;
        std::memcpy(&value, bytes.data() + kGpgValues + std::size_t{static_cast<std::uint32_t>(id) % perPage} * 8, 8);
        values[name] = value;
        return true;
      },
      [](const RecordLoss&) {});
  return values;
}

std::map<std::pair<std::uint16_t, std::uint16_t>, std::string> PageReader::FormatDescriptors(
    std::uint64_t* unreadable) const {
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::string> formats;
  std::uint64_t failed = 0;
  // RDB$FORMATS: null flags (4 bytes), RDB$RELATION_ID i16 @4, RDB$FORMAT i16 @6, RDB$DESCRIPTOR BLOB id @8.
  ReadRecords(
      kFormatsRelation,
      [&](RecordImage& image) {
        const Bytes r(image.data);
        if (r.size() < 16 || (r[0] & 0x07) != 0) {
          ++failed;
          return true;
        }
        try {
          formats[{U16(r, 4), U16(r, 6)}] = ReadBlob(kFormatsRelation, r.subspan(8, 8));
        } catch (const std::exception&) {
          ++failed;
        }
        return true;
      },
      [&](const RecordLoss&) { ++failed; });
  if (unreadable) *unreadable = failed;
  return formats;
}

}  // namespace salvage::pages
