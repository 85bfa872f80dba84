// The headless command's contract, run as a real process on real database pairs: what reaches standard
// output and standard error, the saved error list, the exit status, the exclusion list, and a stop.

#include "db/database.h"
#include "tests/support/damage.h"
#include "tests/support/employee.h"
#include "tests/support/process.h"
#include "tests/support/temp_database.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using testsupport::TempDatabase;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Result {
  int status = -1;  // exit status, or -1 when the command did not exit normally
  std::string out, err;
};

// Runs the command with the given arguments; output is caught in files of the given folder, and the
// credentials settings are looked up there (none: the defaults). With stopFirst, SIGINT is sent while the
// command still holds it blocked, so it arrives before the first table whatever the timing; with
// stopAfterMilliseconds, SIGINT is sent that long after the start, wherever the command then is. With
// errorsOnTerminal, standard error is a terminal (a pseudo-terminal whose output is caught as it comes).
Result RunCommand(const std::string& folder, const std::vector<std::string>& args, bool stopFirst = false,
                  int stopAfterMilliseconds = -1, bool errorsOnTerminal = false) {
  const std::string outPath = folder + "/stdout.txt", errPath = folder + "/stderr.txt";
  int terminal = -1;
  std::string terminalPath = errPath;
  if (errorsOnTerminal) {
    terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) {
      ADD_FAILURE() << "no pseudo-terminal";
      return {};
    }
    terminalPath = ::ptsname(terminal);
  }
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, terminalPath.c_str(),
                                   errorsOnTerminal ? O_RDWR | O_NOCTTY : O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t blocked, defaults;
  sigemptyset(&blocked);
  if (stopFirst) sigaddset(&blocked, SIGINT);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attributes, &blocked);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string(*e).rfind("XDG_CONFIG_HOME=", 0) != 0) environment.emplace_back(*e);
  environment.push_back("XDG_CONFIG_HOME=" + folder + "/config");
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{DATA_SALVAGE_CLI};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  Result result;
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, DATA_SALVAGE_CLI, &files, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << DATA_SALVAGE_CLI;
    return result;
  }
  if (stopFirst) ::kill(pid, SIGINT);
  if (stopAfterMilliseconds >= 0) {
    // Counted from the moment the command starts its database work (a signal before it has even set
    // itself up ends it as it ends any program).
    testsupport::WaitUntil([&] { return testsupport::ClientLibraryLoaded(pid, DATA_SALVAGE_CLI); });
    std::this_thread::sleep_for(std::chrono::milliseconds(stopAfterMilliseconds));
    ::kill(pid, SIGINT);
  }
  if (errorsOnTerminal) {
    // Read as it comes, so that the command never waits on a full terminal; it ends when no one holds the
    // terminal's other side any more.
    char buffer[4096];
    for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);)
      if (n > 0) result.err.append(buffer, static_cast<std::size_t>(n));
    ::close(terminal);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = ReadFile(outPath);
  if (!errorsOnTerminal) result.err = ReadFile(errPath);
  return result;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
    lines.push_back(text.substr(start, lf - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A master, a detail with a text BLOB, a table that only the exclusion tests leave out, and a generator.
const std::vector<std::string> kSchema = {
    "CREATE TABLE MASTERS (ID INTEGER NOT NULL, NAME VARCHAR(20), CONSTRAINT PK_MASTERS PRIMARY KEY (ID))",
    "CREATE TABLE DETAILS (ID INTEGER NOT NULL PRIMARY KEY, MASTER_ID INTEGER, NOTE BLOB SUB_TYPE 1, "
    "CONSTRAINT FK_DETAILS_MASTERS FOREIGN KEY (MASTER_ID) REFERENCES MASTERS (ID))",
    "CREATE TABLE EXTRAS (ID INTEGER)",
    "CREATE GENERATOR G_ONE",
};

std::vector<std::string> SourceStatements() {
  auto statements = kSchema;
  statements.insert(statements.end(), {
      "INSERT INTO MASTERS VALUES (1, 'one')",
      "INSERT INTO MASTERS VALUES (2, 'two')",
      "INSERT INTO MASTERS VALUES (3, 'three')",
      "INSERT INTO DETAILS VALUES (10, 1, 'a note')",
      "INSERT INTO DETAILS VALUES (11, 3, NULL)",
      "INSERT INTO EXTRAS VALUES (7)",
      "SET GENERATOR G_ONE TO 41",
  });
  return statements;
}

// A source full of rows and a destination with the same tables, empty unless the case adds rows.
struct Pair {
  explicit Pair(std::vector<std::string> destinationRows = {})
      : source(SourceStatements(), "source.fdb"), destination(kSchema, "destination.fdb") {
    destination.Execute(destinationRows);
  }
  Result Run(std::vector<std::string> options, bool stopFirst = false, int stopAfterMilliseconds = -1) const {
    options.push_back(source.path());
    options.push_back(destination.path());
    return RunCommand(destination.folder(), options, stopFirst, stopAfterMilliseconds);
  }
  std::int64_t Generator() const {
    return destination.Rows("SELECT GEN_ID(G_ONE, 0) FROM RDB$DATABASE").at(0).at(0).AsInteger();
  }
  TempDatabase source, destination;
};

// The summary per table that a run of the test pair without losses ends with.
const char* const kCleanSummary =
    "Summary per table:\n"
    "Table       Read  Copied  Refused  Values lost  Recovered  Damaged records  Damaged pages\n"
    "DETAILS        2       2        0            0          0                0              0\n"
    "EXTRAS         1       1        0            0          0                0              0\n"
    "MASTERS        3       3        0            0          0                0              0\n"
    "All tables     6       6        0            0          0                0              0\n";

TEST(Command, CleanPairExitsZeroWithNothingOnStandardOutput) {
  Pair pair;
  const std::string errors = pair.destination.PathOf("errors.txt");
  Result r = pair.Run({"--errors", errors});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Without a terminal every progress line is written as the run reports it, then the totals. The
  // destination's tables are empty: their keys are off for the copy, and they go in the order of the list.
  EXPECT_EQ(r.err,
            "Transfering records from table DETAILS\n"
            "Transfering records from table EXTRAS\n"
            "Transfering records from table MASTERS\n"
            "Setting the generators to the correct values\n" +
                std::string(kCleanSummary) +
                "Total time (hh:mm): 00:00\n"
                "Error count 0\n");
  EXPECT_EQ(pair.destination.Count("MASTERS"), 3);
  EXPECT_EQ(pair.destination.Count("DETAILS"), 2);
  EXPECT_EQ(pair.destination.Count("EXTRAS"), 1);
  EXPECT_EQ(pair.Generator(), 42);
  // Nothing logged: the saved list is an empty file.
  EXPECT_TRUE(std::ifstream(errors).good());
  EXPECT_EQ(ReadFile(errors), "");
}

// On a terminal the status line starts with the share of the run done, which follows rows: a table of 3,000
// rows copied, then one of a single row, is nearly the whole run when the second one starts.
TEST(Command, TheStatusLineShowsTheShareOfTheRowsDone) {
  const std::vector<std::string> schema = {"CREATE TABLE A_BIG (ID INTEGER NOT NULL PRIMARY KEY)",
                                           "CREATE TABLE Z_SMALL (ID INTEGER)"};
  TempDatabase source(schema, "source.fdb");
  TempDatabase destination(schema, "destination.fdb");
  source.Execute({"execute block as declare i integer = 1; begin while (i <= 3000) do begin "
                  "insert into A_BIG values (:i); i = i + 1; end end",
                  "INSERT INTO Z_SMALL VALUES (1)"});
  const Result r = RunCommand(destination.folder(), {source.path(), destination.path()}, false, -1, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(destination.Count("A_BIG"), 3000);
  EXPECT_NE(r.err.find("\r\033[K0 % - Table 1 of 2 A_BIG: 0 copied in table, 0 copied in all"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\r\033[K99 % - Table 2 of 2 Z_SMALL: 0 copied in table, 3,000 copied in all"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\r\033[K100 % - Setting the generators to the correct values (3,001 copied in all"),
            std::string::npos)
      << r.err;
}

// With or without --forced-writes, the destination forces writes again once the command has ended.
TEST(Command, TheDestinationForcesWritesAfterTheRunWithOrWithoutTheOption) {
  for (const bool option : {false, true}) {
    SCOPED_TRACE(option ? "--forced-writes" : "no option");
    Pair pair;
    Result r = pair.Run(option ? std::vector<std::string>{"--forced-writes"} : std::vector<std::string>{});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(pair.destination.Count("DETAILS"), 2);
    testsupport::Connection destination(pair.destination);
    EXPECT_TRUE(destination.database.ForcedWrites());
  }
}

// As the first process of a container (process 1 of its own namespace), the command still copies everything.
TEST(Command, RunsAsTheFirstProcessOfAContainer) {
  if (std::system("unshare -fp --mount-proc true > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "this machine cannot start a process in a namespace of its own";
  Pair pair;
  const std::string err = pair.destination.PathOf("stderr.txt");
  const std::string command = std::string("unshare -fp --mount-proc ") + DATA_SALVAGE_CLI + " --quiet " +
                              pair.source.path() + " " + pair.destination.path() + " > /dev/null 2> " + err;
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(err);
  EXPECT_EQ(pair.destination.Count("MASTERS"), 3);
  EXPECT_EQ(pair.destination.Count("DETAILS"), 2);
  EXPECT_EQ(pair.Generator(), 42);
}

// Installed without its worker program, the command says so and copies nothing.
TEST(Command, AMissingWorkerProgramIsNamed) {
  Pair pair;
  const std::string folder = pair.destination.PathOf("installed");
  std::filesystem::create_directory(folder);
  std::filesystem::copy_file(DATA_SALVAGE_CLI, folder + "/data-salvage-cli");
  const std::string err = folder + "/stderr.txt";
  const std::string command = folder + "/data-salvage-cli --quiet " + pair.source.path() + " " +
                              pair.destination.path() + " > /dev/null 2> " + err;
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(ReadFile(err), "Unable to start the salvage worker " + folder +
                               "/data-salvage-worker: No such file or directory.\n");
  EXPECT_EQ(pair.destination.Count("MASTERS"), 0);
}

TEST(Command, QuietDropsProgressButKeepsTheTotals) {
  Pair pair;
  Result r = pair.Run({"--quiet"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string(kCleanSummary) + "Total time (hh:mm): 00:00\nError count 0\n");
}

TEST(Command, LoggedErrorGoesToStandardOutputAndTheSavedListAndExitsOne) {
  // The destination already holds master 2: its copy fails on the primary key with a two-line server message.
  Pair pair({"INSERT INTO MASTERS VALUES (2, 'kept')"});
  const std::string errors = pair.destination.PathOf("errors.txt");
  Result r = pair.Run({"--errors", errors});
  EXPECT_EQ(r.status, 1) << r.err;
  const std::vector<std::string> lines = {
      "Unable to post the record violation of PRIMARY or UNIQUE KEY constraint \"PK_MASTERS\" on table \"MASTERS\"",
      "Problematic key value is (\"ID\" = 2)", "Row ID=2 of table MASTERS"};
  EXPECT_EQ(r.out, lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n");
  EXPECT_EQ(ReadFile(errors), lines[0] + "\r\n" + lines[1] + "\r\n" + lines[2] + "\r\n");
  // The summary counts the refusal with its reason, the key value left out.
  EXPECT_NE(r.err.find("\nMASTERS        3       2        1"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nTable MASTERS 1 row refused, most often (1): violation of PRIMARY or UNIQUE KEY "
                       "constraint \"PK_MASTERS\" on table \"MASTERS\"\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(EndsWith(r.err, "Total time (hh:mm): 00:00\nError count 1\n")) << r.err;
  // The run went on: the other rows, the detail and the generator are all there.
  auto names = pair.destination.Rows("SELECT NAME FROM MASTERS ORDER BY ID");
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[1][0].AsText(), "kept");
  EXPECT_EQ(pair.destination.Count("DETAILS"), 2);
  EXPECT_EQ(pair.Generator(), 42);
}

// A destination whose foreign key no source row satisfies (their customer is not in the source) refuses every
// row: the log keeps the first 100 refusals and one closing line, while the error count, the exit status, the
// summary and the rejects file count every one.
TEST(Command, AFloodOfRefusalsIsCappedInTheLogAndCountedEverywhere) {
  constexpr int kRows = 200000;
  TempDatabase source({"CREATE TABLE CUSTOMERS (ID INTEGER NOT NULL PRIMARY KEY)",
                       "CREATE TABLE SALES (ID INTEGER NOT NULL PRIMARY KEY, CUST_ID INTEGER, QTY INTEGER)"},
                      "source.fdb");
  source.Execute({"EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < " + std::to_string(kRows) +
                  ") DO BEGIN INSERT INTO SALES VALUES (:I, MOD(:I, 50) + 1, 1); I = I + 1; END END"});
  TempDatabase destination({"CREATE TABLE CUSTOMERS (ID INTEGER NOT NULL PRIMARY KEY)",
                            "CREATE TABLE SALES (ID INTEGER NOT NULL PRIMARY KEY, "
                            "CUST_ID INTEGER CONSTRAINT FK_SALES_CUSTOMERS REFERENCES CUSTOMERS (ID), QTY INTEGER)"},
                           "destination.fdb");
  const std::string rejects = destination.PathOf("rejects.csv");
  Result r = RunCommand(destination.folder(), {"--quiet", "--rejects", rejects, source.path(), destination.path()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(destination.Count("SALES"), 0);

  const std::vector<std::string> log = Lines(r.out);
  EXPECT_LE(log.size(), 500u);
  std::size_t refusals = 0;
  for (const auto& line : log) refusals += line.rfind("Unable to post the record violation of FOREIGN KEY", 0) == 0;
  EXPECT_EQ(refusals, 100u);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "... and 199,900 more rows of table SALES were refused for the same reason");

  EXPECT_TRUE(EndsWith(r.err, "Error count 200000\n")) << r.err;
  EXPECT_NE(r.err.find("\nSALES       200,000       0  200,000"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nTable SALES 200,000 rows refused, most often (200,000): violation of FOREIGN KEY "
                       "constraint \"FK_SALES_CUSTOMERS\" on table \"SALES\""),
            std::string::npos)
      << r.err;

  // Every refused row once, named by its primary key.
  std::ifstream in(rejects, std::ios::binary);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "table,kind,key,column,code,message\r");
  std::vector<bool> seen(kRows, false);
  int entries = 0, keyValues = 0;
  while (std::getline(in, line)) {
    // Each entry's message names its own row's customer, as the engine words it.
    keyValues += line.rfind("Problematic key value is (\"\"CUST_ID\"\" = ", 0) == 0;
    if (line.rfind("SALES,row,ID=", 0) != 0) continue;  // the lines inside a quoted message
    ++entries;
    const int id = std::stoi(line.substr(13));
    ASSERT_GE(id, 0);
    ASSERT_LT(id, kRows);
    EXPECT_FALSE(seen[static_cast<std::size_t>(id)]) << id;
    seen[static_cast<std::size_t>(id)] = true;
  }
  EXPECT_EQ(entries, kRows);
  EXPECT_EQ(keyValues, kRows);
}

// The rejects file as JSON Lines: a table missing from the source, and each row of its detail that the
// destination then refuses.
TEST(Command, RejectsFileAsJsonLinesNamesTablesAndRows) {
  Pair pair;
  const std::string list = pair.destination.PathOf("exclude.txt");
  std::ofstream(list, std::ios::binary) << "MASTERS";
  const std::string rejects = pair.destination.PathOf("rejects.jsonl");
  Result r = pair.Run({"--quiet", "--exclude", list, "--rejects", rejects});
  EXPECT_EQ(r.status, 1) << r.err;
  const std::vector<std::string> entries = Lines(ReadFile(rejects));
  const std::string fk =
      "\"code\":335544466,\"message\":\"violation of FOREIGN KEY constraint \\\"FK_DETAILS_MASTERS\\\" on table "
      "\\\"DETAILS\\\"\\r\\nForeign key reference target does not exist\\r\\nProblematic key value is "
      "(\\\"MASTER_ID\\\" = ";
  // No detail pulls the excluded master in while the keys are off; its details' rows are refused as the
  // foreign key comes back.
  EXPECT_EQ(entries,
            (std::vector<std::string>{
                "{\"table\":\"DETAILS\",\"kind\":\"row\",\"key\":\"ID=10\",\"column\":\"\"," + fk + "1)\"}",
                "{\"table\":\"DETAILS\",\"kind\":\"row\",\"key\":\"ID=11\",\"column\":\"\"," + fk + "3)\"}",
            }));
}

// A rejects file that cannot be made fails before anything is copied.
TEST(Command, RejectsFileThatCannotBeMadeIsAnError) {
  Pair pair;
  const std::string rejects = pair.destination.PathOf("no-such-folder/rejects.csv");
  Result r = pair.Run({"--rejects", rejects});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Cannot create file " + rejects + ".\n");
  EXPECT_EQ(pair.destination.Count("MASTERS"), 0);
}

TEST(Command, FailedChecksExitTwoWithTheirMessageAndCopyNothing) {
  TempDatabase destination(kSchema, "destination.fdb");
  const std::string notADatabase = destination.PathOf("plain.txt");
  std::ofstream(notADatabase) << "not a database";
  struct Case {
    const char* name;
    std::string source, destination, message;
  };
  const Case cases[] = {
      {"missing source", destination.PathOf("missing.fdb"), destination.path(),
       "The database you specified does not exist.\n"},
      {"blank source", "   ", destination.path(),
       "You must specify a source location before proceeding to the next stage.\n"},
      {"missing destination", destination.path(), destination.PathOf("missing.fdb"),
       "The database you specified does not exist.\n"},
      {"source not a database", notADatabase, destination.path(),
       "Unable to connect to the source database please make sure you have selected the correct file.  If you "
       "are still having problems then please run the repair tool over the data and try again.\n"},
      {"destination not a database", destination.path(), notADatabase,
       "Unable to connect to the destination data please make sure you have selected the correct database.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = RunCommand(destination.folder(), {c.source, c.destination});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    if (c.message.rfind("Unable to connect", 0) == 0) {
      // A failed connection: the message, then the database engine's reason (naming the file).
      ASSERT_EQ(r.err.substr(0, c.message.size()), c.message) << r.err;
      const std::string reason = r.err.substr(c.message.size());
      EXPECT_NE(reason.find(notADatabase), std::string::npos) << reason;
      EXPECT_TRUE(EndsWith(reason, "\n")) << reason;
    } else {
      EXPECT_EQ(r.err, c.message);
    }
  }
  EXPECT_EQ(destination.Count("MASTERS"), 0);
}

// Runs gfix on a database with the test credentials, its output in the database's folder.
void Gfix(const TempDatabase& database, std::vector<std::string> args) {
  args.insert(args.begin(), "gfix");
  args.insert(args.end(), {"-user", testsupport::kUser, "-password", testsupport::kPassword, database.path()});
  testsupport::RunTool(args, database.PathOf("gfix.txt"));
}

// A destination the engine opens but that takes no row fails the check, before anything is copied, with a
// message that says why; the destination is left in its mode.
TEST(Command, ADestinationThatTakesNoRowFailsTheCheck) {
  struct Case {
    const char* what;
    std::vector<std::string> mode, back;
    const char* message;
  };
  const Case cases[] = {
      {"read-only", {"-mode", "read_only"}, {"-mode", "read_write"},
       "The destination database is read-only, so no row can be written into it. Make it writable (gfix -mode "
       "read_write) or select another database as the destination.\n"},
      {"single-user", {"-shut", "single", "-force", "0"}, {"-online"},
       "The destination database is shut down (single-user or maintenance mode). Bring it back online (gfix "
       "-online) or select another database as the destination.\n"},
      {"maintenance", {"-shut", "multi", "-force", "0"}, {"-online"},
       "The destination database is shut down (single-user or maintenance mode). Bring it back online (gfix "
       "-online) or select another database as the destination.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair pair;
    Gfix(pair.destination, c.mode);
    Result r = pair.Run({});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message);
    Gfix(pair.destination, c.back);
    EXPECT_EQ(pair.destination.Count("MASTERS"), 0);
  }
}

// A database with LINGER set, as the source, the destination or both: every attachment of the command, its
// checks' included, lets go of the file when it ends, so the worker can open it.
TEST(Command, DatabasesWithLingerSetAreSalvaged) {
  for (const auto& [source, destination] : {std::pair{true, false}, std::pair{false, true}, std::pair{true, true}}) {
    SCOPED_TRACE(std::string(source ? "source" : "") + (destination ? " destination" : ""));
    Pair pair;
    // The attachment that sets LINGER lingers itself; the next one, with the no-linger option, lets go.
    if (source) pair.source.Execute({"ALTER DATABASE SET LINGER TO 60"});
    if (destination) pair.destination.Execute({"ALTER DATABASE SET LINGER TO 60"});
    ASSERT_EQ(pair.source.Count("MASTERS"), 3);
    ASSERT_EQ(pair.destination.Count("MASTERS"), 0);
    Result r = pair.Run({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(pair.destination.Count("MASTERS"), 3);
    EXPECT_EQ(pair.destination.Count("DETAILS"), 2);
    EXPECT_EQ(pair.Generator(), 42);
  }
}

// An external table's rows live in a file outside the database: not copied, said once as a note that is not
// an error, and the summary names the table as not copied with the reason; a healthy pair exits 0.
TEST(Command, ExternalTablesAreNotCopiedAndSaidSoInANote) {
  Pair pair;
  const std::string sourceFile = pair.source.PathOf("source-rows.dat");
  const std::string destinationFile = pair.destination.PathOf("destination-rows.dat");
  pair.source.Execute({"CREATE TABLE OUTSIDE EXTERNAL FILE '" + sourceFile + "' (CODE CHAR(4))"});
  pair.destination.Execute({"CREATE TABLE OUTSIDE EXTERNAL FILE '" + destinationFile + "' (CODE CHAR(4))"});
  const std::string rejects = pair.destination.PathOf("rejects.csv");
  Result r = pair.Run({"--rejects", rejects});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Table OUTSIDE is not copied: it is an external table of the destination database (its rows live "
                   "in the file " + destinationFile + ", outside the database)\n");
  EXPECT_NE(r.err.find("Table OUTSIDE not copied: an external table of the destination database (its rows live in "
                       "the file " + destinationFile + ", outside the database)\n"),
            std::string::npos)
      << r.err;
  // The rejects file lists it as a table not copied, found by the program itself (code 0).
  EXPECT_NE(ReadFile(rejects).find("OUTSIDE,table,,,0,\"Table OUTSIDE is not copied"), std::string::npos)
      << ReadFile(rejects);
  EXPECT_TRUE(EndsWith(r.err, "Error count 0\n")) << r.err;
  EXPECT_EQ(pair.destination.Count("MASTERS"), 3);
  EXPECT_FALSE(std::filesystem::exists(destinationFile));

  // An external table of the source alone is not read either.
  Pair second;
  second.source.Execute({"CREATE TABLE OUTSIDE EXTERNAL FILE '" + sourceFile + "' (CODE CHAR(4))"});
  second.destination.Execute({"CREATE TABLE OUTSIDE (CODE CHAR(4))"});
  r = second.Run({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Table OUTSIDE is not copied: it is an external table of the source database (its rows live in "
                   "the file " + sourceFile + ", outside the database)\n");
}

// A source whose header page is garbage: the engine cannot open it. Without --deep the check refuses it with
// the written connect message and copies nothing; with --deep the check passes, the log says the file is read
// from its pages, and its rows and its generator's value arrive.
TEST(Command, ASourceTheEngineCannotOpenIsReadFromItsPagesWithDeep) {
  Pair pair;
  damage::Image image(pair.source.path());
  image.Garble(0, 0, image.PageSize(), 7);
  const std::string damaged = pair.destination.PathOf("damaged.fdb");
  image.Save(damaged);

  Result refused = RunCommand(pair.destination.folder(), {"--quiet", damaged, pair.destination.path()});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err.rfind("Unable to connect to the source database please make sure you have selected the "
                              "correct file.",
                              0),
            0u)
      << refused.err;
  EXPECT_EQ(pair.destination.Count("MASTERS"), 0);

  Result r = RunCommand(pair.destination.folder(), {"--quiet", "--deep", damaged, pair.destination.path()});
  EXPECT_EQ(r.status, 1) << r.err;  // the lines about the damage count as logged errors
  EXPECT_EQ(r.out.rfind("The database engine cannot open the source database, so its file is read from its pages: ", 0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("Table MASTERS: 3 rows read from the file's pages (the database engine could not read this "
                       "table)"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(testsupport::CompareAllRows(pair.source, pair.destination).empty()) << r.out;
  // The generator's value comes from the file's generator page, as the engine would have given it.
  EXPECT_NE(r.out.find("Generator G_ONE was read from the file's pages, set to 42"), std::string::npos) << r.out;
  EXPECT_EQ(pair.Generator(), 42);
}

TEST(Command, ExclusionListNamedOnTheCommandLine) {
  Pair pair;
  const std::string list = pair.destination.PathOf("exclude.txt");
  std::ofstream(list, std::ios::binary) << "extras\r\n";
  Result r = pair.Run({"--exclude", list});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(pair.destination.Count("EXTRAS"), 0);
  EXPECT_EQ(pair.destination.Count("MASTERS"), 3);

  // Excluding a master leaves its detail's rows without it: they fail on the foreign key when it comes back
  // at the run's end (the destination's keys are off for the copy, and no detail pulls its master in then),
  // each logged with the server's three-line message.
  Pair second;
  std::ofstream(list, std::ios::binary) << "MASTERS";
  r = second.Run({"--exclude=" + list});
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string keyFailure =
      "Unable to post the record violation of FOREIGN KEY constraint \"FK_DETAILS_MASTERS\" on table \"DETAILS\"\n"
      "Foreign key reference target does not exist\n"
      "Problematic key value is (\"MASTER_ID\" = ";
  EXPECT_EQ(r.out, keyFailure + "1)\nRow ID=10 of table DETAILS\n" + keyFailure + "3)\nRow ID=11 of table DETAILS\n");
  EXPECT_NE(r.err.find("\nDETAILS        2       0        2"), std::string::npos) << r.err;
  EXPECT_TRUE(EndsWith(r.err, "Error count 2\n")) << r.err;
  EXPECT_EQ(second.destination.Count("DETAILS"), 0);
  EXPECT_EQ(second.destination.Count("EXTRAS"), 1);
}

TEST(Command, ExclusionListThatDoesNotExistIsAnError) {
  Pair pair;
  const std::string list = pair.destination.PathOf("no-such-list.txt");
  Result r = pair.Run({"--exclude", list});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Cannot open file " + list + ".\n");
  EXPECT_EQ(pair.destination.Count("MASTERS"), 0);
}

TEST(Command, InterruptBeforeTheFirstTableStopsTheRun) {
  Pair pair;
  const std::string errors = pair.destination.PathOf("errors.txt");
  Result r = pair.Run({"--errors", errors}, /*stopFirst=*/true);
  EXPECT_EQ(r.status, 3) << r.err;
  // The first table whose copy starts (the first of the list: the destination's keys are off for the copy, and
  // no detail pulls its master forward) is handled with no rows, and the run ends there: no other table, no
  // generators. The summary says so, and so does the log, in a line
  // that is not counted as an error.
  const std::string stopped = "The salvage was stopped: 3 tables were not copied and the generators were not set";
  EXPECT_EQ(r.out, stopped + "\n");
  EXPECT_EQ(ReadFile(errors), stopped + "\r\n");
  EXPECT_EQ(r.err,
            "Transfering records from table DETAILS\n"
            "Summary per table:\n"
            "Table       Read  Copied  Refused  Values lost  Recovered  Damaged records  Damaged pages\n"
            "DETAILS        0       0        0            0          0                0              0\n"
            "EXTRAS         0       0        0            0          0                0              0\n"
            "MASTERS        0       0        0            0          0                0              0\n"
            "All tables     0       0        0            0          0                0              0\n"
            "Table DETAILS not copied: the salvage was stopped\n"
            "Table EXTRAS not copied: the salvage was stopped\n"
            "Table MASTERS not copied: the salvage was stopped\n" +
                stopped + "\n" +
                "Total time (hh:mm): 00:00\n"
                "Error count 0\n");
  EXPECT_EQ(pair.destination.Count("MASTERS"), 0);
  EXPECT_EQ(pair.destination.Count("DETAILS"), 0);
  EXPECT_EQ(pair.Generator(), 0);
}

// Ctrl-C while the command checks and connects (or at any later moment) is STOP: it never breaks a
// connection or the database engine, whatever call it lands in.
TEST(Command, InterruptAtAnyMomentIsStopNeverAFailure) {
  for (int delay : {0, 5, 10, 20, 40, 70, 120}) {
    SCOPED_TRACE("SIGINT after " + std::to_string(delay) + " ms");
    Pair pair;
    Result r = pair.Run({"--quiet"}, false, delay);
    // Stopped, or finished when the small run was over before the signal came.
    EXPECT_TRUE(r.status == 3 || r.status == 0) << "exit " << r.status << "\n" << r.err;
    // A stopped run notes what it did not do.
    if (r.status == 3)
      EXPECT_EQ(r.out.rfind("The salvage was stopped: ", 0), 0u) << r.out;
    else
      EXPECT_EQ(r.out, "");
    EXPECT_TRUE(EndsWith(r.err, "Error count 0\n")) << r.err;
  }
}

TEST(Command, UsageErrorsExitTwo) {
  TempDatabase destination({}, "destination.fdb");
  const std::string path = destination.path();
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  };
  const Case cases[] = {
      {{}, "expected SOURCE and DESTINATION, got 0 paths"},
      {{path}, "expected SOURCE and DESTINATION, got 1 path"},
      {{path, path, path}, "expected SOURCE and DESTINATION, got 3 paths"},
      {{"--no-such-option", path, path}, "unknown option --no-such-option"},
      {{path, "-qx", path}, "unknown option -qx"},
      {{"--quiet=yes", path, path}, "unknown option --quiet=yes"},
      {{"--errors"}, "option --errors needs a file name"},
      {{path, path, "--exclude"}, "option --exclude needs a file name"},
      {{"--exclude=", path, path}, "option --exclude needs a file name"},
      // After "--" an option's name is a path.
      {{"--", "--quiet", path, path}, "expected SOURCE and DESTINATION, got 3 paths"},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    Result r = RunCommand(destination.folder(), c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "data-salvage-cli: " + c.problem + "\nTry 'data-salvage-cli --help' for more information.\n");
  }
  Result help = RunCommand(destination.folder(), {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Exit status"), std::string::npos);
  // The last of --help and --version counts.
  Result version = RunCommand(destination.folder(), {"--help", "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("data-salvage-cli ", 0), 0u) << version.out;
}

// The engine's EMPLOYEE example through the real command, in both dialects: its foreign-key cycle and
// self-reference cost no row; only the three SALES rows that the schema's CHECK refuses are missing, each
// logged once.
TEST(Command, EmployeeExampleArrivesButForTheRowsItsCheckRefuses) {
  for (int dialect : {3, 1}) {
    SCOPED_TRACE("dialect " + std::to_string(dialect));
    testsupport::EmployeePair pair(dialect);
    Result r = RunCommand(pair.destination.folder(), {"--quiet", pair.source.path(), pair.destination.path()});
    EXPECT_EQ(r.status, 1) << r.err;
    // A message may go on over several lines; each logged message begins one with "Unable to".
    int refused = 0;
    for (std::size_t at = 0; at < r.out.size();) {
      const std::size_t end = std::min(r.out.find('\n', at), r.out.size());
      const std::string line = r.out.substr(at, end - at);
      if (line.rfind("Unable to", 0) == 0) {
        ++refused;
        EXPECT_EQ(line.rfind("Unable to post the record Operation violates CHECK constraint ", 0), 0u) << line;
      }
      at = end + 1;
    }
    EXPECT_EQ(refused, 3) << r.out;
    const auto differences = testsupport::CompareAllRows(pair.source, pair.destination);
    ASSERT_EQ(differences.size(), 1u) << testsupport::Describe(differences);
    EXPECT_EQ(differences[0].table, "SALES");
    EXPECT_EQ(differences[0].missing.size(), 3u);
    EXPECT_TRUE(differences[0].extra.empty());
    // Its plain indices (NAMEX, CHANGEX, ...), inactive during the copy, were all rebuilt.
    EXPECT_EQ(pair.destination.Rows("SELECT COUNT(*) FROM RDB$INDICES WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 "
                                    "AND RDB$INDEX_INACTIVE = 1").at(0).at(0).AsInteger(), 0);
    EXPECT_EQ(pair.destination.Rows("SELECT COUNT(*) FROM EMPLOYEE WHERE LAST_NAME > '' "
                                    "PLAN (EMPLOYEE INDEX (NAMEX))").at(0).at(0).AsInteger(),
              pair.source.Count("EMPLOYEE"));
  }
}

}  // namespace
