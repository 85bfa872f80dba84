// What the command must never do, shown on real database pairs and real processes: write into the source,
// lose a path, leave the password in a core file, call a lost destination a success, let the database engine
// take a stop signal, wait on a FIFO in place of a file, or leave the destination's settings switched off for
// good when it is killed; and what it says when a file it needs is held, removed or not what it should be.

#include "db/database.h"
#include "tests/support/temp_database.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <optional>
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

// The command started as a process group of its own (as a terminal or service manager starts it), output
// caught in files of its folder, credentials looked up in <folder>/config, its notes kept in <folder>/state,
// the folder its working directory. An environment entry "-NAME" leaves NAME out.
class Command {
 public:
  Command(const std::string& folder, const std::vector<std::string>& args,
          const std::vector<std::string>& environment = {}, const std::vector<std::string>& prefix = {})
      : outPath_(folder + "/stdout.txt"), errPath_(folder + "/stderr.txt") {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&files, folder.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> left = {"XDG_CONFIG_HOME", "XDG_STATE_HOME"};
    for (const auto& entry : environment) {
      if (entry.rfind('-', 0) == 0) left.push_back(entry.substr(1));
      else if (const auto equals = entry.find('='); equals != std::string::npos) left.push_back(entry.substr(0, equals));
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      if (std::find(left.begin(), left.end(), name) == left.end()) env.push_back(entry);
    }
    const auto given = [&](const std::string& name) {
      return std::find_if(environment.begin(), environment.end(), [&](const std::string& entry) {
               return entry.rfind(name + "=", 0) == 0 || entry == "-" + name;
             }) != environment.end();
    };
    if (!given("XDG_CONFIG_HOME")) env.push_back("XDG_CONFIG_HOME=" + folder + "/config");
    if (!given("XDG_STATE_HOME")) env.push_back("XDG_STATE_HOME=" + folder + "/state");
    for (const auto& entry : environment)
      if (entry.rfind('-', 0) != 0) env.push_back(entry);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings = prefix;
    argStrings.push_back(DATA_SALVAGE_CLI);
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &files, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
  }
  ~Command() {
    if (pid_ > 0 && !ended_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  pid_t pid() const { return pid_; }
  bool Started() const { return pid_ > 0; }

  // Waits until standard error holds the text (the run has reached that point); false when the command ended
  // first or a minute passed.
  bool WaitForError(const std::string& text) {
    auto shown = [&] { return ReadFile(errPath_).find(text) != std::string::npos; };
    return testsupport::WaitUntil([&] { return shown() || Ended(); }) && shown();
  }

  // The worker process running under the command now (its only child once the run has begun).
  std::optional<pid_t> Worker() const {
    std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
    pid_t child = 0;
    if (children >> child) return child;
    return std::nullopt;
  }

  bool Ended() {
    if (ended_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ended_ = true;
      status_ = status;
    }
    return ended_;
  }
  // Whether the command ends within the time given.
  bool EndsWithin(std::chrono::seconds time) {
    return testsupport::WaitUntil([&] { return Ended(); }, time);
  }
  // The wait status once the command has ended.
  int Wait() {
    while (!ended_) {
      int status = 0;
      if (::waitpid(pid_, &status, 0) == pid_) {
        ended_ = true;
        status_ = status;
      }
    }
    return status_;
  }
  // The exit status, -1 when it did not exit normally.
  int ExitStatus() {
    const int status = Wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Out() const { return ReadFile(outPath_); }
  std::string Err() const { return ReadFile(errPath_); }

 private:
  std::string outPath_, errPath_;
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

const std::vector<std::string> kSchema = {
    "CREATE TABLE MASTERS (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(20))",
    "CREATE TABLE PLAIN_ROWS (ID INTEGER, NOTE VARCHAR(40))",
    "CREATE TABLE ZZ_LAST (ID INTEGER)",
    "CREATE GENERATOR G_ONE",
};

// A source with a few rows, or with many rows in PLAIN_ROWS, so that its copy takes long enough to act on the
// run while it goes on (seconds, where acting takes milliseconds).
std::vector<std::string> SourceStatements(int plainRows) {
  auto statements = kSchema;
  statements.insert(statements.end(), {"INSERT INTO MASTERS VALUES (1, 'one')", "INSERT INTO MASTERS VALUES (2, 'two')",
                                       "INSERT INTO ZZ_LAST VALUES (1)", "SET GENERATOR G_ONE TO 41"});
  statements.push_back("EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN WHILE (I <= " + std::to_string(plainRows) +
                       ") DO BEGIN INSERT INTO PLAIN_ROWS VALUES (:I, 'row number ' || :I); I = I + 1; END END");
  return statements;
}

constexpr int kManyRows = 200000;  // rows go in groups: a second or more, on any machine

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

const char* const kSameFile =
    "The destination is the source database itself. Please select another database as the destination.\n";

// The same file through four paths is refused before anything opens the destination: not a row is added to
// the source.
TEST(Safety, SourceAsDestinationThroughAnyPathIsRefused) {
  TempDatabase source(SourceStatements(10), "source.fdb");
  const std::string folder = source.folder();
  std::filesystem::create_symlink(source.path(), folder + "/link.fdb");
  std::filesystem::create_hard_link(source.path(), folder + "/hard.fdb");
  std::filesystem::create_directory(folder + "/sub");
  const std::vector<std::string> destinations = {source.path(), folder + "/link.fdb", folder + "/sub/../source.fdb",
                                                 folder + "/hard.fdb", "source.fdb"};
  for (const auto& destination : destinations) {
    SCOPED_TRACE(destination);
    Command command(folder, {"--quiet", source.path(), destination});
    ASSERT_TRUE(command.Started());
    EXPECT_EQ(command.ExitStatus(), 2);
    EXPECT_EQ(command.Out(), "");
    EXPECT_EQ(command.Err(), kSameFile);
  }
  EXPECT_EQ(source.Count("MASTERS"), 2);
  EXPECT_EQ(source.Count("PLAIN_ROWS"), 10);
}

// Paths with characters beyond ASCII, as the file system holds them, for both databases.
TEST(Safety, PathsWithAnyCharactersOpen) {
  TempDatabase source(SourceStatements(100), "source.fdb");
  TempDatabase destination(kSchema, "destination.fdb");
  // Made under plain names, then renamed: only the programs are asked to open the other names.
  const std::string folder = destination.folder() + "/数据 é";
  std::filesystem::create_directory(folder);
  const std::string sourcePath = folder + "/source é ü.fdb", destinationPath = folder + "/目的地.fdb";
  std::filesystem::copy_file(source.path(), sourcePath);
  std::filesystem::copy_file(destination.path(), destinationPath);
  for (const char* locale : {"LC_ALL=C.UTF-8", "LC_ALL=C"}) {
    SCOPED_TRACE(locale);
    Command command(destination.folder(), {"--quiet", sourcePath, destinationPath}, {locale});
    ASSERT_TRUE(command.Started());
    EXPECT_EQ(command.ExitStatus(), 0) << command.Err();
    EXPECT_EQ(command.Out(), "");
    // Copied whole: the renamed destination holds every row.
    std::filesystem::rename(destinationPath, destination.path());
    EXPECT_EQ(destination.Count("MASTERS"), 2);
    EXPECT_EQ(destination.Count("PLAIN_ROWS"), 100);
    EXPECT_EQ(destination.Rows("SELECT GEN_ID(G_ONE, 0) FROM RDB$DATABASE").at(0).at(0).AsInteger(), 42);
    destination.Execute(
        {"DELETE FROM MASTERS", "DELETE FROM PLAIN_ROWS", "DELETE FROM ZZ_LAST", "SET GENERATOR G_ONE TO 0"});
    std::filesystem::rename(destination.path(), destinationPath);
  }
}

bool CoreFilesArePlainFiles() {
  const std::string pattern = ReadFile("/proc/sys/kernel/core_pattern");
  return !pattern.empty() && pattern[0] != '|' && pattern.find('/') == std::string::npos;
}

std::vector<std::string> CoreFiles(const std::string& folder) {
  std::vector<std::string> cores;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().rfind("core", 0) == 0) cores.push_back(entry.path().string());
  return cores;
}

// Core dumps allowed as far as the system lets a user allow them, in the test process and so in the command.
class CoreDumpsAllowed {
 public:
  CoreDumpsAllowed() {
    ::getrlimit(RLIMIT_CORE, &previous_);
    rlimit all = previous_;
    all.rlim_cur = all.rlim_max;
    allowed_ = ::setrlimit(RLIMIT_CORE, &all) == 0 && all.rlim_cur != 0;
  }
  ~CoreDumpsAllowed() { ::setrlimit(RLIMIT_CORE, &previous_); }
  bool allowed() const { return allowed_; }

 private:
  rlimit previous_{};
  bool allowed_ = false;
};

// The worker holds the password and runs the engine that crashes on damaged files; the command holds the
// password too. Neither leaves a core file, whatever the limit it was started with.
TEST(Safety, NoCoreFileWhenAWorkerOrTheCommandCrashes) {
  if (!CoreFilesArePlainFiles())
    GTEST_SKIP() << "core files are handed to a program here (core_pattern), not written where a test sees them";
  CoreDumpsAllowed cores;
  if (!cores.allowed()) GTEST_SKIP() << "core dumps cannot be allowed here (hard limit 0)";
  TempDatabase source(SourceStatements(kManyRows), "source.fdb");
  TempDatabase destination(kSchema, "destination.fdb");
  {
    Command command(destination.folder(), {source.path(), destination.path()});
    ASSERT_TRUE(command.Started());
    ASSERT_TRUE(command.WaitForError("Transfering records from table PLAIN_ROWS")) << command.Err();
    const auto worker = command.Worker();
    ASSERT_TRUE(worker.has_value());
    ::kill(*worker, SIGSEGV);
    // The run logs the worker's end and carries on with a new one.
    EXPECT_EQ(command.ExitStatus(), 1) << command.Err();
    EXPECT_NE(command.Out().find("signal 11"), std::string::npos) << command.Out();
  }
  {
    Command command(destination.folder(), {source.path(), destination.path()});
    ASSERT_TRUE(command.Started());
    ASSERT_TRUE(command.WaitForError("Transfering records from table PLAIN_ROWS")) << command.Err();
    ::kill(command.pid(), SIGSEGV);
    const int status = command.Wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_FALSE(WCOREDUMP(status));
  }
  EXPECT_EQ(CoreFiles(destination.folder()), std::vector<std::string>{});
}

// A destination removed while the run writes into it: the rows went with the removed file, so the run ends
// with an error, never with success.
TEST(Safety, DestinationRemovedDuringTheRunIsAnError) {
  TempDatabase source(SourceStatements(kManyRows), "source.fdb");
  TempDatabase destination(kSchema, "destination.fdb");
  Command command(destination.folder(), {source.path(), destination.path()});
  ASSERT_TRUE(command.Started());
  ASSERT_TRUE(command.WaitForError("Transfering records from table PLAIN_ROWS")) << command.Err();
  ASSERT_FALSE(command.Ended()) << "the run ended before the destination could be removed";
  std::filesystem::remove(destination.path());
  EXPECT_EQ(command.ExitStatus(), 2) << command.Err();
  EXPECT_NE(command.Err().find("The destination database " + destination.path() +
                               " was removed or replaced during the salvage"),
            std::string::npos)
      << command.Err();
}

// The rejects file's folder removed while the run goes on: what it held is gone, and the command says so, counts
// it as an error and exits 2, never 0.
TEST(Safety, RejectsFileRemovedDuringTheRunIsAnError) {
  constexpr int kRows = kManyRows / 4;  // still a second or so to act in
  TempDatabase source(SourceStatements(kRows), "source.fdb");
  TempDatabase destination(kSchema, "destination.fdb");
  const std::string out = destination.folder() + "/out", rejects = out + "/rejects.csv";
  std::filesystem::create_directory(out);
  Command command(destination.folder(), {"--rejects", rejects, source.path(), destination.path()});
  ASSERT_TRUE(command.Started());
  ASSERT_TRUE(command.WaitForError("Transfering records from table PLAIN_ROWS")) << command.Err();
  ASSERT_FALSE(command.Ended()) << "the run ended before the folder could be removed";
  std::filesystem::remove_all(out);
  EXPECT_EQ(command.ExitStatus(), 2) << command.Err();
  const std::string message = "The rejects file " + rejects + " was removed during the run: its entries are lost";
  EXPECT_EQ(command.Out(), message + "\n");
  EXPECT_NE(command.Err().find("Error count 1\n" + message + ".\n"), std::string::npos) << command.Err();
  EXPECT_EQ(destination.Count("PLAIN_ROWS"), kRows);
}

// SIGTERM or SIGINT sent to the whole process group (a service manager's stop, a terminal's Ctrl-C) is the
// STOP button: the run stops cleanly with exit 3, whatever the worker's engine was doing.
TEST(Safety, StopSignalToTheWholeProcessGroupIsStop) {
  TempDatabase source(SourceStatements(kManyRows), "source.fdb");
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    TempDatabase destination(kSchema, "destination.fdb");
    Command command(destination.folder(), {source.path(), destination.path()});
    ASSERT_TRUE(command.Started());
    ASSERT_TRUE(command.WaitForError("Transfering records from table PLAIN_ROWS")) << command.Err();
    ::kill(-command.pid(), signal);
    EXPECT_EQ(command.ExitStatus(), 3) << command.Err();
    // The table before was copied; the stop took effect when the next table began: no rows there, and
    // the generators were left alone. The log says so, in a line that is not an error.
    EXPECT_EQ(command.Out(), "The salvage was stopped: 1 table was not copied and the generators were not set\n");
    EXPECT_TRUE(EndsWith(command.Err(), "Error count 0\n")) << command.Err();
    EXPECT_EQ(destination.Count("MASTERS"), 2);
    EXPECT_EQ(destination.Count("ZZ_LAST"), 0);
    EXPECT_EQ(destination.Rows("SELECT GEN_ID(G_ONE, 0) FROM RDB$DATABASE").at(0).at(0).AsInteger(), 0);
  }
}

// The destination's settings that a run switches off, read back from the database.
std::string SwitchedState(const TempDatabase& database) {
  testsupport::Connection connection(database);
  const bool forcedWrites = connection.database.ForcedWrites();
  connection.database.Disconnect();
  return "forced writes " + std::to_string(forcedWrites) + ", trigger inactive " +
         std::to_string(database.Rows("SELECT COALESCE(RDB$TRIGGER_INACTIVE, 0) FROM RDB$TRIGGERS "
                                      "WHERE RDB$TRIGGER_NAME = 'PLAIN_NOTE'").at(0).at(0).AsInteger()) +
         ", index inactive " +
         std::to_string(database.Rows("SELECT COALESCE(RDB$INDEX_INACTIVE, 0) FROM RDB$INDICES "
                                      "WHERE RDB$INDEX_NAME = 'PLAIN_NOTE_INDEX'").at(0).at(0).AsInteger());
}

// A destination with a trigger that rewrites every row it is given and an index that a copy into it switches
// off, so that a run which leaves either on or off shows.
std::vector<std::string> WatchedSchema() {
  std::vector<std::string> schema = kSchema;
  schema.push_back("CREATE TRIGGER PLAIN_NOTE FOR PLAIN_ROWS ACTIVE BEFORE INSERT AS BEGIN NEW.NOTE = 'changed'; END");
  schema.push_back("CREATE INDEX PLAIN_NOTE_INDEX ON PLAIN_ROWS (NOTE)");
  return schema;
}

const char* const kWatchedBefore = "forced writes 1, trigger inactive 0, index inactive 0";

// Runs the command in folder and kills it outright (SIGKILL to it and its worker) while it copies PLAIN_ROWS.
void KillMidCopy(const std::string& folder, const std::vector<std::string>& args,
                 const std::vector<std::string>& environment = {}) {
  Command command(folder, args, environment);
  ASSERT_TRUE(command.Started());
  ASSERT_TRUE(command.WaitForError("Transfering records from table PLAIN_ROWS")) << command.Err();
  const std::optional<pid_t> worker = command.Worker();
  ::kill(-command.pid(), SIGKILL);
  if (worker) ::kill(*worker, SIGKILL);
  command.Wait();
  // The worker's end lets the file go; the next attach waits for nothing.
  if (worker) testsupport::WaitUntil([&] { return ::kill(*worker, 0) != 0; });
}

const char* const kPutBackNow =
    "An earlier run into this destination database ended without switching its settings back on; they are "
    "switched back on now: primary key INTEG_2 of table MASTERS, index PLAIN_NOTE_INDEX, trigger PLAIN_NOTE, "
    "forced writes\n";

// A command killed outright cannot put back the destination's settings. The next run into the same file puts
// them back before anything else and says so; a file made anew at that path is left as it is.
TEST(Safety, SettingsLeftOffByAKilledCommandArePutBackByTheNextRunIntoTheFile) {
  TempDatabase source(SourceStatements(kManyRows), "source.fdb");
  const std::vector<std::string> schema = WatchedSchema();
  TempDatabase destination(schema, "destination.fdb");
  const std::string folder = destination.folder();
  const std::string before = SwitchedState(destination);
  ASSERT_EQ(before, kWatchedBefore);
  const std::string killedState = "forced writes 0, trigger inactive 1, index inactive 1";
  auto killMidCopy = [&](const std::vector<std::string>& options) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {source.path(), destination.path()});
    KillMidCopy(folder, args);
  };

