#pragma once
// The lines a table's failed read logs while the rest of its rows are still being recovered (reading past
// the damage record by record, then from the file's pages): held back until the table's end. When every row
// of the table was recovered they become notes, which are not counted as errors, and the table's entry in the
// rejects file is dropped; otherwise they go as the errors they are. Any other line logged meanwhile sends
// them on first, as errors, so the log keeps its order.

#include "report/reporter.h"

#include <optional>
#include <string>
#include <vector>

namespace salvage {

class HeldReadFailure {
 public:
  // From now until Release or Settle, lines of the table's read failure are held (none yet).
  void Begin() { active_ = true; }
  bool Active() const { return active_; }
  // Holds a line, with the table's loss for the rejects file; logs it at once as an error when not active.
  void Log(report::Reporter& reporter, const std::string& line, std::optional<report::Loss> loss = std::nullopt);
  // Sends what is held as errors, with its losses, in order, and stops holding.
  void Release(report::Reporter& reporter);
  // The table's end. recovered: every row of the table was read in the end, and firstLine says so: it goes
  // first, the held lines after it, all as notes, and the losses are dropped. Otherwise as Release.
  void Settle(report::Reporter& reporter, bool recovered, const std::string& firstLine);

 private:
  bool active_ = false;
  std::vector<std::string> lines_;
  std::vector<report::Loss> losses_;
};

}  // namespace salvage
