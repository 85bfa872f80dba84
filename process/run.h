#pragma once
// A salvage run as the front ends start it: the engine works in a worker process that this supervisor starts,
// feeds and watches, so that a database engine that crashes or hangs on a damaged file ends only the worker.
// Messages from the worker reach the front end's Reporter; its TakeInPendingInput is polled to learn of STOP.

#include "report/reporter.h"
#include "salvage/credentials.h"

#include <chrono>
#include <memory>
#include <string>

namespace salvage {

class SettingsJournal;

struct RunSettings {
  std::string source;        // paths exactly as the user gave them
  std::string destination;
  Credentials credentials;   // sent to the worker through its pipe, never on its command line
  std::string exclusionFile; // may name a file that does not exist (then nothing is excluded)
  bool deep = false;         // recover rows past damaged records
  // A worker whose database work shows no progress for this long is ended and the run carries on.
  int watchdogSeconds = 300;
  // After this long without a word from the worker, the front end is told so every second (NoAnswer).
  int noAnswerNoticeSeconds = 30;
  // The destination keeps forced writes on during the copy: every commit is on the disk as it happens.
  bool keepForcedWrites = false;
  // The worker reads each table ahead of its copy on a thread of its own (see EngineOptions::readAhead).
  bool readAhead = true;
  // The worker sends rows to the destination in groups (see EngineOptions::batches).
  bool batches = true;
  // A table without a primary or unique key that already holds rows when the run starts (filled_keyless_tables.h)
  // is copied again; otherwise it is skipped and its loss logged.
  bool copyFilledKeylessTables = false;
  // The worker program the supervisor starts; empty for data-salvage-worker beside the running executable.
  // Tests name a stand-in that crashes, hangs or stalls on cue.
  std::string workerProgram;
  // The destination's note, claimed by the front end's check (ClaimDestination) and held until the run ends;
  // without it the run claims the destination itself.
  std::shared_ptr<SettingsJournal> destinationNote;
};

enum class RunOutcome { Finished, Stopped };

// The front ends' line while the worker does not answer: "No answer from the database engine for 45 s;
// waiting up to 5 minutes".
std::string NoAnswerText(std::int64_t seconds, std::int64_t patience);

// Runs the whole salvage and returns when it has ended. Calls the reporter from the calling thread only.
// An error that ends the run is thrown as std::runtime_error with its message. The destination's forced
// writes and user triggers, and the keys of its empty tables, are off while rows are copied, and on again
// when it returns or throws, whatever became of its workers (see destination_settings.h); every worker is told
// which keys are off.
RunOutcome RunSalvage(const RunSettings& settings, report::Reporter& reporter);

// Opens the source database in a worker process, within the given time: true when the database engine
// opened it or refused it with an error, false when the engine crashed or hung on it (as it can on a damaged
// file). Lets a front end learn that before opening the file itself. Throws std::runtime_error when no worker
// can be started.
bool EngineSurvivesOpening(const std::string& path, const Credentials& credentials, std::chrono::seconds patience);

// The folder of the running executable (where DoNotTransfer.ini and the worker program live).
std::string ExecutableFolder();

}  // namespace salvage
