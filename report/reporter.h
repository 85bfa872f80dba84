#pragma once
// The narrow interface through which the salvage run talks to whoever shows it: the window, the headless
// command, the worker's pipe, or a test's recorder. Every call is a small message that can cross a process
// boundary; nothing here shares objects with the run.

#include <cstdint>
#include <string>

namespace report {

class Reporter {
 public:
  virtual ~Reporter() = default;
  // The one-line progress message. The run calls TakeInPendingInput right after it.
  virtual void UpdateProgress(const std::string& message) = 0;
  // One entry of the error log, exactly as composed by the run (it may span several lines).
  virtual void LogError(const std::string& message) = 0;
  // The copy animation: started when a table's rows begin, stopped at the table's end.
  virtual void AnimationStart() = 0;
  virtual void AnimationStop() = 0;
  // A table's own work begins (its masters are then looked up and copied first).
  virtual void TableStarted(const std::string& table) { (void)table; }
  // A table was added to the handled list (copied, failed part-way, stopped, or missing from the source).
  virtual void TableHandled(const std::string& table) = 0;
  // Rows read from the source so far in the current table and in the whole run. Sent often (it is also the
  // run's heartbeat); a front end may ignore it.
  virtual void RowsCopied(std::int64_t inTable, std::int64_t inRun) { (void)inTable; (void)inRun; }
  // The point at which pending user input is taken in; returns true when a stop has been requested.
  // Only here may the run learn of a STOP.
  virtual bool TakeInPendingInput() = 0;
};

}  // namespace report
