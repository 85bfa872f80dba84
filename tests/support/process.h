#pragma once
// Looking at a child process of a test from outside, through /proc.

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// True once the process runs `program` (not the test's own image, which a fresh fork still is and which may
// have the client library loaded already) and that program has loaded the client library: from then on it
// works with databases.
bool ClientLibraryLoaded(pid_t pid, const std::string& program);

// The child processes of the calling thread (the supervisor forks its workers from the thread that runs it).
std::vector<pid_t> ChildProcesses();

}  // namespace testsupport
