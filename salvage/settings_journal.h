#pragma once
// A note on disk of the destination settings a run switches off, kept while the run lasts. A front end that
// ends without putting them back (killed outright, crashed, the machine down) leaves its note behind, and the
// next run into the same database file puts them back before it switches anything itself.
//
// The journal first claims the database file: a lock on the file itself (an open-file-description lock on a
// byte far beyond its end, which the database engine never touches), taken through whatever path names it,
// by any user, and dropped by the system when the process ends however it ends. A second run into the same
// file finds it taken and switches nothing.
//
// One note per database file, named by the file's device and inode, so that a symbolic or hard link, or a
// path written another way, finds the same note. It lives in the first of these folders that can hold it:
// $XDG_STATE_HOME/DataSalvage/pending, ~/.local/state/DataSalvage/pending (HOME, else the user's home in the
// password database), /var/tmp/DataSalvage-<user id>/pending (made private to the user); a note left in any of
// them is read. The run that owns a note also holds a lock on it. The note names the file by device, inode
// and time of birth, so a database made anew at the same path, even with the same inode, is not touched.

#include "salvage/destination_keys.h"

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
  std::vector<DestinationKey> keys{};  // dropped for the copy, to be added back
  // Where the plain indices were (their tables and numbers, as DestinationKey::Kind::PlainIndex), so that they
  // are switched back on in their turn among the keys and get their numbers again.
  std::vector<DestinationKey> indexPlaces{};
  int dialect = 1;  // the destination's, to write the names in statements
  bool operator==(const SwitchedSettings&) const = default;
  bool Empty() const { return !forcedWrites && triggers.empty() && indices.empty() && keys.empty(); }
};

class SettingsJournal {
 public:
  enum class Hold {
    Held,      // the file is claimed and its note is open and locked
    Busy,      // another run that is still going holds the file or its note
    NoFile,    // the file cannot be opened for writing here (the run's own attach reports why)
    NoFolder,  // none of the folders can hold a note
  };

  // Claims the database file at path and opens and locks its note. Nothing is written yet.
  explicit SettingsJournal(const std::string& path);
  ~SettingsJournal();
  SettingsJournal(const SettingsJournal&) = delete;
  SettingsJournal& operator=(const SettingsJournal&) = delete;

  Hold hold() const { return hold_; }
  bool Held() const { return hold_ == Hold::Held; }
  // What a run that is over left switched off in this same file; nothing when it left no note, or the note
  // is of another file that had the device and inode before.
  std::optional<SwitchedSettings> LeftOver() const { return leftOver_; }
  // Writes what is switched off, through to the disk, in place of what was there; the notes of this file in
  // other folders, read as left over, go once this one holds it all. False when it could not be written.
  bool Record(const SwitchedSettings& settings);
  // Everything is back: the note goes. The claim on the file is kept until the journal goes.
  void Clear();

  // The folders a note may be in, in the order tried.
  static std::vector<std::string> Folders();
  // The note written by this journal (empty unless held).
  const std::string& NotePath() const { return notePath_; }

 private:
  struct OtherNote {
    std::string path;
    int fd = -1;
  };
  Hold hold_ = Hold::NoFile;
  int fileFd_ = -1;  // the database file, holding the claim
  std::string fileId_;  // "<device> <inode> <birth>" of the database file
  std::string notePath_;
  int fd_ = -1;
  std::vector<OtherNote> others_;  // notes of the same file in the other folders, locked
  std::optional<SwitchedSettings> leftOver_;
};

}  // namespace salvage
