#include "cli/command_line.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <string>
#include <vector>

namespace cli {
namespace {

// The arguments as the system gave them, and what a parsed string was made from: a path is passed on byte
// for byte, also when it is not valid in the locale's encoding (such bytes do not survive a QString).
class RawArguments {
 public:
  RawArguments(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      texts_.push_back(QString::fromLocal8Bit(arg));
      candidates_.push_back({texts_.back(), arg});
      // The value of --name=VALUE.
      const auto equals = arg.find('=');
      if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
        const std::string value = arg.substr(equals + 1);
        candidates_.push_back({QString::fromLocal8Bit(value), value});
      }
    }
  }
  // The arguments after the program's name, decoded.
  QStringList Texts() const { return QStringList(texts_.begin(), texts_.end()); }
  const std::vector<QString>& TextList() const { return texts_; }

  // The bytes a parsed path came from: the first argument not yet used that decodes to it.
  std::string Bytes(const QString& text) {
    for (auto& candidate : candidates_) {
      if (candidate.used || candidate.text != text) continue;
      candidate.used = true;
      return candidate.bytes;
    }
    return text.toLocal8Bit().toStdString();
  }

 private:
  struct Candidate {
    QString text;
    std::string bytes;
    bool used = false;
  };
  std::vector<QString> texts_;
  std::vector<Candidate> candidates_;
};

// The argument (as written) in which an option that could not be taken appears: "--name", "--name=VALUE", or
// a group of single-letter options holding it.
QString ArgumentNaming(const std::vector<QString>& args, const QString& name) {
  for (const QString& arg : args) {
    if (arg == QLatin1String("--")) break;
    if (arg == "--" + name || arg.startsWith("--" + name + "=")) return arg;
    if (name.size() == 1 && arg.startsWith('-') && !arg.startsWith(QLatin1String("--")) && arg.contains(name))
      return arg;
  }
  return name.size() == 1 ? "-" + name : "--" + name;
}

// Each option of the command, once: its names (the long one last), the value it takes, where it goes and its
// line of --help. An option taking a file is written --name FILE or --name=FILE; its last use counts.
struct Option {
  QStringList names;
  const char* value = nullptr;                  // "FILE", or none
  std::string CommandLine::*file = nullptr;     // where its file goes
  bool CommandLine::*flag = nullptr;            // set when given (for an option with a file: that one was)
  CommandLine::Action action = CommandLine::Action::Run;  // --help and --version
  const char* help = "";                        // its description in --help, lines after the first indented
};

const std::vector<Option>& Options() {
  using L = CommandLine;
  static const std::vector<Option> options = {
      {{"exclude"}, "FILE", &L::exclusionFile, &L::exclusionGiven, L::Action::Run,
       "Read the exclusion list (one table name a line, matched without regard to case) from FILE\n"
       "instead of DoNotTransfer.ini beside the executable. FILE must exist."},
      {{"errors"}, "FILE", &L::errorsFile, nullptr, L::Action::Run,
       "Also save the error list to FILE as the window's Save does (CR LF after every line),\n"
       "replacing the file; an empty file when nothing was logged."},
      {{"rejects"}, "FILE", &L::rejectsFile, nullptr, L::Action::Run,
       "List every value, row or table that was not copied in FILE, one entry each, with its\n"
       "table, the row's key, the column, the message and the engine's error code: JSON Lines\n"
       "when FILE ends in .jsonl, .ndjson or .json, CSV otherwise. Replaces the file."},
      {{"deep"}, nullptr, nullptr, &L::deep, L::Action::Run,
       "Recover rows past damaged records: when reading a table fails part-way, read the rest of\n"
       "it record by record and copy what can still be read."},
      {{"forced-writes"}, nullptr, nullptr, &L::forcedWrites, L::Action::Run,
       "Keep the destination's forced writes on during the copy, so that every commit is on the\n"
       "disk as it happens (slower). Without it, a destination that forces writes has them off\n"
       "while rows are copied and on again at the end, when the file is also flushed to the disk."},
      {{"copy-keyless-again"}, nullptr, nullptr, &L::copyKeylessAgain, L::Action::Run,
       "Copy the rows of a table that has no primary or unique key also when it already holds rows\n"
       "in the destination (rows an earlier run copied are then there twice). Without it, such a\n"
       "table is skipped, with a warning before the run and an error in the log."},
      {{"q", "quiet"}, nullptr, nullptr, &L::quiet, L::Action::Run, "No progress on standard error."},
      {{"h", "help"}, nullptr, nullptr, nullptr, L::Action::Help, "Show this text."},
      {{"version"}, nullptr, nullptr, nullptr, L::Action::Version, "Show the version."},
  };
  return options;
}

std::string Spelled(const Option& option) {
  return "--" + option.names.back().toStdString() + (option.value ? std::string(" ") + option.value : "");
}

