#pragma once
// The script of the stand-in worker program (fake_worker.cpp, built as fake-salvage-worker), which the
// supervisor runs when a test names it as the worker program.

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

}  // namespace testsupport
