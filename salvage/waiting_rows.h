#pragma once
// The keys of the rows set aside (see set_aside.h), kept where a worker that dies does not take them with it.
// The supervisor gives every worker of a run the same private folder. A worker writes the keys of its waiting
// rows into files there, and after each commit of the destination replaces a short list of which keys of
// which files are rows still waiting: the rows a commit put in are then off the list, and rows put in since
// the last commit (rolled back when the worker dies) are still on it. The next worker takes the rows of the
// tables already handled over from that list and tries them again; at the run's end the supervisor reports
// whatever is still listed as not copied (a stop, or a worker that died where no other could carry on).

#include "report/reporter.h"
#include "salvage/run_folder.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace salvage {

// Source record keys (RDB$DB_KEY, 8 bytes each) in a file: memory stays flat however many rows wait. Read
// back last key first.
class KeySpill {
 public:
  static constexpr std::size_t kKeySize = 8;
  // An unnamed temporary file, gone with the object.
  KeySpill();
  // A new file at path, which stays when the object goes; every key added is in the file at once, so that a
  // process that dies leaves it whole.
  explicit KeySpill(std::string path);
  ~KeySpill();
  KeySpill(const KeySpill&) = delete;
  KeySpill& operator=(const KeySpill&) = delete;

  // Throws std::runtime_error when the key has another size or the file cannot be written.
  void Add(const std::string& key);
  std::uint64_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const std::string& path() const { return path_; }
  // Calls f with every key, the last added first.
  void ForEachLastFirst(const std::function<void(const std::string& key)>& f);

 private:
  std::FILE* file_ = nullptr;
  std::string path_;  // empty for an unnamed file
  std::uint64_t count_ = 0;
};

// Calls f with the keys from..to (to: at most) of a key file, in the order they were added. Throws
// std::runtime_error when the file cannot be opened.
void ReadKeys(const std::string& path, std::uint64_t from, std::uint64_t to,
              const std::function<void(const std::string& key)>& f);

// One line of a worker's list: which keys of which of its files are rows of a table, and in what state.
struct WaitingEntry {
  static constexpr std::uint64_t kToTheEnd = std::numeric_limits<std::uint64_t>::max();
  enum Kind {
    Waiting,  // rows not in the destination yet
    Nulled,   // rows in the destination without their cycle-closing columns, which are still to be set
    Refused,  // rows refused for good since the last commit: not waiting, whatever the other lines say
  };
  std::string table;
  Kind kind = Waiting;
  std::string file;  // a file of the folder, by its name
  std::uint64_t from = 0;
  std::uint64_t to = kToTheEnd;  // the file's keys from..to; kToTheEnd: every key from on, even added later
  std::string columns;  // Nulled: the columns left NULL, separated by ", "
};

// A worker's own list in the run's folder, and its key files.
class WaitingRecord {
 public:
  explicit WaitingRecord(std::string folder);
  const std::string& folder() const { return folder_; }
  // What names this worker's files in the folder.
  const std::string& owner() const { return owner_; }
  // A new key file of this worker.
  std::unique_ptr<KeySpill> NewSpill();
  // Replaces this worker's list at once, then removes the files retired since the last one. Throws
  // std::runtime_error when the list cannot be written.
  void Write(const std::vector<WaitingEntry>& entries);
  // A file whose keys the next list will not name: removed once that list is written.
  void Retire(std::unique_ptr<KeySpill> spill);
  // Removes every other worker's list and files (once this worker has taken their rows over).
  void RemoveOthers();

 private:
  std::string folder_;
  std::string owner_;
  std::uint64_t files_ = 0;
  std::vector<std::string> retired_;
};

// A row the lists of a folder still name: its table, its source record key, and for a row in the destination
// whose cycle-closing columns are not set yet, those columns (empty for a waiting row).
struct RowLeft {
  std::string table;
  std::string key;
  std::string nulledColumns;
};

// Calls f with every row that the lists of the folder still name, those of exceptOwner's list aside, table by
// table; then done(table) after each table's rows. Unreadable lists and files are skipped.
void ForEachRowLeft(const std::string& folder, const std::string& exceptOwner,
                    const std::function<void(const RowLeft& row)>& f,
                    const std::function<void(const std::string& table)>& done = {});

// The supervisor's folder of waiting rows: private to this run, removed with everything in it at the end.
class WaitingRowsFolder {
 public:
  static constexpr const char* kFolderPrefix = "data-salvage-waiting-";
  // In the temporary folder, held by this run while it lives (see run_folder.h); first removes the folders
  // that killed runs left there. When it cannot be made, path() is empty and each worker keeps its waiting
  // rows to itself.
  WaitingRowsFolder();
  ~WaitingRowsFolder();
  WaitingRowsFolder(const WaitingRowsFolder&) = delete;
  WaitingRowsFolder& operator=(const WaitingRowsFolder&) = delete;
  const std::string& path() const { return path_; }

  // At the run's end: every row still listed is reported as not copied, one log line per table counted as
  // that many errors ("... when <why>"), one loss per row for the rejects file, and the table's figures.
  // Then the lists are emptied.
  void ReportRowsLeft(report::Reporter& reporter, const std::string& why);

 private:
  std::unique_ptr<RunFolder> folder_;
  std::string path_;
};

}  // namespace salvage