  killMidCopy({});
  ASSERT_EQ(SwitchedState(destination), killedState);
  {
    Command again(folder, {"--quiet", source.path(), destination.path()});
    ASSERT_TRUE(again.Started());
    EXPECT_EQ(again.ExitStatus(), 1) << again.Err();
    // Its first line; MASTERS' rows, copied by the killed run already, are then refused as duplicates.
    EXPECT_EQ(again.Out().rfind(kPutBackNow, 0), 0u)
        << again.Out();
    // MASTERS' key is off only until that put-back: the check does not take the table for one without a key.
    EXPECT_EQ(again.Err().find("no primary or unique key"), std::string::npos) << again.Err();
  }
  EXPECT_EQ(SwitchedState(destination), before);
  // The trigger changed none of the rows either run copied.
  EXPECT_EQ(destination.Rows("SELECT COUNT(*) FROM PLAIN_ROWS WHERE NOTE = 'changed'").at(0).at(0).AsInteger(), 0);

  // Killed again (PLAIN_ROWS holds rows now: its index stays active, and it is copied again only when asked),
  // and the file then made anew, without forced writes: that file is none of the note's.
  killMidCopy({"--copy-keyless-again"});
  ASSERT_EQ(SwitchedState(destination), "forced writes 0, trigger inactive 1, index inactive 0");
  TempDatabase fresh(schema, "fresh.fdb");
  { testsupport::Connection unforced(fresh, testsupport::kDestinationSide, testsupport::WithoutForcedWrites); }
  std::filesystem::remove(destination.path());
  std::filesystem::copy_file(fresh.path(), destination.path());
  const std::string made = "forced writes 0, trigger inactive 0, index inactive 0";
  ASSERT_EQ(SwitchedState(destination), made);
  Command third(folder, {"--quiet", source.path(), destination.path()});
  ASSERT_TRUE(third.Started());
  EXPECT_EQ(third.ExitStatus(), 0) << third.Err();
  EXPECT_EQ(third.Out(), "");
  EXPECT_EQ(SwitchedState(destination), made);
  EXPECT_EQ(destination.Count("PLAIN_ROWS"), kManyRows);
}

