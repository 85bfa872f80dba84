#include "salvage/copied_keys.h"

#include "db/sql_name.h"
#include "db/transaction.h"

namespace salvage {

CopiedKeys::CopiedKeys(db::Database& destination, db::Transaction& transaction, const std::string& table,
                       const std::vector<std::string>& keyColumns)
    : query_(destination, transaction, "qryCopiedKey"), columns_(keyColumns.size()) {
  if (keyColumns.empty()) return;
  std::vector<std::string> names = keyColumns;
  names.push_back(table);
  const int dialect = db::NamingDialect(destination.SqlDialect(), names);
  std::string sql = "Select 1 from " + db::SqlName(table, dialect) + " where ";
  for (std::size_t i = 0; i < keyColumns.size(); ++i)
    sql += (i ? " and " : "") + db::SqlName(keyColumns[i], dialect) + " = :K" + std::to_string(i);
  query_.SetSQLDialect(dialect);
  query_.SetSQL(sql);
}

bool CopiedKeys::Contains(const std::vector<db::Value>& key) {
  if (columns_ == 0 || key.size() != columns_) return false;
  for (std::size_t i = 0; i < columns_; ++i) {
    // A NULL key value matches no row.
    if (key[i].IsNull()) return false;
    query_.SetParam("K" + std::to_string(i), key[i]);
  }
  query_.Close();
  query_.Open();
  const bool found = !query_.Eof();
  query_.Close();
  return found;
}

}  // namespace salvage
