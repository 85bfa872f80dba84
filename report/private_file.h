#pragma once
// A file the program writes for the user that holds row data or row keys (the rejects file, the error list):
// created, or replaced, readable and writable by the user only (0600). A path that names no regular file (a
// device such as /dev/null, a pipe) is written as it is and its mode left alone.

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace report {

struct PrivateFile {
  std::unique_ptr<FILE, int (*)(FILE*)> file{nullptr, &std::fclose};
  // Device and inode of the file as created; nothing when the path names no regular file.
  std::optional<std::pair<dev_t, ino_t>> identity;
};

// Opens path for writing (binary), emptied. Throws std::runtime_error "Cannot create file <path>".
PrivateFile CreatePrivateFile(const std::string& path);

}  // namespace report
