#pragma once
// The window's side of a run: the messages of the salvage run shown on the Progress page.

#include "report/reporter.h"

namespace wizard {

class TfrmKVDataInput;

class WindowReporter : public report::Reporter {
 public:
  explicit WindowReporter(TfrmKVDataInput& window) : window_(window) {}
  void UpdateProgress(const std::string& message) override;
  void LogError(const std::string& message) override;
  void LogErrors(const std::string& message, std::int64_t count) override;
  void AnimationStart() override;
  void AnimationStop() override;
  void TableHandled(const std::string&) override;
  void TablesListed(std::int64_t count) override;
  void RowsExpected(const std::string& table, std::int64_t rows) override;
  void RowsCopied(const report::RowCounts& rows) override;
  void Lost(const report::Loss& loss) override;
  void TableFinished(const report::TableFigures& figures) override;
  void RowsRemoved(const report::TableFigures& removed) override;
  void TableStarted(const std::string& table) override;
  void NoAnswer(std::int64_t seconds, std::int64_t patience) override;
  // Processes the window's pending events (paint, timers, input), so the window repaints and aniCopy plays
  // while the run works; true once STOP has been pressed.
  bool TakeInPendingInput() override;

 private:
  TfrmKVDataInput& window_;
};

}  // namespace wizard
