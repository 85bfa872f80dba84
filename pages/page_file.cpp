/*
 * Opens a file through OpenRegularFile, takes its size once with fstat, and serves positioned
 * reads checked against that size. The descriptor closes in the destructor, or, when fstat fails,
 * in the constructor before it throws, since the destructor does not run then.
 */
#include "pages/page_file.h"

#include "pages/regular_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace salvage::pages {

PageFile::PageFile(const std::string& path) {
  bool notRegular = false;
  fd_ = OpenRegularFile(path, &notRegular);
  // notRegular is tested before the descriptor, so a path that is not a regular file gets its own
  // message.
  if (notRegular) throw std::runtime_error("Cannot read " + path + ": not a file");
  if (fd_ < 0) throw std::runtime_error("Cannot open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("Cannot read " + path + ": " + std::strerror(errno));
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
}

PageFile::~PageFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool PageFile::ReadAt(std::uint64_t offset, std::size_t length, std::vector<std::uint8_t>& out) const {
  out.clear();
  // Comparing length with size_ - offset, after offset has been checked, avoids overflowing offset
  // + length.
  if (offset > size_ || length > size_ - offset) return false;
  out.resize(length);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd_, out.data() + done, length - done, static_cast<off_t>(offset + done));
    // An interrupted read retries. A read returning 0 (the file ended early) or an error clears
    // out and fails.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out.clear();
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace salvage::pages
