#include "cli/command_line.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>
#include <QStringList>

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

}  // namespace

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  RawArguments raw(argc, argv);
  QCommandLineParser parser;
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
  parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);

  // The options. One taking a file is written --name FILE or --name=FILE; its last use counts.
  const QCommandLineOption exclude(QStringLiteral("exclude"), QString(), QStringLiteral("FILE"));
  const QCommandLineOption errors(QStringLiteral("errors"), QString(), QStringLiteral("FILE"));
  const QCommandLineOption rejects(QStringLiteral("rejects"), QString(), QStringLiteral("FILE"));
  const QCommandLineOption quiet(QStringList{QStringLiteral("q"), QStringLiteral("quiet")});
  const QCommandLineOption deep(QStringLiteral("deep"));
  const QCommandLineOption forcedWrites(QStringLiteral("forced-writes"));
  const QCommandLineOption copyKeylessAgain(QStringLiteral("copy-keyless-again"));
  const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
  const QCommandLineOption version(QStringLiteral("version"));
  const QCommandLineOption* const fileOptions[] = {&exclude, &errors, &rejects};
  for (const auto* option : {&exclude, &errors, &rejects, &quiet, &deep, &forcedWrites, &copyKeylessAgain, &help, &version})
    parser.addOption(*option);

  QStringList texts = raw.Texts();
  texts.prepend(QStringLiteral("data-salvage-cli"));
  if (!parser.parse(texts)) {
    if (!parser.unknownOptionNames().isEmpty())
      throw UsageError("unknown option " + ArgumentNaming(raw.TextList(), parser.unknownOptionNames().first())
                                               .toLocal8Bit().toStdString());
    // A file option last on the line, without its file.
    for (const auto* option : fileOptions) {
      const QString name = option->names().first();
      if (!raw.TextList().empty() && raw.TextList().back() == "--" + name)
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
  line.exclusionGiven = fileOf(exclude, line.exclusionFile);
  fileOf(errors, line.errorsFile);
  fileOf(rejects, line.rejectsFile);
  line.quiet = parser.isSet(quiet);
  line.deep = parser.isSet(deep);
  line.forcedWrites = parser.isSet(forcedWrites);
  line.copyKeylessAgain = parser.isSet(copyKeylessAgain);
  // --help and --version: the last one given counts.
  for (const QString& name : parser.optionNames()) {
    if (help.names().contains(name)) line.action = CommandLine::Action::Help;
    if (version.names().contains(name)) line.action = CommandLine::Action::Version;
  }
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
  return R"(Usage: data-salvage-cli [--exclude FILE] [--errors FILE] [--rejects FILE] [--deep] [--forced-writes]
                        [--copy-keyless-again] [--quiet] SOURCE DESTINATION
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
  --forced-writes Keep the destination's forced writes on during the copy, so that every commit is on the
                  disk as it happens (slower). Without it, a destination that forces writes has them off
                  while rows are copied and on again at the end, when the file is also flushed to the disk.
  --copy-keyless-again
                  Copy the rows of a table that has no primary or unique key also when it already holds rows
                  in the destination (rows an earlier run copied are then there twice). Without it, such a
                  table is skipped, with a warning before the run and an error in the log.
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
