#include "salvage/source_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace salvage {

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

std::string BaseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The lock's names are taken.
  return name.empty() || name.rfind(RunFolder::kLockName, 0) == 0 ? "source.fdb" : name;
}

}  // namespace

void SourceCopy::RemoveLeftovers() { RunFolder::RemoveLeftovers(kFolderPrefix); }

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
  auto cannotCopy = [&] {
    return std::runtime_error(cannotWrite + ", and no copy of it can be made in " + temporary + " (" +
                              std::strerror(errno) + ")");
  };
  copy->folder_ = RunFolder::Make(kFolderPrefix);
  if (!copy->folder_) throw cannotCopy();
  const std::string& folder = copy->folder_->path();
  copy->path_ = folder + "/" + BaseName(source);
  FileDescriptor out(::open(copy->path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0 || !CopyBytes(in.get(), out.get()) || ::fsync(out.get()) != 0 || !out.Close())
    throw cannotCopy();
  copy->note_ = cannotWrite + "; it is read through a copy in " + folder + ", and the file itself is not touched";
  return copy;
}

}  // namespace salvage
