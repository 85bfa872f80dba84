#pragma once
// Reading a Firebird 3 database file (on-disk structure 12) page by page, without the database engine, for
// the rows the engine can no longer deliver: a damaged pointer page, system table or header page, a lost
// transaction inventory. The file is opened read-only and read one page at a time; every byte read is
// bounds-checked, since the input is damaged by definition.
//
// Opening walks the file once: the page size (from the header page, or when that is damaged from the page
// number every page of this structure carries), each relation's data pages by their sequence, and the
// transaction inventory. Records are then read by relation: the primary version of each, its fragments
// joined, the version a committed transaction wrote chosen by following the back versions, and BLOBs from
// their records and BLOB pages (levels 0, 1 and 2). Pointer pages, RDB$PAGES and RDB$RELATIONS are not
// needed; where a pointer page is whole, it vouches for a data page whose own header is damaged, and for the
// right one of two pages that claim the same place.

#include "pages/page_file.h"
#include "pages/transaction_inventory.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace salvage::pages {

// Thrown when a file cannot be read this way at all; what() is the line for the log.
class NotReadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether the file is recognisably a database of on-disk structure 12 whose pages can be read.
bool ReadableFromPages(const std::string& path);

struct RecordLocation {
  std::uint32_t page = 0;
  std::uint16_t line = 0;
  std::uint64_t number = 0;  // sequence * records per data page + line, as the record key holds it
};

// One record's version chosen for reading, expanded.
struct RecordImage {
  RecordLocation at;
  std::vector<std::uint8_t> data;
  std::uint8_t format = 0;
  std::uint32_t transaction = 0;
  // Other pages the record was read from: its fragments' and back versions'.
  std::vector<std::uint32_t> otherPages;
};

struct RecordLoss {
  RecordLocation at;
  std::string reason;
};

// The expanded length of a record of a format number, when the layout of that format is known.
using ExpandedLength = std::function<std::optional<std::size_t>(std::uint8_t format)>;

struct ReadCounts {
  std::uint64_t records = 0;     // records handed over
  std::uint64_t invisible = 0;   // deleted by a committed transaction, or never committed at all
  std::uint64_t losses = 0;
};

class PageReader {
 public:
  // Throws NotReadable for a file that cannot be opened, is of another on-disk structure, or is not
  // recognisably a database of this structure.
  explicit PageReader(const std::string& path);
  ~PageReader();
  PageReader(const PageReader&) = delete;
  PageReader& operator=(const PageReader&) = delete;

  std::uint32_t PageSize() const { return pageSize_; }
  std::uint32_t PageCount() const { return pageCount_; }
  // Lines for the log about how the file had to be read (a damaged header page, an untrusted inventory).
  const std::vector<std::string>& Notes() const { return notes_; }
  // The relations that have data pages, ascending.
  std::vector<std::uint16_t> Relations() const;
  std::size_t DataPageCount(std::uint16_t relation) const;

  // Visits every record of the relation that a committed transaction left in place (or, when the fate of
  // its writer is unknown, its newest version), in record-number order. A record that cannot be read is
  // handed to onLoss with the reason. onRecord returns false to stop.
  // A data page whose line index was zeroed over its last lines (the page still counts them) has the records
  // of those lines read from the page itself where their places are proven (RecordsUnderZeroedLines), which
  // takes the expanded length of each record's format; otherwise each of those lines is a loss.
  ReadCounts ReadRecords(std::uint16_t relation, const std::function<bool(RecordImage&)>& onRecord,
                         const std::function<void(const RecordLoss&)>& onLoss,
                         const ExpandedLength& expandedLength = {}) const;
  // The same for the records of the relation's data page at one sequence (none when no page of the
  // relation is read there).
  ReadCounts ReadPageRecords(std::uint16_t relation, std::uint32_t sequence,
                             const std::function<bool(RecordImage&)>& onRecord,
                             const std::function<void(const RecordLoss&)>& onLoss,
                         const ExpandedLength& expandedLength = {}) const;
  // Whether every data page the relation's pointer pages list is read: the chain of its pointer pages whole
  // from the first to the last, each data page they list read at its place, none displaced by another. When
  // it is, the records read are all the relation holds (a page zeroed whole, or cut off, leaves its slot on a
  // pointer page). False with the reason otherwise.
  bool ReadsEveryListedPage(std::uint16_t relation, std::string& why) const;

