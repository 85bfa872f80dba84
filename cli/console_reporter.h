#pragma once
// The run shown on a terminal or in a script: logged messages on standard output as they are logged,
// progress on standard error (each progress line, or a live status line when standard error is a terminal),
// and the stop request taken from a flag that the signal handlers set.

#include "report/error_log.h"
#include "report/reporter.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace cli {

class ConsoleReporter : public report::Reporter {
 public:
  // tableCount: the length of the work list, for "table i of N" (0 when unknown).
  ConsoleReporter(const std::atomic<bool>& stopRequested, bool quiet, bool statusLine, std::size_t tableCount);

  void UpdateProgress(const std::string& message) override;
  void LogError(const std::string& message) override;
  // A line of the log that is not an error: shown and saved as the errors are, not counted.
  void LogNote(const std::string& message);
  void AnimationStart() override {}
  void AnimationStop() override {}
  void TableStarted(const std::string& table) override;
  void TableHandled(const std::string& table) override;
  void RowsCopied(std::int64_t inTable, std::int64_t inRun) override;
  bool TakeInPendingInput() override;

  // Removes the status line, so that the final lines start on a clean line.
  void Finish();
  const report::ErrorLog& errorLog() const { return errorLog_; }

 private:
  using Clock = std::chrono::steady_clock;
  void DrawStatus(bool force);
  void EraseStatus();

  const std::atomic<bool>& stopRequested_;
  bool quiet_;
  bool statusLine_;
  std::size_t tableCount_;
  report::ErrorLog errorLog_;
  std::vector<std::string> tablesInProgress_;  // the table whose copy runs is the last one
  std::size_t tablesHandled_ = 0;
  std::int64_t rowsInTable_ = 0;
  std::int64_t rowsInRun_ = 0;
  std::string phase_;  // the last progress line, shown when no table is in progress
  Clock::time_point start_ = Clock::now();
  Clock::time_point lastDraw_{};
  bool statusShown_ = false;
};

}  // namespace cli
