#pragma once
// The command's arguments, read by Qt's command line parser: options first or anywhere, "--" ends the options,
// then SOURCE and DESTINATION. To add an option: store it here, and name and describe it in the option table
// of command_line.cpp, which the parser and the help text both read.

#include <stdexcept>
#include <string>

namespace cli {

struct CommandLine {
  enum class Action { Run, Help, Version };
  Action action = Action::Run;
  std::string source;        // exactly as given
  std::string destination;
  std::string exclusionFile; // the file named by --exclude; empty: DoNotTransfer.ini beside the executable
  bool exclusionGiven = false;
  std::string errorsFile;    // --errors: where the error list is saved; empty: not saved
  std::string rejectsFile;   // --rejects: where every value, row or table not copied is listed; empty: nowhere
  bool quiet = false;
  bool deep = false;
  bool forcedWrites = false;  // --forced-writes: the destination keeps forced writes on during the copy
  // --copy-keyless-again: a table without a key that already holds rows is copied again, not skipped
  bool copyKeylessAgain = false;
};

// A malformed command line; its message names the problem.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

CommandLine ParseCommandLine(int argc, const char* const* argv);

// The text --help prints.
std::string HelpText();

}  // namespace cli
