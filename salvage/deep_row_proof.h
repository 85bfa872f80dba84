#pragma once
// Whether a row the database engine read past damage, record by record, holds what the source holds. The
// engine decodes whatever bytes a damaged record has left: a null bitmap turned to ones reads as a row of
// NULLs, a flipped byte as another key, and nothing tells. Before such a row is copied it must pass the checks
// of the page tier's proof (salvage/page_proof.h):
//   - the record read from the file's pages under the same record number passes the decoding checks
//     (pages/record_format.h: exact lengths, padding and bytes under a NULL zero, text valid in its
//     character set, dates in range, finite floating-point numbers, booleans 0 or 1, BLOB ids of the table's own
//     relation, NOT NULL columns holding a value), and holds the same values as the engine read;
//   - where the file's pages cannot say (the file cannot be read that way, its own layout of the table is not
//     known, or the page is not one the reader knows), the engine's values themselves pass the checks that
//     can be made on values, and not every value of the row is NULL;
//   - no row of the destination already has its primary key (a record of the source past the damage with
//     the key of one copied before it is damaged, one way or the other).
// A row that fails is not copied; the reason names the record.

#include "db/database.h"
#include "db/value.h"
#include "salvage/copied_keys.h"
#include "pages/page_reader.h"
#include "salvage/page_tier.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace salvage {

class DeepRowProof {
 public:
  // pages: the source file read from its pages (when it cannot be, only the values are checked).
  // columns: the table's columns as the source's system tables describe them (empty when they cannot say).
  // keys: whether the destination already holds a row of a primary key; nullptr for a table without one.
  DeepRowProof(pages::PageSource& pages, std::vector<pages::ColumnType> columns, std::unique_ptr<CopiedKeys> keys,
               std::vector<std::string> keyColumns);

  struct Refusal {
    std::string where;  // "page 12, line 3" when the reader knows the record's page, else its record key
    std::string why;    // the same for every record refused for the same reason
  };

  // The row the query holds, its last column the record key. nullopt: it may be copied.
  std::optional<Refusal> Check(db::Query& row);

 private:
  struct Page {
    std::optional<std::uint64_t> sequence;
    std::uint32_t number = 0;  // the data page's page number, when known
    bool known = false;        // the reader reads a data page of the relation at this sequence
    std::map<std::uint64_t, pages::RecordImage> records;  // by record number
    std::map<std::uint64_t, std::string> losses;
  };
  void LoadPage(std::uint16_t relation, std::uint64_t sequence);
  // Compares the engine's values with the record on the file's pages; "" when they agree.
  std::string AgainstPages(std::uint16_t relation, const pages::RecordImage& image,
                           const std::vector<std::pair<std::string, const db::Value*>>& values);
  // The checks that the values alone allow; "" when they pass.
  std::string ValueChecks(const std::vector<std::pair<std::string, const db::Value*>>& values) const;

  pages::PageSource& pages_;
  std::vector<pages::ColumnType> columns_;
  std::unique_ptr<CopiedKeys> keys_;
  std::vector<std::string> keyColumns_;
  std::optional<std::uint16_t> relation_;
  std::unique_ptr<pages::TableLayouts> layouts_;  // the file's own layouts of the relation; nullptr when not known
  Page page_;
};

}  // namespace salvage
