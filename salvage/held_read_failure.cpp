/*
 * Holds a table's read-failure lines while active. Log queues them, or logs at once when inactive;
 * Release sends the held lines as errors with their losses; Settle sends them as notes when the
 * table was recovered.
 */
#include "salvage/held_read_failure.h"

namespace salvage {

void HeldReadFailure::Log(report::Reporter& reporter, const std::string& line, std::optional<report::Loss> loss) {
  if (!active_) {
    reporter.LogError(line);
    if (loss) reporter.Lost(*loss);
    return;
  }
  lines_.push_back(line);
  if (loss) losses_.push_back(std::move(*loss));
}

void HeldReadFailure::Release(report::Reporter& reporter) {
  active_ = false;
  for (const std::string& line : lines_) reporter.LogError(line);
  for (const report::Loss& loss : losses_) reporter.Lost(loss);
  lines_.clear();
  losses_.clear();
}

void HeldReadFailure::Settle(report::Reporter& reporter, bool recovered, const std::string& firstLine) {
  if (!active_) return;
  if (!recovered) return Release(reporter);
  active_ = false;
  // firstLine goes before the held lines, and the held losses are dropped, not reported.
  reporter.LogErrors(firstLine, 0);
  for (const std::string& line : lines_) reporter.LogErrors(line, 0);
  lines_.clear();
  losses_.clear();
}

}  // namespace salvage
