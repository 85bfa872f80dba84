#pragma once
// The script of the stand-in worker program (fake_worker.cpp, built as fake-salvage-worker), which the
// supervisor runs when a test names it as the worker program.

#include <cstddef>
#include <cstdlib>
#include <string>

namespace testsupport {

// The stand-in's script while the object lives: the workers that the supervisor starts meanwhile inherit it.
class WorkerScript {
 public:
  explicit WorkerScript(const std::string& script) { ::setenv("FAKE_WORKER_SCRIPT", script.c_str(), 1); }
  ~WorkerScript() { ::unsetenv("FAKE_WORKER_SCRIPT"); }
  WorkerScript(const WorkerScript&) = delete;
  WorkerScript& operator=(const WorkerScript&) = delete;
};

// The log entry that the script item "<table>=long:N" has the stand-in send: N bytes of letters that change at
// every byte, a line break, a backslash and a TAB every so often, so that a piece lost, doubled or moved shows.
inline std::string LongLogEntry(std::size_t size) {
  std::string text(size, ' ');
  for (std::size_t i = 0; i < size; ++i) {
    text[i] = static_cast<char>('a' + i % 26);
    if (i % 997 == 500) text[i] = '\n';
    if (i % 1499 == 700) text[i] = '\\';
    if (i % 2003 == 900) text[i] = '\t';
  }
  return text;
}

}  // namespace testsupport
