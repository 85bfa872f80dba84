#include "cli/command_line.h"

#include <string_view>
#include <vector>

namespace cli {

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine line;
  std::vector<std::string> paths;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      paths.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    // --name VALUE or --name=VALUE for the two options that take a file.
    auto valueOf = [&](std::string_view name, std::string& target) {
      if (arg == name) {
        if (i + 1 >= argc) throw UsageError("option " + std::string(name) + " needs a file name");
        target = argv[++i];
        return true;
      }
      if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=') {
        target = std::string(arg.substr(name.size() + 1));
        return true;
      }
      return false;
    };
    if (valueOf("--exclude", line.exclusionFile)) {
      if (line.exclusionFile.empty()) throw UsageError("option --exclude needs a file name");
      line.exclusionGiven = true;
    } else if (valueOf("--errors", line.errorsFile)) {
      if (line.errorsFile.empty()) throw UsageError("option --errors needs a file name");
    } else if (valueOf("--rejects", line.rejectsFile)) {
      if (line.rejectsFile.empty()) throw UsageError("option --rejects needs a file name");
    } else if (arg == "--quiet" || arg == "-q") {
      line.quiet = true;
    } else if (arg == "--deep") {
      line.deep = true;
    } else if (arg == "--help" || arg == "-h") {
      line.action = CommandLine::Action::Help;
    } else if (arg == "--version") {
      line.action = CommandLine::Action::Version;
    } else {
      throw UsageError("unknown option " + std::string(arg));
    }
  }
  if (line.action != CommandLine::Action::Run) return line;
  if (paths.size() != 2) throw UsageError("expected SOURCE and DESTINATION, got " + std::to_string(paths.size()) +
                                          (paths.size() == 1 ? " path" : " paths"));
  line.source = paths[0];
  line.destination = paths[1];
  return line;
}

std::string HelpText() {
  return R"(Usage: data-salvage-cli [--exclude FILE] [--errors FILE] [--rejects FILE] [--deep] [--quiet] SOURCE DESTINATION
       data-salvage-cli --help | --version

Copies the rows of every table of a damaged database (SOURCE) into the tables of the same names in another
database (DESTINATION), masters before their details, then sets the destination's generators from the
source's. Both are local database files, used exactly as given. A value, row or table that cannot be copied
is logged and the copy goes on. The checks, connections and credentials are those of the window program;
there is no confirmation question.

Options:
  --exclude FILE  Read the exclusion list (one table name a line, matched without regard to case) from FILE
                  instead of DoNotTransfer.ini beside the executable. FILE must exist.
  --errors FILE   Also save the error list to FILE as the window's Save does (CR LF after every line),
                  replacing the file; an empty file when nothing was logged.
  --rejects FILE  List every value, row or table that was not copied in FILE, one entry each, with its
                  table, the row's key, the column, the message and the engine's error code: JSON Lines
                  when FILE ends in .jsonl, .ndjson or .json, CSV otherwise. Replaces the file.
  --deep          Recover rows past damaged records: when reading a table fails part-way, read the rest of
                  it record by record and copy what can still be read.
  --quiet         No progress on standard error.
  --help          Show this text.
  --version       Show the version.

Output:
  Standard output holds the logged messages only, as they are logged, one message a line (a message of
  several lines stays on several lines).
  Standard error shows the progress: each progress line of the run, or, on a terminal, a live status line
  (table i of N, rows copied and refused in this table and in all, rows per second). At the end it shows
  a summary per table (rows read, copied, refused with the most frequent reason, values lost, rows
  recovered, damaged records and pages, and why a table could not be read), then "Total time (hh:mm): "
  with the elapsed time and "Error count " with the number of errors.
  Repeated refusals of one table for the same reason are logged in full 100 times; the rest are counted in
  one line at the table's end ("... and N more rows of table X were refused for the same reason"). The
  error count, the exit status and the rejects file count every one.

Stopping:
  Ctrl-C (SIGINT) or SIGTERM is the STOP button: it is honoured when the next table's copy starts; that
  table is marked handled with no rows copied, and the generators are not set. A second Ctrl-C ends the
  command at once; the destination then keeps only what was committed (every 501 rows of a table).

Exit status:
  0  the run finished and logged no error
  1  the run finished and logged errors
  2  a check or connection failed, or an error ended the run (its message on standard error)
  3  the run was stopped

Credentials: user_name and password in ~/.config/DataSalvage/data-salvage.ini (or
/etc/xdg/DataSalvage/data-salvage.ini), as for the window program.
)";
}

}  // namespace cli
