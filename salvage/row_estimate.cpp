/*
 * Estimates each wanted table's row count. It first asks the source for its page size and for each
 * relation's pointer pages, then counts the records on the data pages those pointer pages list.
 * EstimateRows gathers the system-table facts in one transaction and hands each table to
 * RowsOnDataPages. Any failure leaves that table's figure, or every figure, unknown instead of
 * escaping.
 */
#include "salvage/row_estimate.h"

#include "db/query.h"
#include "db/sql_name.h"
#include "db/transaction.h"

#include <fstream>
#include <map>
#include <set>

namespace salvage {

std::optional<std::int64_t> RowsOnDataPages(const std::string& databaseFile, std::uint32_t pageSize,
                                            std::uint16_t relation, const std::vector<PointerPageRef>& pointerPages,
                                            std::vector<RecordPage>* zeroed) {
  // The page size must be a power of two from 1024 to 65536. (n & (n-1)) is zero only for powers
  // of two: 4096 & 4095 is 0, while 3000 & 2999 is not.
  if (pageSize < 1024 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0 || pointerPages.empty())
    return std::nullopt;
  // ListRecordPages takes a file it cannot open as one whose every line may hold a record.
  if (!std::ifstream(databaseFile, std::ios::binary)) return std::nullopt;
  const RecordPages listed = ListRecordPages(databaseFile, pageSize, relation, pointerPages);
  // A damaged pointer page may leave data pages unlisted, so no figure is given rather than a low
  // one.
  if (listed.damagedPointerPages > 0) return std::nullopt;
  std::int64_t rows = 0, whole = 0, damaged = 0;
  for (const RecordPage& page : listed.pages) {
    // Zeroed pages are gathered in the same pass that counts the rows.
    if (zeroed && !page.damaged && page.zeroedLines > 0) zeroed->push_back(page);
    if (page.damaged) {
      ++damaged;
    } else {
      rows += page.rows;
      ++whole;
    }
  }
  // With no whole page there is no average to extend to the damaged ones.
  if (damaged > 0 && whole == 0) return std::nullopt;
  // Each damaged page counts as the average of the whole ones. With 3 whole pages holding 90 rows
  // and 2 damaged pages, 2*90/3 = 60 is added, giving 150. Multiplying before dividing keeps the
  // integer division from losing a fraction on each page.
  if (damaged > 0) rows += damaged * rows / whole;
  return rows;
}

RowEstimates EstimateRows(db::Database& source, const std::vector<std::string>& tables) {
  RowEstimates estimates;
  // Every table gets an entry up front, in input order and unknown, so each early return still
  // gives one estimate per table.
  for (const std::string& table : tables) estimates.push_back({table, std::nullopt, {}});
  if (!source.Connected()) return estimates;
  struct Relation {
    std::uint16_t id = 0;
    std::vector<PointerPageRef> pointerPages;
  };
  std::map<std::string, Relation> relations;
  std::uint32_t pageSize = 0;
  try {
    const std::set<std::string> wanted(tables.begin(), tables.end());
    db::Transaction transaction(source, "trnRowEstimate");
    db::Query query(source, transaction, "qryRowEstimate");
    // One transaction for both statements.
    transaction.StartTransaction();
    query.SetSQL("Select MON$PAGE_SIZE from MON$DATABASE");
    query.Open();
    // With no row in MON$DATABASE, every figure stays unknown.
    if (query.Eof()) return estimates;
    pageSize = static_cast<std::uint32_t>(query.Field(0).AsInteger());
    // The left join keeps a relation that has no rows of page type 4. Its single row then has a
    // null page number, so its list stays empty, which RowsOnDataPages turns into unknown.
    query.SetSQL(
        "Select r.RDB$RELATION_NAME, r.RDB$RELATION_ID, p.RDB$PAGE_NUMBER, p.RDB$PAGE_SEQUENCE from RDB$RELATIONS r "
        "left join RDB$PAGES p on p.RDB$RELATION_ID = r.RDB$RELATION_ID and p.RDB$PAGE_TYPE = 4");
    for (query.Open(); !query.Eof(); query.Next()) {
      const std::string name = db::NameFromEngine(query.Field(0).AsText());
      // Names are compared after NameFromEngine, so the tables must be listed in that form to be
      // found.
      if (!wanted.contains(name)) continue;
      Relation& relation = relations[name];
      relation.id = static_cast<std::uint16_t>(query.Field(1).AsInteger());
      if (!query.Field(2).IsNull())
        relation.pointerPages.push_back({static_cast<std::uint32_t>(query.Field(2).AsInteger()),
                                         static_cast<std::uint32_t>(query.Field(3).AsInteger())});
    }
    transaction.Commit();
  } catch (const std::exception&) {
    return estimates;
  }
  for (auto& [table, rows, zeroed] : estimates) {
    const auto relation = relations.find(table);
    if (relation == relations.end()) {
      rows = 0;  // not in the source: the run copies nothing of it
      continue;
    }
    try {
      rows = RowsOnDataPages(source.DatabaseName(), pageSize, relation->second.id, relation->second.pointerPages,
                             &zeroed);
    } catch (const std::exception&) {
      rows.reset();
    }
  }
  return estimates;
}

}  // namespace salvage
