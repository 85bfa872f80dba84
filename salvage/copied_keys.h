#pragma once
// Whether a row with given primary-key values is already in a destination table: copied earlier in this run
// (by the engine, or from the file's pages), or there before the run. Asked of the destination inside the
// copy's own transaction, so rows not yet committed count. Used before a row read from the file's pages is
// inserted: a record whose key was already copied is not copied a second time.

#include "db/query.h"
#include "db/value.h"

#include <string>
#include <vector>

namespace salvage {

class CopiedKeys {
 public:
  // keyColumns: the destination's primary-key columns, in key order. With none, Contains is always false.
  CopiedKeys(db::Database& destination, db::Transaction& transaction, const std::string& table,
             const std::vector<std::string>& keyColumns);

  // key: one value per key column. Throws db::Error when the destination cannot answer.
  bool Contains(const std::vector<db::Value>& key);

 private:
  db::Query query_;
  std::size_t columns_ = 0;
};

}  // namespace salvage
