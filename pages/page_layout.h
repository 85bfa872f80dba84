#pragma once
// Where things are on the pages of a Firebird 3 database file (on-disk structure 12, little-endian), for the
// page reader.

#include <cstddef>
#include <cstdint>

namespace salvage::pages {

// Every page: type u8 @0, flags u8 @1, its own page number u32 @12.
constexpr std::uint8_t kHeaderPage = 1, kInventoryPage = 3, kPointerPage = 4, kDataPage = 5, kBlobPage = 8;
constexpr std::size_t kPageNumber = 12;

// Header page: page size u16 @16, structure version u16 @18 (with kOdsFlag), oldest interesting transaction
// u32 @28, oldest active @32, next transaction @36.
constexpr std::size_t kHdrPageSize = 16, kHdrOds = 18, kHdrOldestInteresting = 28, kHdrOldestActive = 32,
                      kHdrNext = 36;
constexpr std::uint16_t kOdsFlag = 0x8000, kOds12 = 12;

// Data page: sequence u32 @16, relation u16 @20, line count u16 @22, line index (offset u16, length u16) @24.
constexpr std::size_t kDpgSequence = 16, kDpgRelation = 20, kDpgCount = 22, kDpgLines = 24;
constexpr std::uint8_t kDpgOrphan = 1;  // holds fragments and back versions, outside the relation's sequence

// Pointer page: sequence u32 @16 (among the relation's pointer pages), next pointer page u32 @20 (0 on the
// last), slot count u16 @24, relation u16 @26, data page numbers u32 from @32 (0: an empty slot).
constexpr std::size_t kPpgSequence = 16, kPpgNext = 20, kPpgCount = 24, kPpgRelation = 26, kPpgPages = 32;

// Inventory page: next inventory page u32 @16, two bits per transaction from @20.
constexpr std::size_t kTipNext = 16;

// Record header: transaction u32 @0, back version page u32 @4 and line u16 @8, flags u16 @10, format u8 @12,
// body @13. A record split into fragments has a 22-byte header with the next fragment's page u32 @16, line u16
// @20.
constexpr std::size_t kRhdTransaction = 0, kRhdBackPage = 4, kRhdBackLine = 8, kRhdFlags = 10, kRhdFormat = 12;
// Records lie on the page at offsets that are multiples of kRecordAlignment, each taking its length rounded up
// to it.
constexpr std::size_t kRecordAlignment = 4;
constexpr std::size_t kRecordHeader = 13, kFragmentedHeader = 22, kRhdfPage = 16, kRhdfLine = 20;
constexpr std::uint16_t kDeleted = 1, kChain = 2, kFragment = 4, kIncomplete = 8, kBlob = 16, kDelta = 32,
                        kDamagedFlag = 128, kLongTransaction = 1024;

// BLOB record (on a data page, flag kBlob): flags u16 @10 (kStreamBlob: not in segments), level u8 @12, length
// u32 @20, contents (level 0) or page numbers (levels 1, 2) from @28. BLOB page: data length u16 @24, data @28.
constexpr std::size_t kBlobHeader = 28, kBlhLevel = 12, kBlhLength = 20, kBlpLength = 24, kBlpData = 28;
constexpr std::uint16_t kStreamBlob = 32;

// Generator page: sequence u32 @16, then the values (i64) of the generators whose id / values per page is the
// sequence, by id % values per page, from @24.
constexpr std::uint8_t kGeneratorPage = 9;
constexpr std::size_t kGpgSequence = 16, kGpgValues = 24;

// RDB$GENERATORS, whose layout the file does not hold (the engine's own): a 124-byte record, null flags @0,
// RDB$GENERATOR_NAME (31 bytes, blank-padded) @4, RDB$GENERATOR_ID i16 @36.
constexpr std::uint16_t kGeneratorsRelation = 20;
constexpr std::size_t kGeneratorRecord = 124, kGenName = 4, kGenNameLength = 31, kGenId = 36;

constexpr std::uint16_t kFormatsRelation = 8;  // RDB$FORMATS
constexpr std::size_t kMaxRecord = 65536;      // a record is shorter than this expanded
constexpr int kMaxChain = 1000;                // back versions or fragments followed before giving up

}  // namespace salvage::pages
