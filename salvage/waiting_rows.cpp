/*
 * Workers append record keys to KeySpill files in a shared folder, and each worker replaces its
 * own list naming key ranges of those files. ForEachRowLeft reads every other list, drops Waiting
 * keys that a Refused entry of the same table names, and hands on the rest table by table.
 * WaitingRowsFolder reports what is still listed at the run's end, then removes the lists. Write
 * puts the new list in place before it unlinks retired files, so a list never names a removed
 * file.
 */
#include "salvage/waiting_rows.h"

#include "pages/record_keys.h"
#include "report/run_summary.h"
#include "salvage/tab_fields.h"
#include "salvage/run_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>

namespace salvage {

namespace {

// Keys read back per block: the file is read from its end a block at a time.
constexpr std::size_t kKeysPerBlock = 4096;

const char* const kListSuffix = ".waiting";

// These are the names written into a list's second field; ReadLists maps them back and skips a
// line with any other name.
const char* KindName(WaitingEntry::Kind kind) {
  switch (kind) {
    case WaitingEntry::Waiting: return "waiting";
    case WaitingEntry::Nulled: return "nulled";
    case WaitingEntry::Refused: return "refused";
  }
  return "waiting";
}

// The names are sorted, so lists and files are read in the same order each time. A folder that
// cannot be opened gives no names.
std::vector<std::string> FilesOf(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool EndsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The entries of every list in the folder but exceptOwner's; lines that do not read are skipped.
std::vector<WaitingEntry> ReadLists(const std::string& folder, const std::string& exceptOwner) {
  std::vector<WaitingEntry> entries;
  for (const auto& name : FilesOf(folder)) {
    // Only names ending in .waiting count, so .keys files and a .waiting.next file still being
    // written are skipped, as is exceptOwner's own list.
    if (!EndsWith(name, kListSuffix) || name == exceptOwner + kListSuffix) continue;
    std::ifstream in(folder + "/" + name);
    for (std::string line; std::getline(in, line);) {
      const auto fields = SplitFields(line);
      // Write joins six fields: table, kind, the file's base name, from, to (empty for kToTheEnd)
      // and columns.
      if (fields.size() != 6) continue;
      WaitingEntry entry;
      entry.table = fields[0];
      if (fields[1] == "nulled")
        entry.kind = WaitingEntry::Nulled;
      else if (fields[1] == "refused")
        entry.kind = WaitingEntry::Refused;
      else if (fields[1] != "waiting")
        continue;
      entry.file = fields[2];
      // A number that does not parse throws, which skips only this line rather than the whole
      // list.
      try {
        entry.from = std::stoull(fields[3]);
        entry.to = fields[4].empty() ? WaitingEntry::kToTheEnd : std::stoull(fields[4]);
      } catch (const std::exception&) {
        continue;
      }
      entry.columns = fields[5];
      // Joined to the folder, a name with a slash could point outside it, so such a line is
      // skipped.
      if (entry.file.find('/') != std::string::npos) continue;
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

}  // namespace

KeySpill::KeySpill() : file_(std::tmpfile()) {
  if (file_ == nullptr) throw std::runtime_error("Unable to create a temporary file for the rows set aside");
}

KeySpill::KeySpill(std::string path) : path_(std::move(path)) {
  // O_EXCL fails when the name already exists, so a spill never writes into a file left by
  // another; mode 0600 limits it to this user.
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) file_ = ::fdopen(fd, "w+b");
  if (file_ == nullptr) {
    // When fdopen fails, the descriptor is still open and is closed here before the throw.
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("Unable to create the file " + path_ + " for the rows set aside: " +
                             std::strerror(errno));
  }
}

KeySpill::~KeySpill() { std::fclose(file_); }

void KeySpill::Add(const std::string& key) {
  if (key.size() != kKeySize) throw std::runtime_error("A record key of " + std::to_string(key.size()) + " bytes");
  // Each key is appended at the end even after a read moved the position. A named file is flushed
  // at once, so a worker that dies leaves every added key in it.
  if (std::fseek(file_, 0, SEEK_END) != 0 || std::fwrite(key.data(), 1, kKeySize, file_) != kKeySize ||
      (!path_.empty() && std::fflush(file_) != 0))
    throw std::runtime_error("Unable to write the temporary file of the rows set aside");
  // The count rises only after a successful write, so size() never counts a key missing from the
  // file.
  ++count_;
}

void KeySpill::ForEachLastFirst(const std::function<void(const std::string& key)>& f) {
  std::string block;
  std::uint64_t end = count_;
  while (end > 0) {
    // The file is read back in blocks of kKeysPerBlock keys. With 10000 keys the blocks are
    // 5904..10000, 1808..5904 and 0..1808, so memory holds one block at most.
    const std::uint64_t begin = end > kKeysPerBlock ? end - kKeysPerBlock : 0;
    block.resize(static_cast<std::size_t>(end - begin) * kKeySize);
    if (std::fseek(file_, static_cast<long>(begin * kKeySize), SEEK_SET) != 0 ||
        std::fread(block.data(), 1, block.size(), file_) != block.size())
      throw std::runtime_error("Unable to read the temporary file of the rows set aside");
    // The post-decrement walks i from end-begin-1 down to 0 without wrapping the unsigned index.
    for (std::uint64_t i = end - begin; i-- > 0;) f(block.substr(static_cast<std::size_t>(i) * kKeySize, kKeySize));
    end = begin;
  }
}

// Here to is an exclusive bound, not a count of stored keys: from 2, to 5 reads keys 2, 3 and 4.
// With kToTheEnd the loop ends at the first short read, at the file's end, and a failed seek reads
// nothing.
void ReadKeys(const std::string& path, std::uint64_t from, std::uint64_t to,
              const std::function<void(const std::string& key)>& f) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) throw std::runtime_error("Unable to open the file " + path + " of the rows set aside");
  std::string key(KeySpill::kKeySize, '\0');
  bool read = std::fseek(file, static_cast<long>(from * KeySpill::kKeySize), SEEK_SET) == 0;
  for (std::uint64_t i = from; read && i < to; ++i) {
    if (std::fread(key.data(), 1, key.size(), file) != key.size()) break;
    f(key);
  }
  std::fclose(file);
}

// The owner prefixes all of this worker's names: for pid 1234, key files w1234-1.keys,
// w1234-2.keys and so on, and the list w1234.waiting.
WaitingRecord::WaitingRecord(std::string folder)
    : folder_(std::move(folder)), owner_("w" + std::to_string(::getpid())) {}

std::unique_ptr<KeySpill> WaitingRecord::NewSpill() {
  return std::make_unique<KeySpill>(folder_ + "/" + owner_ + "-" + std::to_string(++files_) + ".keys");
}

void WaitingRecord::Write(const std::vector<WaitingEntry>& entries) {
  std::string text;
  for (const auto& entry : entries) {
    auto base = entry.file.substr(entry.file.rfind('/') + 1);
    text += JoinFields({entry.table, KindName(entry.kind), base, std::to_string(entry.from),
                                  entry.to == WaitingEntry::kToTheEnd ? "" : std::to_string(entry.to), entry.columns}) +
            "\n";
  }
  const std::string list = folder_ + "/" + owner_ + kListSuffix;
  const std::string next = list + ".next";
  {
    std::ofstream out(next, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) throw std::runtime_error("Unable to write the list of the rows set aside in " + folder_);
  }
  // The new list replaces the old one in one step: a worker that dies meanwhile leaves one or the other.
  if (std::rename(next.c_str(), list.c_str()) != 0)
    throw std::runtime_error("Unable to write the list of the rows set aside in " + folder_);
  // Retired files are unlinked only after the new list, which no longer names them, is in place,
  // because the old list could still have named them.
  for (const auto& path : retired_) ::unlink(path.c_str());
  retired_.clear();
}

void WaitingRecord::Retire(std::unique_ptr<KeySpill> spill) {
  // An unnamed spill leaves no file to remove later; its temporary file goes when spill is dropped
  // here.
  if (spill && !spill->path().empty()) retired_.push_back(spill->path());
}

void WaitingRecord::RemoveOthers() {
  // The separator keeps w12's prefix "w12-" from matching w123's files. The lock file and names
  // starting with owner- or owner. (its key files, its list and that list's .next file) are kept.
  for (const auto& name : FilesOf(folder_))
    if (name.rfind(owner_ + "-", 0) != 0 && name.rfind(owner_ + ".", 0) != 0 && name != RunFolder::kLockName)
      ::unlink((folder_ + "/" + name).c_str());
}

void ForEachRowLeft(const std::string& folder, const std::string& exceptOwner,
                    const std::function<void(const RowLeft& row)>& f,
                    const std::function<void(const std::string& table)>& done) {
  const std::vector<WaitingEntry> entries = ReadLists(folder, exceptOwner);
  std::vector<std::string> tables;
  // Tables keep the order in which they first appear across the lists, so done(table) follows each
  // table's rows exactly once.
  for (const auto& entry : entries)
    if (std::find(tables.begin(), tables.end(), entry.table) == tables.end()) tables.push_back(entry.table);
  for (const auto& table : tables) {
    // Refused since the last commit: at most the rows between two commits.
    std::set<std::string> refused;
    // Refused keys are gathered for the whole table first, because a Waiting entry in one file may
    // name a key that a Refused range of another file names. A key file that cannot be opened is
    // skipped.
    for (const auto& entry : entries)
      if (entry.table == table && entry.kind == WaitingEntry::Refused) try {
          ReadKeys(folder + "/" + entry.file, entry.from, entry.to, [&](const std::string& key) { refused.insert(key); });
        } catch (const std::exception&) {
        }
    for (const auto& entry : entries) {
      if (entry.table != table || entry.kind == WaitingEntry::Refused) continue;
      // The columns stay empty for a Waiting row; ReportRowsLeft tells the two kinds apart by
      // that.
      RowLeft row{table, {}, entry.kind == WaitingEntry::Nulled ? entry.columns : std::string()};
      try {
        ReadKeys(folder + "/" + entry.file, entry.from, entry.to, [&](const std::string& key) {
          // A row refused after the list was written still has a nulled row's columns to set: it stays.
          if (entry.kind == WaitingEntry::Waiting && refused.count(key) > 0) return;
          row.key = key;
          f(row);
        });
      } catch (const std::exception&) {
      }
    }
    if (done) done(table);
  }
}

WaitingRowsFolder::WaitingRowsFolder() {
  // The folders of runs killed before they could remove theirs go first.
  RunFolder::RemoveLeftovers(kFolderPrefix);
  folder_ = RunFolder::Make(kFolderPrefix);
  // Make may give nothing, and path_ then stays empty, so ReportRowsLeft returns at once.
  if (folder_) path_ = folder_->path();
}

WaitingRowsFolder::~WaitingRowsFolder() = default;

void WaitingRowsFolder::ReportRowsLeft(report::Reporter& reporter, const std::string& why) {
  if (path_.empty()) return;
  // The counts are per table: done resets them after each table, and columns keeps the last nulled
  // row's columns for the log line.
  std::int64_t waiting = 0, nulled = 0;
  std::string columns;
  // With an empty owner, only a list named just ".waiting" is left out, and Write never makes that
  // name, so every worker's list is read.
  ForEachRowLeft(
      path_, {},
      [&](const RowLeft& row) {
        const std::string key = RecordKeyText(row.key);
        if (row.nulledColumns.empty()) {
          ++waiting;
          reporter.Lost({report::Loss::Kind::Row, row.table, key, {},
                         "The row was waiting for the rows it references when " + why, 0});
        } else {
          ++nulled;
          columns = row.nulledColumns;
          reporter.Lost({report::Loss::Kind::Value, row.table, key, row.nulledColumns,
                         "The row was copied without these values, which were to be set once the rows they "
                         "reference were copied, when " + why, 0});
        }
      },
      [&](const std::string& table) {
        report::TableFigures figures;
        figures.table = table;
        if (waiting > 0) {
          reporter.LogErrors(report::GroupedNumber(waiting) + (waiting == 1 ? " row" : " rows") + " of table " + table +
                                 (waiting == 1 ? " was" : " were") +
                                 " not copied: waiting for the rows they reference when " + why,
                             waiting);
          figures.refused = waiting;
          figures.topReason = "waiting for the rows they reference when " + why;
          figures.topReasonCount = waiting;
        }
        if (nulled > 0) {
          reporter.LogErrors(report::GroupedNumber(nulled) + (nulled == 1 ? " row" : " rows") + " of table " + table +
                                 (nulled == 1 ? " was" : " were") + " copied without the values of " + columns +
                                 ", which were to be set once the rows they reference were copied, when " + why,
                             nulled);
          figures.values = nulled;
        }
        // Figures go out only for tables with rows still listed: refused counts waiting rows, and
        // values counts nulled ones.
        if (waiting > 0 || nulled > 0) reporter.TableFinished(figures);
        // This reset happens after each table, so the next table's counts start from zero.
        waiting = nulled = 0;
      });
  // Reported once.
  for (const auto& name : FilesOf(path_))
    if (EndsWith(name, kListSuffix)) ::unlink((path_ + "/" + name).c_str());
}

}  // namespace salvage
