#pragma once
// Whether the rows a relation's pages hold can be read with a layout, proven before any of them is written.
// A layout that is not the relation's reads wrong values without a sign on many records, so the proof
// rests on the whole relation:
//   - every row the database engine delivered (before the damage, or of a table it read only in part) is
//     read again from the pages under the same record number, and must be equal value by value;
//   - the records must pass the decoding checks (pages/record_format.h): when more than one in twenty of
//     those read whole fail them, the layout is wrong rather than the records, and nothing is read. This is
//     decided for each format number the records carry: records of a format whose layout is not the known
//     one (an older format when the file's own formats are gone) are lost, each logged, while those of a
//     format that passes are read; when no format passes, nothing is read.
// A relation that is not proven is read not at all: a lost table is logged, an invented one is not seen.

#include "db/value.h"
#include "pages/page_reader.h"
#include "salvage/page_tier.h"

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace salvage::pages {

// A row as the database engine delivered it: its record number and its values by column name.
struct EngineRow {
  std::uint64_t number = 0;
  std::vector<std::pair<std::string, db::Value>> values;
};

struct RelationProof {
  bool proven = false;
  std::string why;              // the reason it is not proven: a line for the log
  std::uint64_t held = 0;       // the relation's records a committed transaction left (read or not)
  std::uint64_t fitting = 0;    // records that pass the checks
  std::uint64_t failing = 0;    // records read whole that fail them
  std::uint64_t compared = 0;   // engine rows found again on the pages and compared
  // Format numbers whose records do not fit: none of their records is read.
  std::set<std::uint8_t> refusedFormats;
  std::string refusedWhy;       // why, for each of their records
};

// More failing records than one in this many of those read whole refuse the relation.
constexpr std::uint64_t kFailingShare = 20;

// Reads the relation's records once (BLOB contents only for the engine rows) and decides.
RelationProof ProveRelation(const PageReader& reader, std::uint16_t relation, const std::vector<ColumnType>& columns,
                            const TableLayouts& layouts, const std::vector<EngineRow>& engineRows);

}  // namespace salvage::pages
