#pragma once
// Which file a path names, and the checks on it that the run makes itself as well as the front ends.

#include <optional>
#include <stdexcept>
#include <string>

namespace salvage {

// A failed check of a location: the front end puts the focus on the edit concerned.
class LocationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when a regular file (not a folder) exists at the path, taken exactly as given.
bool FileExists(const std::string& path);

// Which file a path names: its device and inode, the same through every link and spelling of the path.
struct FileIdentity {
  unsigned long long device = 0, inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
// Nothing when nothing can be found at the path.
std::optional<FileIdentity> IdentifyFile(const std::string& path);

// Refuses a destination that is the source file itself, whatever the two paths (a symbolic link, "../", a
// hard link): the same device and inode. Copying a database into itself would write into the file being
// rescued. Call after both existence checks and before the destination is opened; the front end puts the
// focus on the destination.
void CheckNotSameFile(const std::string& source, const std::string& destination);

}  // namespace salvage
