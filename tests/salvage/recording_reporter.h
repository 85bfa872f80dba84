#pragma once
// A reporter that records what the run tells it, and answers the stop question as a test sets it.

#include "report/reporter.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class RecordingReporter : public report::Reporter {
 public:
  void UpdateProgress(const std::string& message) override { progress.push_back(message); }
  void LogError(const std::string& message) override {
    log.push_back(message);
    if (onLog) onLog(message);
  }
  void LogErrors(const std::string& message, std::int64_t count) override {
    log.push_back(message);
    countedErrors += count - 1;
    if (onLog) onLog(message);
  }
  void Lost(const report::Loss& loss) override { losses.push_back(loss); }
  void TableFinished(const report::TableFigures& f) override { figures.push_back(f); }
  void RowsRemoved(const report::TableFigures& f) override { removed.push_back(f); }
  void RowsExpected(const std::string& table, std::int64_t count) override { expected.emplace_back(table, count); }
  void AnimationStart() override { ++animationStarts; }
  void AnimationStop() override { ++animationStops; }
  void TableStarted(const std::string& table) override { started.push_back(table); }
  void TableHandled(const std::string& table) override { handled.push_back(table); }
  void RowsCopied(const report::RowCounts& counts) override { rows.push_back(counts); }
  void NoAnswer(std::int64_t seconds, std::int64_t patience) override {
    noAnswers.push_back({seconds, patience});
    if (seconds > 0 && firstNoAnswerAtLog < 0) firstNoAnswerAtLog = static_cast<int>(log.size());
  }
  bool TakeInPendingInput() override {
    ++inputPoints;
    return stopFromInputPoint > 0 && inputPoints >= stopFromInputPoint;
  }

  std::vector<std::string> progress, log, started, handled;
  std::vector<report::Loss> losses;
  std::vector<report::TableFigures> figures;
  std::vector<report::TableFigures> removed;  // RowsRemoved, in order
  std::vector<report::RowCounts> rows;
  std::vector<std::pair<std::string, std::int64_t>> expected;  // RowsExpected, in order
  std::vector<std::pair<std::int64_t, std::int64_t>> noAnswers;  // (seconds, patience), in order
  int firstNoAnswerAtLog = -1;  // the log's length at the first notice
  // The error count is log.size() + countedErrors (a closing line of repeated refusals stands for many).
  std::int64_t countedErrors = 0;
  int animationStarts = 0, animationStops = 0, inputPoints = 0;
  // From this input point on (1 = the first), a stop is requested; 0 never.
  int stopFromInputPoint = 0;
  std::function<void(const std::string&)> onLog;
};

}  // namespace testsupport