  // The contents of a BLOB by the 8-byte id a record holds. Throws std::runtime_error with the reason when its
  // record or pages are missing or do not fit together. The pages it was read from are added to pagesRead.
  std::string ReadBlob(std::uint16_t relation, Bytes blobId, std::vector<std::uint32_t>* pagesRead = nullptr) const;

  // The generators' current values by name, from RDB$GENERATORS and the generator pages, as the engine would
  // return them; a generator whose record or page cannot be read is left out.
  std::map<std::string, std::int64_t> GeneratorValues() const;

  // RDB$FORMATS read from the file: per (relation, format number) the descriptor BLOB. Unreadable entries are
  // left out and counted.
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::string> FormatDescriptors(std::uint64_t* unreadable) const;

 private:
  struct Version;
  class RecordWalk;  // one reading of a relation's records (ReadRecordsOf)
  bool ReadPage(std::uint32_t page, std::vector<std::uint8_t>& bytes) const;
  // The record bytes of a line of a data page (of the relation, or a fragment page of it); empty with a
  // reason when the slot cannot hold a record.
  bool RecordAt(std::uint32_t page, std::uint16_t line, std::uint16_t relation, std::vector<std::uint8_t>& pageBytes,
                Bytes& record, std::string& why) const;
  // The number of lines of a data page (for a page placed on a pointer page's word, from its line index).
  std::uint32_t LineCount(Bytes page, std::uint32_t pageNumber) const;
  std::uint32_t LinesInIndex(Bytes page) const;
  bool LineOf(Bytes page, std::uint32_t pageNumber, std::uint16_t line, Bytes& record, std::string& why) const;
  // Where the records of a data page's zeroed last lines [zeroedFrom, count) lie, by line, as (offset,
  // length); empty when their places cannot be proven.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> RecordsUnderZeroedLines(Bytes page, std::uint32_t count,
                                                                               std::uint32_t zeroedFrom,
                                                                               const ExpandedLength& expandedLength) const;
  bool ReadVersion(Bytes record, std::uint16_t relation, Version& version, std::string& why,
                   std::vector<std::uint32_t>& pages) const;
  // One pass over the file: the data pages of each relation, and the inventory pages' chain.
  struct PointerPage {
    std::uint16_t relation = 0;
    std::uint32_t sequence = 0;
    std::vector<std::uint32_t> pages;  // by slot
    std::uint32_t number = 0;          // its own page number
    std::uint32_t next = 0;            // the next pointer page of the relation; 0 on the last
  };
  ReadCounts ReadRecordsOf(std::uint16_t relation, std::optional<std::uint32_t> onlySequence,
                           const std::function<bool(RecordImage&)>& onRecord,
                           const std::function<void(const RecordLoss&)>& onLoss,
                           const ExpandedLength& expandedLength) const;
  void WalkFile(std::map<std::uint32_t, std::uint32_t>& inventoryNext, std::vector<PointerPage>& pointerPages);
  // Data pages whose header the walk could not trust, placed where a whole pointer page of their relation
  // says they are.
  void PlaceVouchedPages(const std::vector<PointerPage>& pointerPages);
  void ReadInventory(const std::map<std::uint32_t, std::uint32_t>& inventoryNext,
                     std::optional<std::uint32_t> oldestInteresting, std::optional<std::uint32_t> next);
  std::string ReadBlobPages(const std::vector<std::uint32_t>& pages, std::uint64_t limit,
                            std::vector<std::uint32_t>* pagesRead) const;

  PageFile file_;
  std::uint32_t pageSize_ = 0;
  std::uint32_t pageCount_ = 0;
  std::vector<std::string> notes_;
  std::map<std::uint16_t, std::map<std::uint32_t, std::uint32_t>> dataPages_;  // relation -> sequence -> page
  // Pages that claim a place another page of the relation already holds (one of them is damaged): their
  // records are reported lost, not read under another page's record numbers.
  std::map<std::uint16_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> displaced_;
  // Data pages read on a pointer page's word although their header names another place: page -> relation.
  std::map<std::uint32_t, std::uint16_t> vouched_;
  std::unique_ptr<TransactionInventory> inventory_;
  std::map<std::uint32_t, std::uint32_t> generatorPages_;  // sequence -> page
  // Data pages whose line index ends in zeroed entries: page -> the first zeroed line.
  std::map<std::uint32_t, std::uint32_t> zeroedLines_;
  std::vector<PointerPage> pointerPages_;                  // every pointer page the file shows, in file order
};

}  // namespace salvage::pages