// "[--exclude FILE] [--errors FILE] ... SOURCE DESTINATION", wrapped under its first word.
std::string UsageLine() {
  const std::string start = "Usage: data-salvage-cli ";
  const std::string indent(start.size(), ' ');
  constexpr std::size_t kWidth = 105;
  std::vector<std::string> words;
  for (const Option& option : Options())
    if (option.action == CommandLine::Action::Run) words.push_back("[" + Spelled(option) + "]");
  words.push_back("SOURCE");
  words.push_back("DESTINATION");
  std::string text = start, line = start;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const bool first = line.size() == start.size() || line.size() == indent.size();
    if (!first && line.size() + 1 + words[i].size() > kWidth) {
      text += "\n" + indent;
      line = indent;
    } else if (!first) {
      text += ' ';
      line += ' ';
    }
    text += words[i];
    line += words[i];
  }
  return text + "\n";
}

// The options' part of --help: each spelled in a column of its own, its description beside it.
std::string OptionsHelp() {
  constexpr std::size_t kColumn = 16;
  std::string text;
  for (const Option& option : Options()) {
    std::string spelled = Spelled(option);
    // An option spelled longer than its column has its description on the lines below.
    if (spelled.size() >= kColumn) spelled += "\n" + std::string(2 + kColumn, ' ');
    else spelled.resize(kColumn, ' ');
    std::string help = option.help;
    for (std::size_t lf = 0; (lf = help.find('\n', lf)) != std::string::npos; lf += 1 + 2 + kColumn)
      help.insert(lf + 1, std::string(2 + kColumn, ' '));
    text += "  " + spelled + help + "\n";
  }
  return text;
}

}  // namespace

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  RawArguments raw(argc, argv);
  QCommandLineParser parser;
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
  parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);

  std::vector<QCommandLineOption> parsed;
  for (const Option& option : Options()) {
    parsed.emplace_back(option.names, QString(), option.value ? QString(option.value) : QString());
    parser.addOption(parsed.back());
  }

  QStringList texts = raw.Texts();
  texts.prepend(QStringLiteral("data-salvage-cli"));
  if (!parser.parse(texts)) {
    if (!parser.unknownOptionNames().isEmpty())
      throw UsageError("unknown option " + ArgumentNaming(raw.TextList(), parser.unknownOptionNames().first())
                                               .toLocal8Bit().toStdString());
    // A file option last on the line, without its file.
    for (const Option& option : Options()) {
      const QString name = option.names.back();
      if (option.value && !raw.TextList().empty() && raw.TextList().back() == "--" + name)
        throw UsageError("option --" + name.toStdString() + " needs a file name");
    }
    // A value given to an option that takes none.
    for (const QString& name : parser.optionNames()) {
      const QString arg = ArgumentNaming(raw.TextList(), name);
      if (arg.contains('=')) throw UsageError("unknown option " + arg.toLocal8Bit().toStdString());
    }
    throw UsageError(parser.errorText().toLocal8Bit().toStdString());
  }

  CommandLine line;
  auto fileOf = [&](const QCommandLineOption& option, std::string& target) {
    if (!parser.isSet(option)) return false;
    // Every use takes its argument, so the bytes of the last one are those of the last value.
    const QStringList values = parser.values(option);
    for (const QString& value : values) {
      target = raw.Bytes(value);
      if (target.empty()) throw UsageError("option --" + option.names().first().toStdString() + " needs a file name");
    }
    return true;
  };
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    const Option& option = Options()[i];
    const bool given = option.file ? fileOf(parsed[i], line.*option.file) : parser.isSet(parsed[i]);
    if (option.flag) line.*option.flag = given;
  }
  // --help and --version: the last one given counts.
  for (const QString& name : parser.optionNames())
    for (const Option& option : Options())
      if (option.action != CommandLine::Action::Run && option.names.contains(name)) line.action = option.action;
  if (line.action != CommandLine::Action::Run) return line;

  const QStringList paths = parser.positionalArguments();
  if (paths.size() != 2)
    throw UsageError("expected SOURCE and DESTINATION, got " + std::to_string(paths.size()) +
                     (paths.size() == 1 ? " path" : " paths"));
  // Paths are matched back to their bytes in order, after the option values that came before them may have
  // taken an equal argument.
  line.source = raw.Bytes(paths[0]);
  line.destination = raw.Bytes(paths[1]);
  return line;
}
std::string HelpText() {
  return UsageLine() + R"(       data-salvage-cli --help | --version

Copies the rows of every table of a damaged database (SOURCE) into the tables of the same names in another
database (DESTINATION), masters before their details, then sets the destination's generators from the
source's. Both are local database files, used exactly as given. A value, row or table that cannot be copied
is logged and the copy goes on. The checks, connections and credentials are those of the window program;
there is no confirmation question.

Options:
)" + OptionsHelp() + R"(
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
  command at once; the destination then keeps only what was committed (every 501 rows of a table), and
  the commands that put back its triggers and forced writes are printed.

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
