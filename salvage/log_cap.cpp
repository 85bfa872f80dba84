#include "salvage/log_cap.h"

#include "report/error_log.h"
#include "report/run_summary.h"

#include <ibase.h>

namespace salvage {

namespace {

// Error codes whose first line quotes the value that failed (conversion error from string "abc", ...).
bool QuotesTheValue(long code) {
  // conversion error from string "...", string right truncation, arithmetic exception (numeric overflow, ...)
  return code == isc_convert_error || code == isc_string_truncation || code == isc_arith_except;
}

}  // namespace

std::string ReasonOf(const std::string& message, long code) {
  std::string reason = std::to_string(code);
  for (const std::string& line : report::ErrorLog::SplitLines(message)) {
    if (line.rfind("Problematic key value", 0) == 0) continue;
    reason += '\n';
    if (QuotesTheValue(code)) {
      reason += line.substr(0, line.find('"'));
      break;
    }
    reason += line;
  }
  return reason;
}

bool LogCap::Take(const std::string& reason, const std::string& closingOne, const std::string& closingMany) {
  for (Reason& r : reasons_) {
    if (r.reason == reason) return ++r.count <= inFull_;
  }
  reasons_.push_back({reason, closingOne, closingMany, 1});
  return 1 <= inFull_;
}

std::vector<LogCap::Closing> LogCap::ClosingLines() const {
  std::vector<Closing> lines;
  for (const Reason& r : reasons_) {
    if (r.count <= inFull_) continue;
    const std::int64_t more = r.count - inFull_;
    lines.push_back({"... and " + report::GroupedNumber(more) + " more " + (more == 1 ? r.closingOne : r.closingMany), more});
  }
  return lines;
}

std::string LogCap::MostFrequent(std::int64_t& count) const {
  const Reason* best = nullptr;
  for (const Reason& r : reasons_)
    if (!best || r.count > best->count) best = &r;
  count = best ? best->count : 0;
  if (!best) return {};
  // Shown without the code that leads the reason, its lines joined.
  std::string text;
  const auto lines = report::ErrorLog::SplitLines(best->reason);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    if (!text.empty()) text += " ";
    text += lines[i];
  }
  return text;
}

}  // namespace salvage
