// The window program as a process: a termination signal closes it like the close box, also once the client
// library (which installs signal handlers of its own) is loaded.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

bool ClientLibraryLoaded(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  return text.find("libfbclient") != std::string::npos;
}

// Waits for the process to end, at most the given time; kills it after that. Returns its wait status, or -1.
int WaitFor(pid_t pid, std::chrono::seconds patience) {
  const auto deadline = Clock::now() + patience;
  int status = 0;
  while (Clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

TEST(WindowProgram, TerminationSignalClosesTheWindowOnceTheClientLibraryIsLoaded) {
  for (int number : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(number));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
      ::execl(DATA_SALVAGE_PROGRAM, "data-salvage", static_cast<char*>(nullptr));
      _exit(127);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!ClientLibraryLoaded(pid) && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(ClientLibraryLoaded(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the window is up and its loop running
    ::kill(pid, number);
    const int status = WaitFor(pid, std::chrono::seconds(10));
    ASSERT_NE(status, -1) << "the program did not end";
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
