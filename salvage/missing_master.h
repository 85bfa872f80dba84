#pragma once
// A table whose rows a foreign key refuses by the hundred because the rows they reference are not in the
// destination (and cannot come: the master table is copied and nothing of it waits) would pay the database
// engine's full price for every one: the insert, its undo, and the error's message. Once a foreign key of the
// table has refused kRefusalsBeforeChecking rows, each following row is first looked up in the master table
// by that key: a row whose master row is not there is refused at once with the engine's own message for it,
// and only the others are inserted. Only keys whose columns are whole numbers on both sides are checked this
// way, where the look-up's equality is exactly the key's; the engine decides every other case.

#include "db/error.h"
#include "db/transaction.h"
#include "salvage/set_aside.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace salvage {

class MissingMasterCheck {
 public:
  static constexpr int kRefusalsBeforeChecking = 100;

  // The foreign keys of table, as the destination has them; look-ups run on the destination's connection
  // and the run's transaction (so they see the rows copied so far).
  MissingMasterCheck(const ReferenceGraph& graph, const std::string& table, db::Database& destination,
                     db::Transaction& transaction);
  ~MissingMasterCheck();
  MissingMasterCheck(const MissingMasterCheck&) = delete;
  MissingMasterCheck& operator=(const MissingMasterCheck&) = delete;

  // Whether rows are looked up before their insert (a key has refused enough rows).
  bool Checking() const { return !checked_.empty(); }

  // A final refusal of one of the table's rows, with the engine's message and code.
  void Refused(const std::string& message, long code);

  // For a row about to be inserted, whose values valueOf gives by destination column name (nullptr: the
  // column gets no value): the refusal the engine would give it, when a checked key names a master row that
  // is not in the destination; nullopt when the row is to be inserted.
  std::optional<db::Error> Refusal(const std::function<const db::Value*(const std::string& column)>& valueOf);

 private:
  struct Checked;
  db::Database& destination_;
  db::Transaction& transaction_;
  std::vector<ForeignKey> keys_;  // the table's keys that may be checked
  std::vector<int> refusals_;     // per key
  std::vector<std::unique_ptr<Checked>> checked_;
};

}  // namespace salvage
