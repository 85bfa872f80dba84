#pragma once
// A source the program may not open for writing (a read-only mount, a file the user may only read, a
// forensic image) is salvaged through a private copy in the temporary folder: the database engine opens a
// database for writing, and the source file itself is then never touched.

#include "salvage/run_folder.h"

#include <memory>
#include <string>

namespace salvage {

class SourceCopy {
 public:
  // Nothing when the source can be opened for writing (it is used as it is) or cannot be opened at all (the
  // connect check reports that). Otherwise copies it into a folder of its own in the temporary folder
  // ($TMPDIR, else /tmp). Throws std::runtime_error naming the reason when there is no room for the copy or
  // the copy fails. First removes the copies that runs killed before they could remove them left there
  // (RemoveLeftovers).
  static std::unique_ptr<SourceCopy> MakeIfReadOnly(const std::string& source);
  ~SourceCopy() = default;  // removes the copy and its folder

  // Removes the folders of copies, in the temporary folder, whose run has ended without removing them (a
  // kill, a second Ctrl-C): see RunFolder::RemoveLeftovers. A live run's copy is never touched.
  static void RemoveLeftovers();
  SourceCopy(const SourceCopy&) = delete;
  SourceCopy& operator=(const SourceCopy&) = delete;

  // The copy's path: what the connections and the run open instead of the source.
  const std::string& path() const { return path_; }
  // The log line that says so.
  const std::string& note() const { return note_; }

 private:
  SourceCopy() = default;
  std::unique_ptr<RunFolder> folder_;  // held while the copy exists
  std::string path_;
  std::string note_;
};

}  // namespace salvage
