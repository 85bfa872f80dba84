#pragma once
// Which transactions committed, read from a database file's transaction inventory pages (2 bits per
// transaction: 0 active, 1 in limbo, 2 dead, 3 committed), with the header page's oldest interesting
// transaction as a cross-check: every transaction below it has committed.
//
// The rules, in order: a transaction below the header's oldest interesting one is committed; otherwise the
// inventory decides when it can be trusted (its pages were found in one chain and it agrees with the header);
// otherwise the writer's fate is unknown and the record is not read (its newest version could be one that was
// rolled back). An inventory agrees with the header when every transaction below the oldest interesting one
// is committed in it and no transaction past the next one has a state.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace salvage::pages {

enum class Fate { Committed, NotCommitted, Unknown };

class TransactionInventory {
 public:
  // `pages`: the inventory pages' bytes in chain order (the first covers transactions from 0 on).
  // `oldestInteresting` and `next`: the header page's values, when the header page can be trusted.
  TransactionInventory(std::uint32_t pageSize, const std::vector<std::vector<std::uint8_t>>& pages,
                       std::optional<std::uint32_t> oldestInteresting, std::optional<std::uint32_t> next);

  Fate Of(std::uint32_t transaction) const;
  // The inventory is used for transactions at or above the oldest interesting one.
  bool InventoryTrusted() const { return trusted_; }
  // The highest transaction number the file can hold: the header's next transaction, or (the header
  // damaged) the last one the inventory pages have room for; nullopt when neither is known.
  std::optional<std::uint32_t> Newest() const;
  // A line for the log when the rules above had to fall back; empty when the inventory and header agree.
  const std::string& Note() const { return note_; }

 private:
  int StateOf(std::uint32_t transaction) const;  // -1 when the inventory does not cover it
  std::uint32_t perPage_;
  std::vector<std::uint8_t> bits_;  // the inventory pages' bit areas, concatenated
  std::uint64_t covered_ = 0;
  std::optional<std::uint32_t> oldestInteresting_;
  std::optional<std::uint32_t> next_;
  bool trusted_ = false;
  std::string note_;
};

}  // namespace salvage::pages
