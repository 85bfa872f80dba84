#include "salvage/run_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace salvage {

std::string TemporaryFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

const char* const RunFolder::kLockName = "owner.lock";

namespace {

// The names in the folder open as dir, "." and ".." aside.
std::vector<std::string> Names(int dir) {
  std::vector<std::string> names;
  const int copy = ::dup(dir);
  DIR* entries = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (entries == nullptr) {
    if (copy >= 0) ::close(copy);
    return names;
  }
  while (const dirent* entry = ::readdir(entries)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(entries);
  return names;
}

// Removes the files in the folder open as dir, the lock file last (while it is held by the caller).
void RemoveFiles(int dir) {
  for (const auto& entry : Names(dir))
    if (entry != RunFolder::kLockName) ::unlinkat(dir, entry.c_str(), 0);
  ::unlinkat(dir, RunFolder::kLockName, 0);
}

// Removes what a dead run left in its folder (nothing below a folder), then the folder. Holds the lock
// meanwhile: a second run that cleans up at the same moment finds it taken and leaves the folder alone.
void RemoveDeadFolder(int parent, const char* name) {
  const int dir = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  struct stat st {};
  const int lock = ::openat(dir, RunFolder::kLockName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (::fstat(dir, &st) != 0 || st.st_uid != ::geteuid() || lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    if (lock >= 0) ::close(lock);
    ::close(dir);
    return;
  }
  RemoveFiles(dir);
  ::close(lock);
  ::close(dir);
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

}  // namespace

std::unique_ptr<RunFolder> RunFolder::Make(const std::string& prefix) {
  std::string folder = TemporaryFolder() + "/" + prefix + "XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) return nullptr;
  std::unique_ptr<RunFolder> made(new RunFolder);
  made->path_ = folder;
  // The lock is taken before its file gets the name a cleaning run looks for, so that no run ever finds
  // this folder's lock free while this run lives.
  const std::string lockPath = folder + "/" + kLockName, unnamed = lockPath + ".new";
  made->lock_ = ::open(unnamed.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (made->lock_ < 0 || ::flock(made->lock_, LOCK_EX | LOCK_NB) != 0 ||
      ::rename(unnamed.c_str(), lockPath.c_str()) != 0) {
    const int error = errno;
    made.reset();
    errno = error;
    return nullptr;
  }
  return made;
}

RunFolder::~RunFolder() {
  const int dir = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir >= 0) {
    RemoveFiles(dir);
    ::close(dir);
  }
  if (lock_ >= 0) ::close(lock_);
  ::rmdir(path_.c_str());
}

void RunFolder::RemoveLeftovers(const std::string& prefix) {
  const int parent = ::open(TemporaryFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return;
  for (const auto& entry : Names(parent))
    if (entry.rfind(prefix, 0) == 0) RemoveDeadFolder(parent, entry.c_str());
  ::close(parent);
}

}  // namespace salvage
