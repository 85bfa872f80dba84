// The window program as a process: a termination signal closes it like the close box, also once the client
// library (which installs signal handlers of its own) is loaded.

#include "tests/support/process.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <utility>

namespace {

// Waits for the process to end, at most the given time; kills it after that. Returns its wait status, or -1.
int WaitFor(pid_t pid, std::chrono::seconds patience) {
  int status = 0;
  if (testsupport::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, patience)) return status;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

// Ends the child whatever way the test leaves: a window program left running would keep the test's output
// open and hold up the whole test run.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) WaitFor(pid_, std::chrono::seconds(0));
  }
  pid_t pid() const { return pid_; }
  // Waits for the end (see WaitFor); afterwards there is nothing left to clean up.
  int Wait(std::chrono::seconds patience) { return WaitFor(std::exchange(pid_, 0), patience); }

 private:
  pid_t pid_;
};

TEST(WindowProgram, TerminationSignalClosesTheWindowOnceTheClientLibraryIsLoaded) {
  for (int number : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(number));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
      // Not the test's own output: a program that outlived the test would hold it open.
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, STDOUT_FILENO);
      ::dup2(quiet, STDERR_FILENO);
      ::execl(DATA_SALVAGE_PROGRAM, "data-salvage", static_cast<char*>(nullptr));
      _exit(127);
    }
    Child child(pid);
    testsupport::WaitUntil([&] { return testsupport::ClientLibraryLoaded(pid, DATA_SALVAGE_PROGRAM); });
    // The library is loaded as the window is made, after the application: from here on a termination signal
    // is taken as a close request, handled once the event loop runs, after the window is shown.
    ASSERT_TRUE(testsupport::ClientLibraryLoaded(pid, DATA_SALVAGE_PROGRAM));
    ::kill(pid, number);
    const int status = child.Wait(testsupport::kPatience);
    ASSERT_NE(status, -1) << "the program did not end";
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