// The notes of the destination's settings in a folder of notes, left behind by runs that did not end.
std::size_t NotesIn(const std::string& folder) {
  std::error_code error;
  std::size_t notes = 0;
  for (std::filesystem::directory_iterator entry(folder + "/DataSalvage/pending", error), end; !error && entry != end;
       entry.increment(error))
    ++notes;
  return notes;
}

// Two runs into one destination, the second started a moment after the first, through the same path or a
// link to the file: the one that comes second is refused at its check and switches nothing; the other copies
// its rows once, with the destination's trigger off, and puts every setting back.
TEST(Safety, TwoRunsIntoOneDestinationTheSecondIsRefusedAndNothingIsLeftOff) {
  TempDatabase first(SourceStatements(kManyRows), "first.fdb");
  TempDatabase second(SourceStatements(kManyRows), "second.fdb");
  const char* const busy = "Another salvage is writing to this destination.\n";
  const int offsetsMs[] = {0, 10, 50, 200};
  const char* const ways[] = {"the same path", "a symbolic link", "a hard link"};
  for (int trial = 0; trial < 4; ++trial) {
    SCOPED_TRACE(std::string(ways[trial % 3]) + ", started " + std::to_string(offsetsMs[trial]) + " ms apart");
    TempDatabase destination(WatchedSchema(), "destination.fdb");
    const std::string folder = destination.folder();
    std::string path = destination.path();
    if (trial % 3 == 1) std::filesystem::create_symlink(destination.path(), path = folder + "/link.fdb");
    if (trial % 3 == 2) std::filesystem::create_hard_link(destination.path(), path = folder + "/hard.fdb");
    for (const char* sub : {"/a", "/b"}) std::filesystem::create_directory(folder + sub);
    Command a(folder + "/a", {"--quiet", first.path(), destination.path()});
    std::this_thread::sleep_for(std::chrono::milliseconds(offsetsMs[trial]));
    Command b(folder + "/b", {"--quiet", second.path(), path});
    ASSERT_TRUE(a.Started() && b.Started());
    const int statusA = a.ExitStatus(), statusB = b.ExitStatus();
    const bool aRefused = statusA == 2 && a.Err() == busy, bRefused = statusB == 2 && b.Err() == busy;
    EXPECT_TRUE((aRefused && statusB == 0) || (bRefused && statusA == 0))
        << "first: " << statusA << " " << a.Err() << "\nsecond: " << statusB << " " << b.Err();
    EXPECT_EQ(SwitchedState(destination), kWatchedBefore);
    EXPECT_EQ(destination.Count("PLAIN_ROWS"), kManyRows);
    EXPECT_EQ(destination.Rows("SELECT COUNT(*) FROM PLAIN_ROWS WHERE NOTE = 'changed'").at(0).at(0).AsInteger(), 0);
    EXPECT_EQ(NotesIn(folder + "/a/state") + NotesIn(folder + "/b/state"), 0u);
  }
}

