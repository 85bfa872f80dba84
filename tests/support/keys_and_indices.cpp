/*
 * Builds the text that KeysAndIndices returns. It attaches on its own connection, runs each query
 * of kSystemRows in turn inside one transaction, and writes one line per row: the system table's
 * name, then the fields joined by " | ". The queries trim padding and fix the order, so the text
 * depends only on what the rows hold. Shown keeps NULL apart from text by quoting text, so a
 * missing value and the text NULL give different lines.
 */
#include "tests/support/keys_and_indices.h"

#include "db/database.h"
#include "db/query.h"
#include "db/transaction.h"
#include "tests/support/temp_database.h"

#include <vector>

namespace testsupport {

namespace {

// One system table: its name, which starts each of its lines, and the query that reads its rows.
struct SystemRows {
  const char* table;
  const char* select;  // names trimmed of their padding; ordered so that the text does not depend on storage
};

// An index created active has no RDB$INDEX_INACTIVE; switched back on, it has 0. Both mean active, and no
// statement can give it the first back: they are shown alike.

const std::vector<SystemRows> kSystemRows = {
    {"RDB$RELATION_CONSTRAINTS",
     "select trim(RDB$CONSTRAINT_NAME), trim(RDB$CONSTRAINT_TYPE), trim(RDB$RELATION_NAME), trim(RDB$INDEX_NAME), "
     "trim(RDB$DEFERRABLE), trim(RDB$INITIALLY_DEFERRED) from RDB$RELATION_CONSTRAINTS C "
     "where exists (select 1 from RDB$RELATIONS R where R.RDB$RELATION_NAME = C.RDB$RELATION_NAME "
     "and coalesce(R.RDB$SYSTEM_FLAG, 0) = 0) order by 1"},
    {"RDB$REF_CONSTRAINTS",
     "select trim(RDB$CONSTRAINT_NAME), trim(RDB$CONST_NAME_UQ), trim(RDB$MATCH_OPTION), trim(RDB$UPDATE_RULE), "
     "trim(RDB$DELETE_RULE) from RDB$REF_CONSTRAINTS order by 1"},
    {"RDB$INDICES",
     "select trim(RDB$INDEX_NAME), trim(RDB$RELATION_NAME), RDB$INDEX_ID, RDB$UNIQUE_FLAG, "
     "coalesce(RDB$INDEX_INACTIVE, 0), "
     "RDB$INDEX_TYPE, trim(RDB$FOREIGN_KEY), RDB$SEGMENT_COUNT, cast(RDB$EXPRESSION_SOURCE as varchar(8000)) "
     "from RDB$INDICES where coalesce(RDB$SYSTEM_FLAG, 0) = 0 order by 1"},
    {"RDB$INDEX_SEGMENTS",
     "select trim(S.RDB$INDEX_NAME), RDB$FIELD_POSITION, trim(S.RDB$FIELD_NAME) from RDB$INDEX_SEGMENTS S "
     "join RDB$INDICES I on I.RDB$INDEX_NAME = S.RDB$INDEX_NAME where coalesce(I.RDB$SYSTEM_FLAG, 0) = 0 "
     "order by 1, 2"},
};

// A missing value shows as NULL. Text is wrapped in quotes, so that a text 'NULL' or an empty text
// differs from a missing value. Every other kind uses its own text form.
std::string Shown(const db::Value& value) {
  if (value.IsNull()) return "NULL";
  if (value.kind() == db::Value::Kind::Text) return "'" + value.AsText() + "'";
  return value.ToText();
}

}  // namespace

std::string KeysAndIndices(const std::string& path) {
  db::Database database("KeysAndIndices");
  database.SetDatabaseName(path);
  database.SetCredentials(kUser, kPassword);
  // Database triggers are off so that a trigger of the database under test cannot change what is
  // read or make the attach fail.
  database.SetNoDatabaseTriggers(true);
  database.Connect();
  std::string text;
  {
    db::Transaction transaction(database, "KeysAndIndices");
    for (const SystemRows& rows : kSystemRows) {
      db::Query query(database, transaction, "KeysAndIndices");
      query.SetSQL(rows.select);
      for (query.Open(); !query.Eof(); query.Next()) {
        text += rows.table;
        // A row of 'PK_A' and 'PRIMARY KEY' gives "RDB$RELATION_CONSTRAINTS: 'PK_A' | 'PRIMARY
        // KEY' | …". The first field follows ": " and every later one follows " | ".
        for (std::size_t i = 0; i < query.FieldCount(); ++i) text += (i ? " | " : ": ") + Shown(query.Field(i));
        text += '\n';
      }
      query.Close();
    }
    // Commits only when a transaction is actually active, so that the transaction is ended before
    // the disconnect.
    if (transaction.InTransaction()) transaction.Commit();
  }
  database.Disconnect();
  return text;
}

}  // namespace testsupport
