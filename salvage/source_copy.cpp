#include "salvage/source_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace salvage {

std::string TemporaryFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and says whether that succeeded (a write error can first show here).
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Copies every byte of from into to; false with errno set on failure.
bool CopyBytes(int from, int to) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t done = 0; done < n;) {
      ssize_t written = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        if (written == 0) errno = ENOSPC;
        return false;
      }
      done += written;
    }
  }
}

constexpr const char* kFolderPrefix = "data-salvage-source-";
// In each copy's folder: the file its run holds locked while the copy exists. The lock goes with the run's
// process, however that ends, so a folder whose lock can be taken belongs to no live run.
constexpr const char* kLockName = "owner.lock";

// Removes what a dead run left in its folder (its copy, the lock, what the database engine put beside
// them; nothing below a folder), then the folder. Holds the lock meanwhile: a second run that cleans up at
// the same moment finds it taken and leaves the folder alone.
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

void RemoveDeadFolder(int parent, const char* name) {
  const int dir = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  struct stat st {};
  const int lock = ::openat(dir, kLockName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // Only this user's own folders, and only those a lock shows to be a copy's (an older folder without one
  // is left alone: nothing tells that its run is dead).
  if (::fstat(dir, &st) != 0 || st.st_uid != ::geteuid() || lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    if (lock >= 0) ::close(lock);
    ::close(dir);
    return;
  }
  for (const auto& entry : Names(dir))
    if (entry != kLockName) ::unlinkat(dir, entry.c_str(), 0);
  ::unlinkat(dir, kLockName, 0);
  ::close(lock);
  ::close(dir);
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

std::string BaseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The lock's names are taken.
  return name.empty() || name.rfind(kLockName, 0) == 0 ? "source.fdb" : name;
}

}  // namespace

void SourceCopy::RemoveLeftovers() {
  const int parent = ::open(TemporaryFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return;
  for (const auto& entry : Names(parent))
    if (entry.rfind(kFolderPrefix, 0) == 0) RemoveDeadFolder(parent, entry.c_str());
  ::close(parent);
}

std::unique_ptr<SourceCopy> SourceCopy::MakeIfReadOnly(const std::string& source) {
  RemoveLeftovers();
  {
    FileDescriptor writable(::open(source.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (writable.get() >= 0) return nullptr;
  }
  const int refusal = errno;
  if (refusal != EACCES && refusal != EROFS && refusal != EPERM) return nullptr;
  const std::string reason = std::strerror(refusal);

  FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st {};
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;  // the check says why

  const std::string temporary = TemporaryFolder();
  const std::string cannotWrite = "The source database " + source + " cannot be opened for writing (" + reason + ")";
  // Room for the copy, and a little for the database engine's own files there.
  struct statvfs space {};
  const unsigned long long needed = static_cast<unsigned long long>(st.st_size) + (16ULL << 20);
  if (::statvfs(temporary.c_str(), &space) == 0) {
    const unsigned long long free = static_cast<unsigned long long>(space.f_bavail) * space.f_frsize;
    if (free < needed)
      throw std::runtime_error(cannotWrite + ", and the temporary folder " + temporary +
                               " has no room for a copy of it (" + std::to_string(needed) + " bytes needed, " +
                               std::to_string(free) + " free). Set TMPDIR to a folder with room");
  }

  std::unique_ptr<SourceCopy> copy(new SourceCopy);
  std::string folder = temporary + "/" + kFolderPrefix + "XXXXXX";
  auto cannotCopy = [&] {
    return std::runtime_error(cannotWrite + ", and no copy of it can be made in " + temporary + " (" +
                              std::strerror(errno) + ")");
  };
  if (::mkdtemp(folder.data()) == nullptr) throw cannotCopy();
  copy->folder_ = folder;
  // The lock is taken before its file gets the name a cleaning run looks for, so that no run ever finds
  // this folder's lock free while this run lives.
  const std::string lockPath = folder + "/" + kLockName, unnamed = lockPath + ".new";
  copy->lock_ = ::open(unnamed.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (copy->lock_ < 0 || ::flock(copy->lock_, LOCK_EX | LOCK_NB) != 0 ||
      ::rename(unnamed.c_str(), lockPath.c_str()) != 0) {
    const int error = errno;
    ::unlink(unnamed.c_str());
    errno = error;
    throw cannotCopy();
  }
  copy->path_ = folder + "/" + BaseName(source);
  FileDescriptor out(::open(copy->path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0 || !CopyBytes(in.get(), out.get()) || ::fsync(out.get()) != 0 || !out.Close())
    throw cannotCopy();
  copy->note_ = cannotWrite + "; it is read through a copy in " + folder + ", and the file itself is not touched";
  return copy;
}

SourceCopy::~SourceCopy() {
  if (folder_.empty()) return;
  // The copy and whatever the database engine left beside it.
  if (!path_.empty()) ::unlink(path_.c_str());
  if (lock_ >= 0) {
    ::unlink((folder_ + "/" + kLockName).c_str());
    ::close(lock_);
  }
  ::rmdir(folder_.c_str());
}

}  // namespace salvage
