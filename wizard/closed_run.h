#pragma once
// A run whose window was closed while it worked: the window goes once the run has ended, so its error list, its
// summary per table and its rejects, which nobody has seen, are kept in the program's state folder, in
// "closed-runs", named by the time the run ended.

#include "report/error_log.h"
#include "wizard/run_details.h"

#include <ctime>
#include <string>

namespace wizard {

// $XDG_STATE_HOME/DataSalvage/closed-runs (~/.local/state/DataSalvage/closed-runs); "" when there is none.
std::string ClosedRunsFolder();

struct ClosedRunFiles {
  std::string errors;   // the error list, as "Save..." writes it
  std::string summary;  // the summary per table, as the command prints it (LF line ends)
  std::string rejects;  // the rejects file, as CSV
  std::string failure;  // why a file could not be written ("" when both were)
};

// Writes errors-<yyyymmdd-hhmmss>.txt, summary-<...>.txt and rejects-<...>.csv (local time `when`) in folder,
// which is made when missing; a name already taken gets "-2", "-3" and so on. Never throws.
ClosedRunFiles KeepClosedRun(const report::ErrorLog& log, RunDetails& details, const std::string& folder,
                             std::time_t when);

}  // namespace wizard
