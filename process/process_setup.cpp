#include "process/process_setup.h"

#include <langinfo.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

namespace salvage {

void SetLocaleFromEnvironment() {
  // Only the character handling: numbers and dates in messages stay as the program writes them.
  if (std::setlocale(LC_CTYPE, "") == nullptr) std::setlocale(LC_CTYPE, "C");
  const char* codeset = ::nl_langinfo(CODESET);
  const bool ascii = codeset == nullptr || std::strcmp(codeset, "ANSI_X3.4-1968") == 0 ||
                     std::strcmp(codeset, "ASCII") == 0;
  if (ascii && std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) std::setlocale(LC_CTYPE, "C.utf8");
}

namespace {

// A folder at path of this user's alone: made with mode 0700 when missing.
bool OwnFolder(const std::string& path) {
  ::mkdir(path.c_str(), 0700);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return (st.st_mode & 077) == 0 || ::chmod(path.c_str(), 0700) == 0;
}

}  // namespace

void UseOwnLockFolder() {
  if (const char* set = std::getenv("FIREBIRD_LOCK"); set != nullptr && set[0] != '\0') return;
  const std::string folder = "/tmp/data-salvage-firebird-" + std::to_string(::geteuid());
  if (!OwnFolder(folder)) return;  // taken by someone else: the engine's default, as before
  ::setenv("FIREBIRD_LOCK", folder.c_str(), 1);
}

void ForbidCoreDumps() {
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  // A core file handed to a program (a pipe in core_pattern) ignores the size limit; this does not.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void IgnoreStopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  // Held back in this thread and so in every thread the engine starts later; ignored, so one that is pending
  // (sent before this process was ready) is dropped.
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGINT, &ignore, nullptr);
  ::sigaction(SIGTERM, &ignore, nullptr);
}

void LimitMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  rlim_t bound = rlim_t{4} << 30;
  if (pages > 0 && pageSize > 0)
    bound = std::max(bound, static_cast<rlim_t>(pages) * static_cast<rlim_t>(pageSize) / 2);
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0) return;
  limit.rlim_cur = std::min(bound, limit.rlim_cur);
  ::setrlimit(RLIMIT_AS, &limit);
}

}  // namespace salvage
