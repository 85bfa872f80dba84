/*
 * Keeps the output of a run whose window was closed while it worked. ClosedRunsFolder derives the
 * target folder from the program's state folder. KeepClosedRun first picks one name that is free
 * for all three files, then writes the error list, the summary and the rejects in that order. It
 * records each path only after that file was written, so on an exception the filled paths show how
 * far it got, and the exception's text lands in failure.
 */
#include "wizard/closed_run.h"

#include "salvage/settings_journal.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace wizard {

std::string ClosedRunsFolder() {
  const std::string state = salvage::StateFolder();
  // An empty state folder gives "" rather than "/closed-runs", and KeepClosedRun takes "" to mean
  // there is no folder.
  return state.empty() ? state : state + "/closed-runs";
}

ClosedRunFiles KeepClosedRun(const report::ErrorLog& log, RunDetails& details, const std::string& folder,
                             std::time_t when) {
  ClosedRunFiles files;
  if (folder.empty()) {
    files.failure = "There is no folder to keep the error list in: neither XDG_STATE_HOME nor HOME is set";
    return files;
  }
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  char stamp[32] = "";
  std::tm local{};
  // If localtime_r fails, stamp stays "", and the names become "errors-.txt" and so on; the clash
  // suffixes below still apply.
  if (::localtime_r(&when, &local)) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  // One suffix for both, so that the two files of a run carry the same name.
  std::string name = stamp;
  // All three names are tested, so one suffix fits all of them: if stamp S is taken by any one
  // file, n = 2 gives "S-2", then "S-3".
  for (int n = 2; std::filesystem::exists(folder + "/errors-" + name + ".txt") ||
                  std::filesystem::exists(folder + "/summary-" + name + ".txt") ||
                  std::filesystem::exists(folder + "/rejects-" + name + ".csv");
       ++n)
    name = std::string(stamp) + "-" + std::to_string(n);
  try {
    log.SaveTo(folder + "/errors-" + name + ".txt");
    files.errors = folder + "/errors-" + name + ".txt";
    const std::string summary = folder + "/summary-" + name + ".txt";
    // Binary mode keeps the line ends LF on every platform.
    std::ofstream out(summary, std::ios::binary | std::ios::trunc);
    for (const std::string& line : details.summary().Lines()) out << line << '\n';
    out.flush();
    // The flush comes first so that a failed write shows in the stream state and becomes the
    // failure text.
    if (!out) throw std::runtime_error("Cannot create file " + summary);
    files.summary = summary;
    details.SaveRejects(folder + "/rejects-" + name + ".csv");
    files.rejects = folder + "/rejects-" + name + ".csv";
  } catch (const std::exception& e) {
    files.failure = e.what();
  }
  return files;
}

}  // namespace wizard
