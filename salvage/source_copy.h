#pragma once
// A source the program may not open for writing (a read-only mount, a file the user may only read, a
// forensic image) is salvaged through a private copy in the temporary folder: the database engine opens a
// database for writing, and the source file itself is then never touched.

#include <memory>
#include <string>

namespace salvage {

// The temporary folder: $TMPDIR, else /tmp, without a final slash.
std::string TemporaryFolder();

class SourceCopy {
 public:
  // Nothing when the source can be opened for writing (it is used as it is) or cannot be opened at all (the
  // connect check reports that). Otherwise copies it into a folder of its own in the temporary folder
  // ($TMPDIR, else /tmp). Throws std::runtime_error naming the reason when there is no room for the copy or
  // the copy fails.
  static std::unique_ptr<SourceCopy> MakeIfReadOnly(const std::string& source);
  ~SourceCopy();  // removes the copy and its folder
  SourceCopy(const SourceCopy&) = delete;
  SourceCopy& operator=(const SourceCopy&) = delete;

  // The copy's path: what the connections and the run open instead of the source.
  const std::string& path() const { return path_; }
  // The log line that says so.
  const std::string& note() const { return note_; }

 private:
  SourceCopy() = default;
  std::string folder_;
  std::string path_;
  std::string note_;
};

}  // namespace salvage
