#include "pages/transaction_inventory.h"

#include <algorithm>

namespace salvage::pages {

namespace {
constexpr std::size_t kTipBits = 20;  // the inventory page's bit area starts after its header and next pointer
}

TransactionInventory::TransactionInventory(std::uint32_t pageSize, const std::vector<std::vector<std::uint8_t>>& pages,
                                           std::optional<std::uint32_t> oldestInteresting,
                                           std::optional<std::uint32_t> next)
    : perPage_((pageSize - kTipBits) * 4), oldestInteresting_(oldestInteresting), next_(next) {
  for (const auto& page : pages) {
    if (page.size() != pageSize) break;
    bits_.insert(bits_.end(), page.begin() + kTipBits, page.end());
    covered_ += perPage_;
  }
  trusted_ = covered_ > 0;
  if (trusted_ && oldestInteresting_) {
    // Every transaction below the oldest interesting one committed: an inventory that says otherwise is not
    // the one the engine kept.
    std::uint64_t contradictions = 0;
    for (std::uint32_t t = 1; t < *oldestInteresting_ && t < covered_; ++t)
      if (StateOf(t) != 3) ++contradictions;
    if (contradictions > 0) trusted_ = false;
  }
  if (trusted_ && next_) {
    // Nor one that gives a state to transactions that have not started yet: their bits are zero.
    for (std::uint64_t t = std::uint64_t{*next_} + 1; t < covered_ && trusted_; ++t)
      if (StateOf(static_cast<std::uint32_t>(t)) != 0) trusted_ = false;
  }
  if (!trusted_) {
    if (oldestInteresting_)
      note_ = "The transaction inventory cannot be trusted: transactions below " +
              std::to_string(*oldestInteresting_) +
              " (the header's oldest interesting one) are taken as committed; records written by later "
              "transactions are not read";
    else
      note_ = "Neither the transaction inventory nor the header page can be trusted: no record can be proven "
              "committed, and none is read";
  } else if (!oldestInteresting_) {
    note_ = "The header page cannot be trusted: record versions are chosen by the transaction inventory alone";
  }
}

int TransactionInventory::StateOf(std::uint32_t transaction) const {
  if (transaction >= covered_) return -1;
  const std::uint64_t bit = std::uint64_t{transaction} * 2;
  return (bits_[bit / 8] >> (bit % 8)) & 3;
}

Fate TransactionInventory::Of(std::uint32_t transaction) const {
  // The engine's own system transaction, which writes metadata such as record formats, always commits.
  if (transaction == 0) return Fate::Committed;
  if (oldestInteresting_ && transaction < *oldestInteresting_) return Fate::Committed;
  if (next_ && transaction > *next_) return Fate::NotCommitted;
  if (trusted_) {
    const int state = StateOf(transaction);
    if (state == 3) return Fate::Committed;
    if (state >= 0) return Fate::NotCommitted;
  }
  return Fate::Unknown;
}

std::optional<std::uint32_t> TransactionInventory::Newest() const {
  if (next_) return next_;
  if (covered_ == 0) return std::nullopt;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(covered_ - 1, 0xFFFFFFFFu));
}

}  // namespace salvage::pages
