/*
 * Finds the destination's tables that no active unique index guards and that already hold a row,
 * and words the messages about them. FilledKeylessTables reads the keyless list through
 * FirstColumn, drops the names on the exclusion list, then probes each remaining table with a
 * one-row select. FirstColumn runs every query in a transaction of its own and commits it before
 * returning.
 */
#include "salvage/filled_keyless_tables.h"

#include "db/query.h"
#include "db/sql_name.h"
#include "salvage/engine.h"
#include "salvage/file_identity.h"
#include "salvage/name_list.h"

#include <exception>

namespace salvage {

namespace {

// User tables (not views) that no active unique index keeps from taking the same row twice.
const char* const kKeylessTablesSQL =
    "select R.RDB$RELATION_NAME from RDB$RELATIONS R "
    "where coalesce(R.RDB$SYSTEM_FLAG, 0) = 0 and R.RDB$VIEW_BLR is null "
    "and not exists (select 1 from RDB$INDICES I where I.RDB$RELATION_NAME = R.RDB$RELATION_NAME "
    "and I.RDB$UNIQUE_FLAG = 1 and coalesce(I.RDB$INDEX_INACTIVE, 0) = 0) "
    "order by R.RDB$RELATION_NAME";

// The rows of the query's first column, in one transaction of its own.
std::vector<std::string> FirstColumn(db::Database& database, const std::string& sql) {
  db::Transaction transaction(database, "ToDatabase.Keyless");
  db::Query query(database, transaction, "ToDatabase.Keyless");
  query.SetSQL(sql);
  std::vector<std::string> values;
  for (query.Open(); !query.Eof(); query.Next()) {
    values.push_back(db::NameFromEngine(query.Field(0).AsText()));
  }
  query.Close();
  // Committed only while the transaction is still open, so each call leaves no work open on the
  // destination.
  if (transaction.InTransaction()) transaction.Commit();
  return values;
}

}  // namespace

std::vector<std::string> FilledKeylessTables(db::Database& destination, const std::string& exclusionFile) {
  NameList excluded;
  // There is no exclusion list when the path is empty or names nothing found; then every keyless
  // table is probed.
  if (!exclusionFile.empty() && FileExists(exclusionFile))
    for (const auto& line : ReadExclusionList(exclusionFile)) excluded.Add(line);
  std::vector<std::string> filled;
  // A failure reading the list itself is not caught here, so it leaves the function, unlike a
  // failed probe below.
  for (const auto& table : FirstColumn(destination, kKeylessTablesSQL)) {
    if (excluded.Contains(table)) continue;
    try {
      // A table with any row gives one value, so a non-empty result marks it filled; an empty
      // table gives none.
      if (!FirstColumn(destination, "select first 1 'row' from " + db::SqlName(table, destination.SqlDialect())).empty())
        filled.push_back(table);
    } catch (const std::exception&) {
      // A name dialect 1 cannot write: the run refuses the table itself.
    }
  }
  return filled;
}

std::string FilledKeylessWarning(const std::vector<std::string>& tables) {
  if (tables.empty()) return {};
  std::string names;
  // The names are joined by ", ". For {A, B} the text reads "Tables A, B have ... already hold
  // rows"; for {A} it reads "Table A has ... already holds rows".
  for (const auto& table : tables) names += (names.empty() ? "" : ", ") + table;
  return std::string(tables.size() == 1 ? "Table " : "Tables ") + names +
         (tables.size() == 1 ? " has" : " have") +
         " no primary or unique key and already hold" + (tables.size() == 1 ? "s" : "") +
         " rows in the destination, perhaps copied by an earlier run that was interrupted: copied again, every "
         "such row would be there twice";
}

std::string FilledKeylessSkipped(const std::string& table) {
  return "Table " + table + " has no primary or unique key and already held rows when the salvage started " +
         "(an earlier run may have copied them): it is skipped, so that no row goes in twice; empty it and run " +
         "the salvage again to copy it";
}

std::string FilledKeylessCopiedAgain(const std::string& table) {
  return "Table " + table + " has no primary or unique key and already held rows when the salvage started: its " +
         "rows are copied again, as chosen, and rows an earlier run copied may be there twice";
}

}  // namespace salvage
