#pragma once
// The destination's settings that would slow the copy down or rewrite the rows it copies, switched off for
// the run and put back at its end: forced writes (a synchronous disk write at every commit), the active
// user triggers (a BEFORE INSERT trigger would renumber the copied rows, an AFTER INSERT one add rows the
// source never had), and of the tables that are empty at the start their primary, unique and foreign keys
// (with the foreign keys of other tables that reference them) and their plain indices: each is built once
// at the end from the copied rows, one sort each, instead of kept up row by row. The keys come back first,
// each as it was (destination_keys.h); the rows that break one then are taken out of the destination and
// logged and listed as refused rows, and the tables' figures say so. Indices on an expression, and the keys
// and indices of tables that hold rows at the start, stay as they are.
// The supervisor switches them off before its first worker starts and puts them back after its last worker
// has ended, so a worker that dies mid-copy, or a run that ends with an error, still leaves the destination
// as it found it. The embedded engine lets one process at a time open the file: no worker may be running
// while these attach. What is switched off is noted on disk first (settings_journal.h): a supervisor killed
// outright leaves the note, and the next run into the same file puts those settings back before anything
// else, with a line in the log. A run that cannot claim the file and write its note switches nothing (see
// ClaimDestination).

#include "report/reporter.h"
#include "salvage/credentials.h"
#include "salvage/destination_keys.h"
#include "salvage/file_identity.h"
#include "salvage/settings_journal.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace salvage {

class DestinationSettings {
 public:
  struct Options {
    bool keepForcedWrites = false;  // every commit is on the disk as it happens
  };

  // journal: the destination's note, claimed by the front end's check (ClaimDestination); without it,
  // SwitchOff claims the file itself.
  DestinationSettings(std::string path, Credentials credentials, Options options,
                      std::shared_ptr<SettingsJournal> journal = nullptr);
  // Puts back whatever is still switched off (quietly: call Restore to have failures logged).
  ~DestinationSettings();
  DestinationSettings(const DestinationSettings&) = delete;
  DestinationSettings& operator=(const DestinationSettings&) = delete;

  // Puts back what an earlier run that never ended properly left switched off in this file (logged), then
  // notes which settings are on and switches them off, each in a transaction of its own. A destination
  // that cannot be opened is left alone without a word: the run's own attach reports it. A trigger that
  // fires on INSERT and cannot be switched off is logged, and stays active; one that fires on UPDATE or
  // DELETE only gets a note that is not an error (it cannot change a row as it is inserted). Throws
  // std::runtime_error, having switched nothing, when another run holds the file or no note of what is
  // switched can be written.
  void SwitchOff(report::Reporter& reporter);
  // Puts back what SwitchOff switched off, and flushes the file to the disk when forced writes were put
  // back on. Each failure is logged with the statement or command that does it by hand, and stays in the
  // note for the next run to put back. Never throws.
  void Restore(report::Reporter& reporter) noexcept;

  // What is switched off now.
  bool ForcedWritesSwitchedOff() const { return forcedWritesOff_; }
  const std::vector<std::string>& TriggersSwitchedOff() const { return triggers_; }
  const std::vector<std::string>& IndicesSwitchedOff() const { return indices_; }
  const std::vector<DestinationKey>& KeysSwitchedOff() const { return keys_; }

 private:
  // Puts back what is switched off, adding to failures a line for each thing it could not, with the statement
  // or command that does it by hand, and handing each row removed as a key comes back to removed. What could
  // not be put back stays listed as switched off. Without failures (the destructor's quiet put-back) the keys
  // are not added: a row that broke one would go without a word; they stay noted for the next run, with the
  // plain indices, which must come back in their turn among them.
  void PutBack(std::vector<std::string>* failures, const KeyRepairSink* removed) noexcept;
  // PutBack on a thread of its own while this one keeps the front end taking in its input (a window
  // repaints, its close box is noted): adding the keys and rebuilding the indices of large tables and
  // flushing the file can take a while. Logs the rows removed as they go, then the failures. copiedByThisRun:
  // the rows removed are this run's copy, whose figures they correct (Reporter::RowsRemoved).
  void PutBackResponsively(report::Reporter& reporter, bool copiedByThisRun) noexcept;
  // Adds the keys back on the connected destination, and switches on in their turn among them the plain indices
  // whose places are known (PutBack's first step). Returns the names of those indices.
  std::set<std::string> PutBackKeys(db::Database& destination, const std::string& connectError,
                                    const std::function<void(const std::string&)>& log,
                                    const KeyRepairSink& removed) noexcept;
  // Puts back what the note of an earlier run holds and is still switched off. False when the destination
  // cannot be opened: the note is then kept for a later run.
  bool PutBackLeftOver(const SwitchedSettings& left, report::Reporter& reporter);
  // After the last PutBack: the note goes when everything is back, and otherwise keeps what is not.
  void CloseJournal() noexcept;
  SwitchedSettings Switched() const;
  // The statement that makes a TRIGGER or INDEX ACTIVE or INACTIVE, its name written for the destination's
  // dialect.
  std::string SwitchStatement(const char* kind, const std::string& name, const char* state) const;
  void PublishPending() noexcept;
  std::string path_;
  Credentials credentials_;
  Options options_;
  bool forcedWritesOff_ = false;
  std::vector<std::string> triggers_;
  std::vector<std::string> indices_;
  std::vector<DestinationKey> keys_;
  std::vector<DestinationKey> indexPlaces_;  // of the plain indices, where known
  int dialect_ = 1;  // the destination's, as SwitchOff found it: the restore writes the names the same way
  std::shared_ptr<SettingsJournal> journal_;
  bool recorded_ = false;  // the note holds this run's settings
  bool putBackTried_ = false;  // what is still listed could not be put back
};

// "Another salvage is writing to this destination": the check's refusal of a destination another run holds.
extern const char* const kDestinationBusy;

// The check of a destination before its run: claims the file and opens its note (settings_journal.h), to be
// handed to the run (RunSettings::destinationNote) and held until it ends. Throws LocationError with
// kDestinationBusy when another run holds the file, std::runtime_error when no folder can hold the note.
// A file that cannot be opened for writing is not refused here: its connection reports why.
std::shared_ptr<SettingsJournal> ClaimDestination(const std::string& path);

// Of the given tables (the front ends' check for tables without a key that hold rows), those that no key left
// off by an earlier run makes unique: that run's note names them (note->LeftOver()), and the run puts them back
// before its copy. Without a note, the tables as they are.
std::vector<std::string> WithoutKeysLeftOff(std::vector<std::string> tables, const SettingsJournal* note);

// For a front end that ends at once, without waiting for its run (a second Ctrl-C): what to run by hand to
// put back the destination's settings switched off now, one command a line with a final line break; empty
// when nothing is switched off. Only reads a text published beforehand, so it may be called anywhere, a
// signal handler included.
const char* PendingRestoreCommands() noexcept;

// The shell command that switches forced writes of the database at path back on, the path quoted for a POSIX
// shell (in single quotes, a ' within written '\''), so that pasting it runs nothing but that command.
std::string ForcedWritesOnCommand(const std::string& path);

// Whether a trigger of the given RDB$TRIGGER_TYPE fires on INSERT (alone or among other actions).
bool FiresOnInsert(std::int64_t triggerType);

}  // namespace salvage
