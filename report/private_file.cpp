#include "report/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace report {

PrivateFile CreatePrivateFile(const std::string& path) {
  PrivateFile created;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) throw std::runtime_error("Cannot create file " + path);
  // The mode given to open() holds only for a new file: one replaced keeps its own until changed here.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    ::fchmod(fd, 0600);
    created.identity = std::make_pair(st.st_dev, st.st_ino);
  }
  created.file.reset(::fdopen(fd, "wb"));
  if (!created.file) {
    ::close(fd);
    throw std::runtime_error("Cannot create file " + path);
  }
  return created;
}

}  // namespace report
