#include "salvage/row_batch.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace salvage {

void RowBatch::Start(bool off) {
  target_.DropStaged();
  source_.DropKeptRows();
  most_ = off ? 0 : target_.MostRowsPerBatch();
  limit_ = 1;
}

void RowBatch::Stop() {
  most_ = 0;
  limit_ = 1;
}

bool RowBatch::Hold() {
  if (!Wanted() || !target_.Stage()) return false;
  source_.KeepRow();
  return true;
}

void RowBatch::WentInAlone() {
  if (most_ >= 2 && limit_ == 1) limit_ = 2;
}

std::size_t RowBatch::Send(const std::function<void()>& alone) {
  const std::size_t held = Held();
  if (held == 0) return 0;
  // Whatever happens below, nothing stays held: a row is never sent twice, nor settled twice.
  struct LetGo {
    RowBatch& batch;
    ~LetGo() {
      batch.source_.ResumeRows();
      batch.source_.DropKeptRows();
      batch.target_.DropStaged();
    }
  } letGo{*this};
  if (source_.KeptRows() != held) throw std::logic_error("the rows held and the source rows kept differ");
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
        source_.RecallRow(row);
        alone();
      }
      source_.ResumeRows();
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
