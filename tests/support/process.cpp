/*
 * Reads a child process's state from /proc. Its exe link gives the image it runs, its maps file
 * gives the libraries it has loaded, and the calling thread's children file gives its child
 * processes.
 */
#include "tests/support/process.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace testsupport {

bool ClientLibraryLoaded(pid_t pid, const std::string& program) {
  std::error_code error;
  const auto image = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  // A failed readlink or canonical, such as for a process that has ended or a program that is
  // missing, gives false rather than an exception.
  if (error || image != std::filesystem::canonical(program, error)) return false;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  return text.find("libfbclient") != std::string::npos;
}

std::vector<pid_t> ChildProcesses() {
  std::ifstream in("/proc/thread-self/children");
  std::vector<pid_t> pids;
  // The file lists the pids separated by spaces, and reading stops at its end.
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

}  // namespace testsupport
