#pragma once
// A folder of a run's own in the temporary folder (the source's private copy, the keys of rows set aside),
// and the removal of those that runs killed before they could remove them (a kill, a second Ctrl-C) left
// behind. The run holds a lock on its folder for as long as the folder exists; the lock goes with the run's
// process however that ends, so a folder whose lock is free belongs to no live run.

#include <memory>
#include <string>

namespace salvage {

// The temporary folder: $TMPDIR, else /tmp, without a final slash.
std::string TemporaryFolder();

class RunFolder {
 public:
  // In each folder: the file its run holds locked. The run's own files take no name that begins with it.
  static const char* const kLockName;

  // Makes <temporary folder>/<prefix>XXXXXX, private to the user, and takes its lock. Nothing, with errno
  // set, when either fails.
  static std::unique_ptr<RunFolder> Make(const std::string& prefix);
  // Removes every file in the folder (the run makes no folders in it), then the folder.
  ~RunFolder();
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  const std::string& path() const { return path_; }

  // Removes the folders of the temporary folder whose names begin with prefix that belong to this user and
  // whose lock is free, with the files in them. A folder without a lock file is left alone: nothing shows
  // that its run is dead.
  static void RemoveLeftovers(const std::string& prefix);

 private:
  RunFolder() = default;
  std::string path_;
  int lock_ = -1;  // the lock file, held (flock) while the folder exists
};

}  // namespace salvage
