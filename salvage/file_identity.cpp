/*
 * Identifies a path's file by stat: FileExists accepts anything found that is not a folder,
 * IdentifyFile gives its device and inode, and CheckNotSameFile compares the two identities.
 */
#include "salvage/file_identity.h"

#include <sys/stat.h>

namespace salvage {

bool FileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::optional<FileIdentity> IdentifyFile(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

void CheckNotSameFile(const std::string& source, const std::string& destination) {
  // A path that stat cannot find gives no identity, so the check passes; only two found files with
  // equal device and inode throw.
  const auto from = IdentifyFile(source), to = IdentifyFile(destination);
  if (from && to && *from == *to)
    throw LocationError(
        "The destination is the source database itself. Please select another database as the destination");
}

}  // namespace salvage
