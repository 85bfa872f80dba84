#pragma once
// A note on disk of the destination settings a run switches off, kept while the run lasts. A front end that
// ends without putting them back (killed outright, crashed, the machine down) leaves its note behind, and the
// next run into the same database file puts them back before it switches anything itself.
//
// One note per destination, in $XDG_STATE_HOME/DataSalvage/pending (~/.local/state/DataSalvage/pending when
// unset), named by a hash of the destination's path. The run that owns a note holds a lock on it, which the
// system drops when the process ends however it ends: a note nobody holds was left by a run that is over.
// The note names the file by device, inode and time of birth, so a database made anew at the same path is
// not touched.

#include <optional>
#include <string>
#include <vector>

namespace salvage {

// The program's own folder of state: $XDG_STATE_HOME/DataSalvage (~/.local/state/DataSalvage when unset);
// empty when neither names an absolute folder.
std::string StateFolder();

struct SwitchedSettings {
  bool forcedWrites = false;  // forced writes were on and are switched off
  std::vector<std::string> triggers;
  std::vector<std::string> indices;
  int dialect = 1;  // the destination's, to write the names in statements
  bool operator==(const SwitchedSettings&) const = default;
  bool Empty() const { return !forcedWrites && triggers.empty() && indices.empty(); }
};

class SettingsJournal {
 public:
  // Opens and locks the note of the database file at path. Nothing is written yet.
  explicit SettingsJournal(const std::string& path);
  ~SettingsJournal();
  SettingsJournal(const SettingsJournal&) = delete;
  SettingsJournal& operator=(const SettingsJournal&) = delete;

  // False when no note can be kept: the file or the note's folder cannot be reached, or another run that
  // is still going holds the note.
  bool Held() const { return fd_ >= 0; }
  // What a run that is over left switched off in this same file; nothing when it left no note, or the note
  // is of another file that had the path before.
  std::optional<SwitchedSettings> LeftOver() const { return leftOver_; }
  // Writes what is about to be switched off, through to the disk, in place of what was there.
  void Record(const SwitchedSettings& settings);
  // Everything is back: the note goes.
  void Clear();

  // The folder of the notes.
  static std::string Folder();

 private:
  std::string notePath_;
  std::string fileId_;  // "<device> <inode> <birth>" of the database file
  int fd_ = -1;
  std::optional<SwitchedSettings> leftOver_;
};

}  // namespace salvage
