#pragma once
// The run shown on a terminal or in a script: logged messages on standard output as they are logged,
// progress on standard error (each progress line, or a live status line when standard error is a terminal),
// and the stop request taken from a flag that the signal handlers set.

#include "process/run_progress.h"
#include "process/tables_in_progress.h"
#include "report/error_log.h"
#include "report/rejects_file.h"
#include "report/reporter.h"
#include "report/run_summary.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace cli {

// "1,200 copied, 30 refused" (the refused part only when some were): rows that reached the destination and
// rows it refused, apart.
std::string StatusCounts(std::int64_t copied, std::int64_t failed);

class ConsoleReporter : public report::Reporter {
 public:
  // The length of the work list, for "table i of N", comes from the run (TablesListed).
  ConsoleReporter(const std::atomic<bool>& stopRequested, bool quiet, bool statusLine);

  void UpdateProgress(const std::string& message) override;
  void LogError(const std::string& message) override;
  void LogErrors(const std::string& message, std::int64_t count) override;
  void Lost(const report::Loss& loss) override;
  void TablesListed(std::int64_t count) override;
  void RowsExpected(const std::string& table, std::int64_t rows) override { progress_.RowsExpected(table, rows); }
  void TableFinished(const report::TableFigures& figures) override;
  void RowsRemoved(const report::TableFigures& removed) override;
  void AnimationStart() override {}
  void AnimationStop() override {}
  void TableStarted(const std::string& table) override;
  void TableHandled(const std::string& table) override;
  void RowsCopied(const report::RowCounts& rows) override;
  // On the status line while it lasts; without one, a progress line at its first notice.
  void NoAnswer(std::int64_t seconds, std::int64_t patience) override;
  bool TakeInPendingInput() override;

  // Removes the status line, so that the final lines start on a clean line.
  void Finish();
  const report::ErrorLog& errorLog() const { return errorLog_; }
  const report::RunSummary& summary() const { return summary_; }
  // Every loss goes to this file too (nullptr: none). A write that fails stops the writing; its message is
  // kept for the end of the run.
  void SetRejectsFile(report::RejectsFile* file) { rejects_ = file; }
  const std::string& rejectsFailure() const { return rejectsFailure_; }

 private:
  using Clock = std::chrono::steady_clock;
  void DrawStatus(bool force);
  void EraseStatus();

  const std::atomic<bool>& stopRequested_;
  bool quiet_;
  bool statusLine_;
  std::size_t tableCount_ = 0;  // 0 until the run lists its tables
  report::ErrorLog errorLog_;
  report::RunSummary summary_;
  report::RejectsFile* rejects_ = nullptr;
  std::string rejectsFailure_;
  salvage::TablesInProgress tablesInProgress_;
  salvage::RunProgress progress_;  // the share of the run done, at the start of the status line
  std::size_t tablesHandled_ = 0;
  report::RowCounts rows_;
  std::string phase_;  // the last progress line, shown when no table is in progress
  std::string noAnswer_;  // the worker's silence, while it lasts
  Clock::time_point start_ = Clock::now();
  Clock::time_point lastDraw_{};
  bool statusShown_ = false;
};

}  // namespace cli
