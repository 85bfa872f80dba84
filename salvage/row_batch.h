#pragma once
// Rows that go into the destination together. Each statement the destination runs costs far more than the
// row it inserts, so the copy holds the rows whose values all convert and sends them in groups, one statement
// per group (db::Table::PostStaged). A group goes in whole or not at all: when the destination refuses one of
// its rows, the group goes again row by row, each row with the values it was held with and what names it,
// through the same path as a row copied alone. What is copied, refused, set aside and logged is therefore
// what copying each row alone gives, in the same order. The groups grow while they go in and shrink when they
// are refused, down to single rows, so that a table whose rows are often refused does not pay for each row
// twice.

#include "db/query.h"
#include "db/table.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace salvage {

// What names a row held for a group; its converted values are held by the table (db::Table::Stage).
struct HeldRow {
  std::string key;        // the row's key text for the log and the rejects file
  std::string recordKey;  // its record key in the source, when it carries one
};

class RowBatch {
 public:
  // Held rows' texts and BLOBs beyond this many bytes are sent at once, whatever the group's size.
  static constexpr std::size_t kMostHeldBytes = 1u << 20;

  // The rows go into target (open on the table copied).
  explicit RowBatch(db::Table& target) : target_(target) {}

  // A new table's rows: the first row goes alone. off: every row goes alone.
  void Start(bool off);
  // The rows that may go in groups have ended (nothing may be held): rows go alone until the next Start.
  void Stop();
  // Whether the current row should be held (its values set on the target) rather than posted alone.
  bool Wanted() const { return limit_ > 1; }
  // Holds the target's pending row with what names it: false, holding nothing, when the row cannot go in a
  // group (see db::Table::Stage); it is then posted alone.
  bool Hold(HeldRow row);
  bool Full() const { return Held() >= limit_ || target_.StagedBytes() >= kMostHeldBytes; }
  std::size_t Held() const { return target_.StagedRows(); }
  // Sends the rows held, in order, and returns how many went in with a group. Each row of a group that is
  // refused is made the target's pending row again, with its values as held, and handed to alone() in its
  // turn. Nothing is held afterwards.
  std::size_t Send(const std::function<void(const HeldRow&)>& alone);
  // A row posted alone went in: the next rows go in groups again.
  void WentInAlone();

 private:
  db::Table& target_;
  std::vector<HeldRow> held_;
  std::size_t most_ = 0;   // the most rows one statement of the table takes
  std::size_t limit_ = 1;  // rows held before they are sent; 1: each row goes alone
};

}  // namespace salvage
