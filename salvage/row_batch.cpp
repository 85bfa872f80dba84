#include "salvage/row_batch.h"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <utility>

namespace salvage {

void RowBatch::Start(bool off) {
  target_.DropStaged();
  held_.clear();
  most_ = off ? 0 : target_.MostRowsPerBatch();
  limit_ = 1;
}

void RowBatch::Stop() {
  most_ = 0;
  limit_ = 1;
}

bool RowBatch::Hold(HeldRow row) {
  if (!Wanted() || !target_.Stage()) return false;
  held_.push_back(std::move(row));
  return true;
}

void RowBatch::WentInAlone() {
  if (most_ >= 2 && limit_ == 1) limit_ = 2;
}

std::size_t RowBatch::Send(const std::function<void(const HeldRow&)>& alone) {
  const std::size_t held = Held();
  if (held == 0) return 0;
  // Whatever happens below, nothing stays held: a row is never sent twice, nor settled twice.
  struct LetGo {
    RowBatch& batch;
    ~LetGo() {
      batch.held_.clear();
      batch.target_.DropStaged();
    }
  } letGo{*this};
  if (held_.size() != held) throw std::logic_error("the rows held and the rows staged differ");
  std::size_t wentIn = 0;
  bool refused = false;
  // Groups of 2^k rows, largest first: a table needs few distinct statements.
  for (std::size_t first = 0; first < held;) {
    const std::size_t count = std::bit_floor(std::min(held - first, std::max<std::size_t>(most_, 1)));
    bool sent = false;
    if (count >= 2) {
      try {
        target_.PostStaged(first, count);
        sent = true;
      } catch (const std::exception&) {
        refused = true;  // the group's rows go again one by one, and say why
      }
    }
    if (sent) {
      wentIn += count;
    } else {
      for (std::size_t row = first; row < first + count; ++row) {
        target_.Unstage(row);
        alone(held_[row]);
      }
    }
    first += count;
  }
  most_ = std::min(most_, target_.MostRowsPerBatch());  // 0 once the table's statement cannot be prepared
  if (most_ < 2)
    limit_ = 1;
  else
    limit_ = refused ? std::max<std::size_t>(1, limit_ / 2) : std::min(most_, limit_ * 2);
  return wentIn;
}

}  // namespace salvage
