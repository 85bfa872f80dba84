#include "salvage/copied_keys.h"

#include "db/sql_name.h"
#include "db/transaction.h"

namespace salvage {

namespace {

// One text per key: each value's text form with its length before it, so that no two keys of different
// values run together. Trailing blanks do not count, as in the engine's comparison of texts.
std::string KeyOf(const std::vector<db::Value>& key) {
  std::string text;
  for (const db::Value& value : key) {
    std::string part = value.ToText();
    if (value.kind() == db::Value::Kind::Text)
      while (!part.empty() && part.back() == ' ') part.pop_back();
    text += std::to_string(part.size()) + ':' + part;
  }
  return text;
}

}  // namespace

CopiedKeys::CopiedKeys(db::Database& destination, db::Transaction& transaction, const std::string& table,
                       const std::vector<std::string>& keyColumns, bool indexed)
    : destination_(destination),
      transaction_(transaction),
      query_(destination, transaction, "qryCopiedKey"),
      columns_(keyColumns.size()),
      indexed_(indexed) {
  if (keyColumns.empty()) return;
  std::vector<std::string> names = keyColumns;
  names.push_back(table);
  const int dialect = db::NamingDialect(destination.SqlDialect(), names);
  std::string sql = "Select 1 from " + db::SqlName(table, dialect) + " where ";
  std::string columns;
  for (std::size_t i = 0; i < keyColumns.size(); ++i) {
    sql += (i ? " and " : "") + db::SqlName(keyColumns[i], dialect) + " = :K" + std::to_string(i);
    columns += (i ? ", " : "") + db::SqlName(keyColumns[i], dialect);
  }
  query_.SetSQLDialect(dialect);
  query_.SetSQL(sql);
  dialect_ = dialect;
  readKeysSql_ = "Select " + columns + " from " + db::SqlName(table, dialect);
}

bool CopiedKeys::Contains(const std::vector<db::Value>& key) {
  if (columns_ == 0 || key.size() != columns_) return false;
  // A NULL key value matches no row.
  for (const db::Value& value : key)
    if (value.IsNull()) return false;
  if (indexed_) return AskDestination(key);
  if (!keysRead_) ReadKeysHeld();
  // A key not met before is not in the table: its row goes in now.
  if (seen_.insert(KeyOf(key)).second) return false;
  return AskDestination(key);
}

void CopiedKeys::ReadKeysHeld() {
  db::Query keys(destination_, transaction_, "qryCopiedKeys");
  keys.SetSQLDialect(dialect_);
  keys.SetSQL(readKeysSql_);
  keys.Open();
  std::vector<db::Value> key(columns_);
  while (!keys.Eof()) {
    for (std::size_t i = 0; i < columns_; ++i) key[i] = keys.Field(i);
    seen_.insert(KeyOf(key));
    keys.Next();
  }
  keys.Close();
  keysRead_ = true;
}

bool CopiedKeys::AskDestination(const std::vector<db::Value>& key) {
  for (std::size_t i = 0; i < columns_; ++i) query_.SetParam("K" + std::to_string(i), key[i]);
  query_.Close();
  query_.Open();
  const bool found = !query_.Eof();
  query_.Close();
  return found;
}

}  // namespace salvage
