#pragma once
// Whether a row with given primary-key values is already in a destination table: copied earlier in this run
// (by the engine, or from the file's pages), or there before the run. Asked of the destination inside the
// copy's own transaction, so rows not yet committed count. Used before a row read from the file's pages is
// inserted: a record whose key was already copied is not copied a second time.
// A table whose keys are off for the copy has no index on its key: asking the destination for each row would
// read the whole table each time. Its keys are then read once, at the first question, and every key asked
// of since is noted, as its row goes in next; only a key met a second time is asked of the destination, which
// has the last word. A row put in by another way after the first question is not seen: the key, added back
// after the copy, refuses the later row of the two. A key whose text differs from that of an equal value in the table (another collation, another
// number type) is not found, so its row goes in, and the key, when added back after the copy, refuses it.

#include "db/query.h"
#include "db/value.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace salvage {

class CopiedKeys {
 public:
  // keyColumns: the destination's primary-key columns, in key order. With none, Contains is always false.
  // indexed: whether the destination keeps an index on those columns now (false while the table's keys are
  // off for the copy).
  CopiedKeys(db::Database& destination, db::Transaction& transaction, const std::string& table,
             const std::vector<std::string>& keyColumns, bool indexed = true);

  // key: one value per key column. Throws db::Error when the destination cannot answer.
  bool Contains(const std::vector<db::Value>& key);

 private:
  bool AskDestination(const std::vector<db::Value>& key);
  void ReadKeysHeld();
  db::Database& destination_;
  db::Transaction& transaction_;
  db::Query query_;
  std::size_t columns_ = 0;
  bool indexed_ = true;
  int dialect_ = 1;
  std::string readKeysSql_;  // without an index: the statement that reads every key the table holds
  bool keysRead_ = false;
  std::unordered_set<std::string> seen_;  // without an index: the keys held or asked of so far, as KeyOf writes them
};

}  // namespace salvage