// Where the notes cannot go to the usual folder ($XDG_STATE_HOME below a file, or neither it nor HOME set),
// the run notes its settings in the next folder that can hold them before it switches any; killed, it leaves
// them there, and the next run, through a symbolic link to the file, finds the note and puts them back.
TEST(Safety, SettingsOfAKilledRunArePutBackWhereverTheNoteWentAndThroughALink) {
  TempDatabase source(SourceStatements(kManyRows), "source.fdb");
  struct Case {
    const char* what;
    std::vector<std::string> environment;  // for both runs; <folder> stands for the destination's folder
  };
  const std::vector<Case> cases = {
      {"state folder below a file", {"XDG_STATE_HOME=<folder>/destination.fdb/state", "HOME=<folder>/home"}},
      {"neither XDG_STATE_HOME nor HOME set", {"-XDG_STATE_HOME", "-HOME"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDatabase destination(WatchedSchema(), "destination.fdb");
    const std::string folder = destination.folder();
    std::vector<std::string> environment;
    for (std::string entry : c.environment) {
      if (const auto at = entry.find("<folder>"); at != std::string::npos) entry.replace(at, 8, folder);
      environment.push_back(entry);
    }
    KillMidCopy(folder, {source.path(), destination.path()}, environment);
    ASSERT_EQ(SwitchedState(destination), "forced writes 0, trigger inactive 1, index inactive 1");
    std::filesystem::create_symlink(destination.path(), folder + "/link.fdb");
    Command again(folder, {"--quiet", source.path(), folder + "/link.fdb"}, environment);
    ASSERT_TRUE(again.Started());
    again.Wait();
    EXPECT_EQ(again.Out().rfind(kPutBackNow, 0), 0u) << again.Out() << again.Err();
    EXPECT_EQ(SwitchedState(destination), kWatchedBefore);
    // The note is gone with the settings it noted.
    Command third(folder, {"--quiet", source.path(), destination.path()}, environment);
    ASSERT_TRUE(third.Started());
    third.Wait();
    EXPECT_EQ(third.Out().find("An earlier run"), std::string::npos) << third.Out();
  }
}

// A table without a key that already holds rows (an earlier run copied them, whole or in part) is not filled
// again blindly: the check warns, the run skips it and logs why, and only --copy-keyless-again copies it
// again. A table with a primary key refuses the rows it holds already, as ever.
TEST(Safety, ARunAfterAnEarlierOneDoesNotFillAKeylessTableTwiceUnlessAsked) {
  TempDatabase source(SourceStatements(500), "source.fdb");
  TempDatabase destination(kSchema, "destination.fdb");
  const std::string folder = destination.folder();
  {
    Command firstRun(folder, {"--quiet", source.path(), destination.path()});
    ASSERT_EQ(firstRun.ExitStatus(), 0) << firstRun.Err();
  }
  const std::string warning =
      "Warning: Tables PLAIN_ROWS, ZZ_LAST have no primary or unique key and already hold rows in the destination, "
      "perhaps copied by an earlier run that was interrupted: copied again, every such row would be there twice. ";
  {
    Command again(folder, {"--quiet", source.path(), destination.path()});
    EXPECT_EQ(again.ExitStatus(), 1);
    EXPECT_EQ(again.Err().rfind(warning + "They are skipped; --copy-keyless-again copies them again.\n", 0), 0u)
        << again.Err();
    for (const char* table : {"PLAIN_ROWS", "ZZ_LAST"})
      EXPECT_NE(again.Out().find(std::string("Table ") + table +
                                 " has no primary or unique key and already held rows when the salvage started (an "
                                 "earlier run may have copied them): it is skipped, so that no row goes in twice; "
                                 "empty it and run the salvage again to copy it\n"),
                std::string::npos)
          << again.Out();
    EXPECT_EQ(destination.Count("PLAIN_ROWS"), 500);
    EXPECT_EQ(destination.Count("ZZ_LAST"), 1);
    EXPECT_EQ(destination.Count("MASTERS"), 2);
  }
  {
    Command asked(folder, {"--quiet", "--copy-keyless-again", source.path(), destination.path()});
    EXPECT_EQ(asked.ExitStatus(), 1);  // MASTERS' rows refused as duplicates
    EXPECT_EQ(asked.Err().rfind(warning + "They are copied again (--copy-keyless-again).\n", 0), 0u) << asked.Err();
    EXPECT_NE(asked.Out().find("Table PLAIN_ROWS has no primary or unique key and already held rows when the salvage "
                               "started: its rows are copied again, as chosen, and rows an earlier run copied may be "
                               "there twice\n"),
              std::string::npos)
        << asked.Out();
    EXPECT_EQ(destination.Count("PLAIN_ROWS"), 1000);
    EXPECT_EQ(destination.Count("ZZ_LAST"), 2);
    EXPECT_EQ(destination.Count("MASTERS"), 2);
  }
}

// The pages of a database file that differ between two copies of it, with the type of each (its first byte).
std::vector<std::pair<std::size_t, int>> ChangedPages(const std::string& before, const std::string& after) {
  std::vector<std::pair<std::size_t, int>> changed;
  if (before.size() < 18) return changed;
  const std::size_t pageSize =
      static_cast<unsigned char>(before[16]) | static_cast<std::size_t>(static_cast<unsigned char>(before[17])) << 8;
  for (std::size_t page = 0; page * pageSize < std::max(before.size(), after.size()); ++page) {
    const std::string a = before.substr(std::min(before.size(), page * pageSize), pageSize);
    const std::string b = after.substr(std::min(after.size(), page * pageSize), pageSize);
    if (a != b) changed.emplace_back(page, b.empty() ? -1 : static_cast<unsigned char>(b[0]));
  }
  return changed;
}

bool Shell(const std::string& command);

// A run that sets generators reads each from the source without the engine collecting the old versions of
// RDB$GENERATORS it meets there: of the source's pages only the header (type 1) and the transaction
// inventory (type 3) change, as with any file the engine opens. The source is made by isql, as a user's
// database is, with old versions of generators in RDB$GENERATORS.
TEST(Safety, SettingGeneratorsChangesNoPageOfTheSourceButHeaderAndTransactionInventory) {
  // A generator dropped, and another restarted, each in a transaction of its own.
  const std::string script =
      "CREATE TABLE MASTERS (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(20));\n"
      "CREATE TABLE PLAIN_ROWS (ID INTEGER, NOTE VARCHAR(40));\n"
      "CREATE TABLE ZZ_LAST (ID INTEGER);\n"
      "CREATE GENERATOR G_ONE; CREATE GENERATOR G_TWO; CREATE GENERATOR G_GONE; CREATE GENERATOR G_FOUR;\n"
      "COMMIT;\n"
      "DROP GENERATOR G_GONE;\n"
      "COMMIT;\n"
      "ALTER SEQUENCE G_TWO RESTART WITH 100;\n"
      "COMMIT;\n"
      "SET GENERATOR G_ONE TO 41;\n"
      "INSERT INTO MASTERS VALUES (1, 'one');\n"
      "COMMIT;\n";
  std::vector<std::string> destinationDdl = kSchema;
  destinationDdl.insert(destinationDdl.end(), {"CREATE GENERATOR G_TWO", "CREATE GENERATOR G_FOUR"});
  TempDatabase source(
      [&](const std::string& path) {
        const std::string file = path + ".sql";
        std::ofstream(file) << "CREATE DATABASE '" << path
                            << "' USER 'SYSDBA' PASSWORD 'masterkey' PAGE_SIZE 4096;\n" << script;
        ASSERT_TRUE(Shell("isql-fb -q -bail -i '" + file + "'")) << script;
      },
      "source.fdb", 3);
  TempDatabase destination(destinationDdl, "destination.fdb");
  const std::string before = ReadFile(source.path());
  ASSERT_GT(before.size(), 4096u);
  Command command(destination.folder(), {"--quiet", source.path(), destination.path()});
  ASSERT_TRUE(command.Started());
  EXPECT_EQ(command.ExitStatus(), 0) << command.Err();
  for (const auto& [page, type] : ChangedPages(before, ReadFile(source.path())))
    EXPECT_TRUE(type == 1 || type == 3) << "page " << page << " of type " << type << " changed";
  EXPECT_EQ(destination.Rows("SELECT GEN_ID(G_ONE, 0) FROM RDB$DATABASE").at(0).at(0).AsInteger(), 42);
  EXPECT_EQ(destination.Rows("SELECT GEN_ID(G_TWO, 0) FROM RDB$DATABASE").at(0).at(0).AsInteger(), 101);
}

// Runs a shell command; true when it exits 0.
bool Shell(const std::string& command) {
  const int status = std::system((command + " > /dev/null 2>&1").c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A source the user may only read (mode 0444, the command run as an unprivileged user) is salvaged whole
// through a private copy, and stays byte for byte as it was.
TEST(Safety, ReadOnlySourceIsSalvagedThroughACopyAndNotTouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the command as another user";
  const std::vector<std::string> asNobody = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  if (!Shell("setpriv --reuid=nobody --regid=nogroup --clear-groups test -x " + std::string(DATA_SALVAGE_CLI)))
    GTEST_SKIP() << "the user nobody cannot run the command from this build folder";
  TempDatabase source(SourceStatements(500), "source.fdb");
  TempDatabase destination(kSchema, "destination.fdb");
  const std::string folder = destination.folder();
  // Folders the user may enter and write: the destination's, the engine's lock files, the temporary folder.
  ::chmod(folder.c_str(), 0755);
  ::chmod(source.folder().c_str(), 0755);
  ::chmod(source.path().c_str(), 0444);
  for (const char* sub : {"/lock", "/tmp"}) std::filesystem::create_directory(folder + sub);
  for (const std::string& path : {folder, folder + "/lock", folder + "/tmp", destination.path()})
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << path;
  const std::string before = ReadFile(source.path());
  struct stat statBefore {};
  ::stat(source.path().c_str(), &statBefore);

  Command command(folder, {source.path(), destination.path()},
                  {"FIREBIRD_LOCK=" + folder + "/lock", "TMPDIR=" + folder + "/tmp", "HOME=" + folder}, asNobody);
  ASSERT_TRUE(command.Started());
  EXPECT_EQ(command.ExitStatus(), 0) << command.Err();
  // The log says so (not an error), and the copy is gone afterwards.
  EXPECT_EQ(command.Out().rfind("The source database " + source.path() +
                                    " cannot be opened for writing (Permission denied); it is read through a copy in " +
                                    folder + "/tmp/",
                                0),
            0u)
      << command.Out();
  EXPECT_TRUE(EndsWith(command.Err(), "Error count 0\n")) << command.Err();
  EXPECT_TRUE(std::filesystem::is_empty(folder + "/tmp"));
  EXPECT_EQ(destination.Count("MASTERS"), 2);
  EXPECT_EQ(destination.Count("PLAIN_ROWS"), 500);
  EXPECT_TRUE(ReadFile(source.path()) == before) << "the source's bytes changed";
  struct stat statAfter {};
  ::stat(source.path().c_str(), &statAfter);
  EXPECT_EQ(statAfter.st_mtim.tv_sec, statBefore.st_mtim.tv_sec);
  EXPECT_EQ(statAfter.st_mtim.tv_nsec, statBefore.st_mtim.tv_nsec);
}

// Another user runs the command after root has: the database engine's default lock folder in the temporary
// folder, once made by root's engine (mode 0770), is closed to that user, so each user's runs have a lock
// folder of their own. Neither run names one (FIREBIRD_LOCK unset).
TEST(Safety, AnotherUserRunsTheCommandAfterRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the command runs as root, then as the user nobody";
  const std::vector<std::string> asNobody = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  if (!Shell("setpriv --reuid=nobody --regid=nogroup --clear-groups test -x " + std::string(DATA_SALVAGE_CLI)))
    GTEST_SKIP() << "the user nobody cannot run the command from this build folder";
  TempDatabase source(SourceStatements(200), "source.fdb");
  TempDatabase rootDestination(kSchema, "destination.fdb");
  TempDatabase destination(kSchema, "destination.fdb");
  const std::vector<std::string> noLockFolder = {"-FIREBIRD_LOCK", "-XDG_RUNTIME_DIR", "-TMPDIR"};
  {
    Command asRoot(rootDestination.folder(), {"--quiet", source.path(), rootDestination.path()}, noLockFolder);
    ASSERT_EQ(asRoot.ExitStatus(), 0) << asRoot.Err();
  }
  // The user may enter the folders, write both databases (the source too, or it is read through a copy) and
  // its own notes.
  const std::string folder = destination.folder();
  for (const std::string& path : {folder, source.folder()}) ::chmod(path.c_str(), 0755);
  std::filesystem::create_directory(folder + "/state");
  for (const std::string& path : {folder, folder + "/state", destination.path(), source.path()})
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << path;
  std::vector<std::string> environment = noLockFolder;
  environment.push_back("HOME=" + folder);
  Command command(folder, {"--quiet", source.path(), destination.path()}, environment, asNobody);
  ASSERT_TRUE(command.Started());
  EXPECT_EQ(command.ExitStatus(), 0) << command.Err();
  EXPECT_EQ(command.Out(), "");
  EXPECT_EQ(destination.Count("PLAIN_ROWS"), 200);
  EXPECT_EQ(destination.Count("MASTERS"), 2);
}

// A destination another program holds open: the fixed message, then the database engine's reason.
TEST(Safety, LockedDestinationShowsTheEnginesReason) {
  TempDatabase source(SourceStatements(10), "source.fdb");
  TempDatabase destination(kSchema, "destination.fdb");
  testsupport::Connection holder(destination);
  Command command(destination.folder(), {"--quiet", source.path(), destination.path()});
  ASSERT_TRUE(command.Started());
  EXPECT_EQ(command.ExitStatus(), 2);
  const std::string message =
      "Unable to connect to the destination data please make sure you have selected the correct database.\n";
  const std::string err = command.Err();
  ASSERT_EQ(err.substr(0, message.size()), message) << err;
  EXPECT_NE(err.find("lock", message.size()), std::string::npos) << err;
  holder.database.Disconnect();
  EXPECT_EQ(destination.Count("PLAIN_ROWS"), 0);
}

// A settings file that holds the password and that every user can read gets a warning; the run is not
// failed for it.
TEST(Safety, SettingsReadableByEveryoneGetAWarning) {
  TempDatabase source(SourceStatements(10), "source.fdb");
  TempDatabase destination(kSchema, "destination.fdb");
  const std::string settings = destination.folder() + "/config/DataSalvage/data-salvage.ini";
  std::filesystem::create_directories(destination.folder() + "/config/DataSalvage");
  std::ofstream(settings) << "[General]\nuser_name=SYSDBA\npassword=\"with,comma;and more\"\n";
  for (mode_t mode : {0644, 0600}) {
    SCOPED_TRACE(mode);
    ::chmod(settings.c_str(), mode);
    Command command(destination.folder(), {"--quiet", source.path(), destination.path()});
    ASSERT_TRUE(command.Started());
    EXPECT_EQ(command.ExitStatus(), 0) << command.Err();
    const std::string warning = "Warning: the settings file " + settings +
                                " holds the password and every user of this machine can read it (chmod 600 " +
                                settings + ")\n";
    // The warning comes first, before anything is opened; the run is not counted as failing for it.
    const std::string err = command.Err();
    if (mode == 0644) {
      EXPECT_EQ(err.substr(0, warning.size()), warning) << err;
    }
    EXPECT_EQ(err.find("Warning:", mode == 0644 ? warning.size() : 0), std::string::npos) << err;
    EXPECT_TRUE(EndsWith(err, "Error count 0\n")) << err;
    destination.Execute({"DELETE FROM MASTERS", "DELETE FROM PLAIN_ROWS", "DELETE FROM ZZ_LAST"});
  }
}

// An exclusion list that is not a regular file is never opened (a FIFO would block the command for ever),
// and one that is not text (UTF-16, or a NUL byte that would hide the names after it) is refused rather than
// read as excluding other tables, or none.
TEST(Safety, ExclusionListThatIsNotATextFileIsRefused) {
  TempDatabase source(SourceStatements(10), "source.fdb");
  TempDatabase destination(kSchema, "destination.fdb");
  const std::string fifo = destination.folder() + "/list.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string utf16 = destination.folder() + "/utf16.txt", nul = destination.folder() + "/nul.txt";
  std::ofstream(utf16, std::ios::binary) << std::string("\xFF\xFEM\0A\0S\0T\0E\0R\0S\0\r\0\n\0", 20);
  std::ofstream(nul, std::ios::binary) << std::string("ZZ_LAST\r\n\0MASTERS\r\n", 19);
  const std::string notText = ": it is not a text file of one table name a line.\n";
  const std::pair<std::string, std::string> cases[] = {
      {fifo, ".\n"}, {destination.folder(), ".\n"}, {"/dev/zero", ".\n"}, {utf16, notText}, {nul, notText}};
  for (const auto& [list, end] : cases) {
    SCOPED_TRACE(list);
    Command command(destination.folder(), {"--exclude", list, source.path(), destination.path()});
    ASSERT_TRUE(command.Started());
    EXPECT_EQ(command.ExitStatus(), 2);
    EXPECT_EQ(command.Err(), "Cannot open file " + list + end);
  }
  EXPECT_EQ(destination.Count("MASTERS"), 0);
}

// A FIFO where a file is read never holds up the command: as the source read from its pages (--deep) it is
// refused, and as the settings file it is passed over like a missing one.
TEST(Safety, AFifoInPlaceOfAFileDoesNotBlock) {
  TempDatabase source(SourceStatements(10), "source.fdb");
  TempDatabase destination(kSchema, "destination.fdb");
  const std::string folder = destination.folder();
  const std::string fifo = folder + "/source.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    Command command(folder, {"--quiet", "--deep", fifo, destination.path()});
    ASSERT_TRUE(command.Started());
    ASSERT_TRUE(command.EndsWithin(std::chrono::seconds(30))) << "blocked on the FIFO";
    EXPECT_EQ(command.ExitStatus(), 2) << command.Err();
    EXPECT_EQ(command.Err().rfind("Unable to connect to the source database: ", 0), 0u) << command.Err();
    EXPECT_EQ(command.Err().find("repair"), std::string::npos) << command.Err();
  }
  std::filesystem::create_directories(folder + "/config/DataSalvage");
  ASSERT_EQ(::mkfifo((folder + "/config/DataSalvage/data-salvage.ini").c_str(), 0600), 0);
  Command command(folder, {"--quiet", source.path(), destination.path()});
  ASSERT_TRUE(command.Started());
  ASSERT_TRUE(command.EndsWithin(std::chrono::seconds(60))) << "blocked on the settings FIFO";
  EXPECT_EQ(command.ExitStatus(), 0) << command.Err();
  EXPECT_EQ(destination.Count("PLAIN_ROWS"), 10);
}

// A source another program holds, or a user name the engine refuses: the engine's reason leads, without
// the advice to repair the file, which cannot help there. A file that is no database keeps the advice (see
// the command's tests).
TEST(Safety, ASourceThatNoRepairCanHelpGivesTheEnginesReasonWithoutTheRepairAdvice) {
  TempDatabase source(SourceStatements(10), "source.fdb");
  TempDatabase destination(kSchema, "destination.fdb");
  const std::string folder = destination.folder();
  const std::string lead = "Unable to connect to the source database: ";
  {
    testsupport::Connection holder(source);
    Command command(folder, {"--quiet", source.path(), destination.path()});
    ASSERT_TRUE(command.Started());
    EXPECT_EQ(command.ExitStatus(), 2);
    const std::string err = command.Err();
    EXPECT_EQ(err.rfind(lead + "I/O error during \"lock\" operation for file \"" + source.path() + "\"", 0), 0u) << err;
    EXPECT_EQ(err.find("repair"), std::string::npos) << err;
    holder.database.Disconnect();
  }
  std::filesystem::create_directories(folder + "/config/DataSalvage");
  const std::string settings = folder + "/config/DataSalvage/data-salvage.ini";
  std::ofstream(settings) << "[General]\nuser_name=" << std::string(80, 'U') << "\npassword=masterkey\n";
  ::chmod(settings.c_str(), 0600);
  Command command(folder, {"--quiet", source.path(), destination.path()});
  ASSERT_TRUE(command.Started());
  EXPECT_EQ(command.ExitStatus(), 2);
  const std::string err = command.Err();
  EXPECT_EQ(err.rfind(lead + "Login name too long", 0), 0u) << err;
  EXPECT_EQ(err.find("repair"), std::string::npos) << err;
  EXPECT_EQ(destination.Count("MASTERS"), 0);
}

// The folders a run keeps in the temporary folder (the source's copy, the keys of rows set aside) that runs
// killed before they could remove them left behind are removed by the next run; the folder of a run that is
// still alive, and a folder nothing shows to be a dead run's, are kept.
TEST(Safety, FoldersOfDeadRunsAreRemovedByTheNextRun) {
  TempDatabase source(SourceStatements(kManyRows), "source.fdb");
  TempDatabase destination(kSchema, "destination.fdb");
  const std::string folder = destination.folder(), temporary = folder + "/tmp";
  std::filesystem::create_directories(temporary);
  const std::string waitingPrefix = "data-salvage-waiting-";
  auto waitingFolders = [&] {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(temporary))
      if (entry.path().filename().string().rfind(waitingPrefix, 0) == 0) found.push_back(entry.path().string());
    std::sort(found.begin(), found.end());
    return found;
  };
  // A command killed during its copy leaves its folder of waiting rows.
  {
    Command killed(folder, {source.path(), destination.path()}, {"TMPDIR=" + temporary});
    ASSERT_TRUE(killed.Started());
    ASSERT_TRUE(killed.WaitForError("Transfering records from table PLAIN_ROWS")) << killed.Err();
    const std::optional<pid_t> worker = killed.Worker();
    ::kill(-killed.pid(), SIGKILL);
    if (worker) ::kill(*worker, SIGKILL);
    killed.Wait();
    if (worker) testsupport::WaitUntil([&] { return ::kill(*worker, 0) != 0; });
  }
  const std::vector<std::string> leftByKill = waitingFolders();
  ASSERT_EQ(leftByKill.size(), 1u);

  std::vector<std::string> dead = leftByKill, kept = {temporary + "/other"};
  std::vector<int> held;
  for (const std::string prefix : {"data-salvage-source-", "data-salvage-waiting-"}) {
    const std::string deadOne = temporary + "/" + prefix + "dead01", live = temporary + "/" + prefix + "live01",
                      unknown = temporary + "/" + prefix + "old001";
    for (const std::string& sub : {deadOne, live, unknown}) {
      std::filesystem::create_directories(sub);
      std::ofstream(sub + "/source.fdb") << std::string(4096, 'x');
    }
    for (const std::string& sub : {deadOne, live}) std::ofstream(sub + "/owner.lock");
    // The live run's lock, held as that run holds it, by an open file of its own.
    held.push_back(::open((live + "/owner.lock").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(held.back(), 0);
    ASSERT_EQ(::flock(held.back(), LOCK_EX | LOCK_NB), 0);
    dead.push_back(deadOne);
    kept.insert(kept.end(), {live, unknown});
  }
  std::filesystem::create_directories(temporary + "/other");
  std::ofstream(temporary + "/other/source.fdb") << std::string(4096, 'x');

  // The next run, into another destination (the killed run's settings are no matter here), its long table
  // left out.
  TempDatabase next(kSchema, "next.fdb");
  std::ofstream(folder + "/exclude.txt") << "PLAIN_ROWS\n";
  Command command(folder, {"--quiet", "--exclude", folder + "/exclude.txt", source.path(), next.path()},
                  {"TMPDIR=" + temporary});
  ASSERT_TRUE(command.Started());
  EXPECT_EQ(command.ExitStatus(), 0) << command.Out() << command.Err();
  for (int fd : held) ::close(fd);
  EXPECT_EQ(next.Count("MASTERS"), 2);
  for (const std::string& gone : dead) {
    SCOPED_TRACE(gone);
    EXPECT_FALSE(std::filesystem::exists(gone));
  }
  for (const std::string& stays : kept) {
    SCOPED_TRACE(stays);
    EXPECT_TRUE(std::filesystem::exists(stays + "/source.fdb"));
  }
  // The run removed its own folder too: only the live run's is left.
  EXPECT_EQ(waitingFolders(), (std::vector<std::string>{temporary + "/data-salvage-waiting-live01",
                                                        temporary + "/data-salvage-waiting-old001"}));
}

}  // namespace
