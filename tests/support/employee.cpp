/*
 * Builds the engine's EMPLOYEE example as a test source by running its shipped script through
 * isql-fb, and a rowless destination by a metadata-only gbak backup of that source restored as a
 * new file. Each dialect's pair is built once per process, and every EmployeePair copies those two
 * files. RunTool starts each external program with its output captured in a file, and that file
 * becomes the exception text on failure. Reader keeps one connection and one query for a whole
 * pass; AllRows turns every user table into sorted text lines, CompareAllRows takes their
 * difference both ways, and Describe renders it.
 */
#include "tests/support/employee.h"

#include "db/query.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>

// Passed to posix_spawnp so the tool inherits the test program's environment.
extern char** environ;

namespace testsupport {
namespace {

// A file that cannot be opened yields an empty string, not an error.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

void RunTool(const std::vector<std::string>& args, const std::string& outputPath) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // Standard output goes to outputPath, truncated, and standard error is then duplicated onto it,
  // so both streams land in one file; standard input is /dev/null, so a tool that asks for input
  // sees end of file instead of waiting.
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // argv needs non-const char pointers, so the arguments are copied first.
  std::vector<std::string> strings = args;
  std::vector<char*> argv;
  for (auto& a : strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp looks argv[0] up on PATH and reports failure by its return value, not by errno.
  const int spawned = posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) throw std::runtime_error("cannot start " + args[0] + " (install firebird3.0-utils)");
  int status = 0;
  // waitpid is retried until it returns the child's status, for instance after being interrupted
  // by a signal.
  while (::waitpid(pid, &status, 0) < 0) {
  }
  // Death by a signal counts as failure just like a non-zero exit; the message repeats the command
  // joined by spaces and everything the tool wrote.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string command;
    for (const auto& a : args) command += (command.empty() ? "" : " ") + a;
    throw std::runtime_error(command + " failed:\n" + ReadWhole(outputPath));
  }
}

namespace {

// A text literal of SQL.
std::string Quoted(const std::string& text) {
  std::string out = "'";
  // Doubles each single quote: O'Brien becomes 'O''Brien'.
  for (char ch : text) out += ch == '\'' ? std::string("''") : std::string(1, ch);
  return out + "'";
}

// The example's script, made to create its database at path in the given dialect.
std::string EmployeeScript(const std::string& path, int dialect, const std::string& work) {
  // Checked first so a missing package gives this message rather than gzip's error.
  if (!std::filesystem::exists(kEmployeeScript))
    throw std::runtime_error(std::string(kEmployeeScript) + " is missing (install firebird3.0-examples)");
  const std::string plain = work + "/employee.sql";
  RunTool({"gzip", "-dc", kEmployeeScript}, plain);
  std::string script = ReadWhole(plain);
  // Only the first occurrence is replaced; a missing line throws, so a changed script fails loudly
  // instead of running with its own settings.
  auto replace = [&](const std::string& from, const std::string& to) {
    const auto at = script.find(from);
    if (at == std::string::npos) throw std::runtime_error("the example's script has no line " + from);
    script.replace(at, from.size(), to);
  };
  replace("set sql dialect 3;", "set sql dialect " + std::to_string(dialect) + ";");
  // The script's database name is relative; it becomes the absolute path, with the test
  // credentials.
  replace("create database 'employee.fdb';", "create database " + Quoted(path) + " user " + Quoted(kUser) +
                                                 " password " + Quoted(kPassword) + ";");
  return script;
}

void BuildSource(const std::string& path, int dialect) {
  // The script and the tool's output are written into the database's own folder.
  const std::string work = std::filesystem::path(path).parent_path().string();
  const std::string scriptPath = work + "/employee-" + std::to_string(dialect) + ".sql";
  std::ofstream(scriptPath, std::ios::binary) << EmployeeScript(path, dialect, work);
  // -bail: the first failing statement ends the script with a non-zero exit status.
  RunTool({"isql-fb", "-q", "-bail", "-i", scriptPath}, work + "/isql.txt");
}

// The source's structure without its rows: a metadata-only backup restored as a new database.
void BuildDestination(const std::string& path, const std::string& sourcePath) {
  const std::string work = std::filesystem::path(path).parent_path().string();
  const std::string backup = work + "/structure.fbk";
  // -m backs up metadata only; -c then creates the destination from it. Both runs share gbak.txt,
  // the second truncating it.
  RunTool({"gbak", "-b", "-m", "-user", kUser, "-password", kPassword, sourcePath, backup}, work + "/gbak.txt");
  RunTool({"gbak", "-c", "-user", kUser, "-password", kPassword, backup, path}, work + "/gbak.txt");
  std::filesystem::remove(backup);
}

// Reads a database on one connection of its own: every attachment costs the embedded engine a while.
class Reader {
 public:
  // connection_ is declared before query_, so it exists when the query is bound to its database
  // and transaction.
  explicit Reader(const TempDatabase& database)
      : connection_(database), query_(connection_.database, connection_.transaction, "CompareQuery") {}
  // The query is closed before the commit and the commit made before disconnecting; any failure is
  // swallowed so destruction never throws.
  ~Reader() {
    try {
      query_.Close();
      if (connection_.transaction.InTransaction()) connection_.transaction.Commit();
      connection_.database.Disconnect();
    } catch (const std::exception&) {
    }
  }
  std::vector<Row> Rows(const std::string& select) {
    query_.SetSQL(select);
    std::vector<Row> rows;
    for (query_.Open(); !query_.Eof(); query_.Next()) {
      Row row;
      for (std::size_t i = 0; i < query_.FieldCount(); ++i) row.push_back(query_.Field(i));
      rows.push_back(std::move(row));
    }
    query_.Close();
    return rows;
  }
  std::vector<std::string> Names(const std::string& select) {
    std::vector<std::string> names;
    for (const Row& row : Rows(select)) {
      std::string name = row.at(0).AsText();
      // Names come back space-padded: "JOB   " becomes "JOB"; a name of only spaces becomes empty.
      name.erase(name.find_last_not_of(' ') + 1);
      names.push_back(name);
    }
    return names;
  }
  std::vector<std::string> TableNames() {
    // User tables only (a NULL system flag counts as 0), views excluded, sorted by name.
    return Names(
        "select rdb$relation_name from rdb$relations where coalesce(rdb$system_flag, 0) = 0 "
        "and rdb$view_blr is null order by 1");
  }

 private:
  Connection connection_;
  db::Query query_;
};

// The example pair of one dialect, built once per test program (the script alone takes seconds on a busy
// machine) in a temporary folder removed at exit; every EmployeePair gets copies of its files.
class BuiltPair {
 public:
  // destination_'s builder reads source_.path(), which works because source_ is declared, and so
  // constructed, first.
  explicit BuiltPair(int dialect)
      : source_([dialect](const std::string& path) { BuildSource(path, dialect); }, "source.fdb", dialect),
        destination_([this](const std::string& path) { BuildDestination(path, source_.path()); },
                     "destination.fdb", dialect) {}
  // The mutex guards the map across threads; the first call per dialect builds the pair, later
  // calls return the same one. It lives behind a unique_ptr because destination_'s builder
  // captured this, so the object must never move.
  static const BuiltPair& Of(int dialect) {
    static std::mutex mutex;
    static std::map<int, std::unique_ptr<BuiltPair>> built;
    std::lock_guard lock(mutex);
    auto& pair = built[dialect];
    if (!pair) pair = std::make_unique<BuiltPair>(dialect);
    return *pair;
  }
  const TempDatabase& source() const { return source_; }
  const TempDatabase& destination() const { return destination_; }

 private:
  TempDatabase source_, destination_;
};

// Captures by reference; the BuiltPair it points into lives until the program exits.
std::function<void(const std::string&)> CopyOf(const TempDatabase& database) {
  return [&database](const std::string& path) { std::filesystem::copy_file(database.path(), path); };
}

}  // namespace

// Both calls to Of return the same pair, built at most once.
EmployeePair::EmployeePair(int dialect)
    : source(CopyOf(BuiltPair::Of(dialect).source()), "source.fdb", dialect),
      destination(CopyOf(BuiltPair::Of(dialect).destination()), "destination.fdb", dialect) {}

// Each "1 = 1" call covers every row; the narrower call after it gives the matching rows other
// values, such as an empty string, a 15-character string for VARCHAR(15), and the INTEGER
// extremes.
void FillEmployeeArrays(const TempDatabase& database) {
  database.FillArray("JOB", "LANGUAGE_REQ", "1 = 1", {"English", "", "Japanese"});
  database.FillArray("JOB", "LANGUAGE_REQ", "JOB_CODE = 'Eng'",
                     {"French", "German", "English", "Russian", "fifteen letters"});
  database.FillArray("PROJ_DEPT_BUDGET", "QUART_HEAD_CNT", "1 = 1", {"1", "2", "3", "4"});
  database.FillArray("PROJ_DEPT_BUDGET", "QUART_HEAD_CNT", "FISCAL_YEAR = 1994",
                     {"-2147483648", "0", "2147483647"});
}

std::map<std::string, std::vector<std::string>> AllRows(const TempDatabase& database) {
  Reader reader(database);
  std::map<std::string, std::vector<std::string>> tables;
  for (const std::string& table : reader.TableNames()) {
    std::string columns;
    // Computed columns are left out; the rest are listed by position, as in "A, B, C".
    for (const std::string& column : reader.Names(
             "select rf.rdb$field_name from rdb$relation_fields rf join rdb$fields f on f.rdb$field_name = "
             "rf.rdb$field_source where rf.rdb$relation_name = " +
             Quoted(table) + " and f.rdb$computed_blr is null "
             "order by rf.rdb$field_position"))
      columns += (columns.empty() ? "" : ", ") + column;
    // The table gets an entry even with no columns, so it still appears in the comparison.
    std::vector<std::string>& lines = tables[table];
    if (columns.empty()) continue;
    for (const Row& row : reader.Rows("select " + columns + " from " + table)) {
      std::string line;
      for (const db::Value& value : row) line += (line.empty() ? "" : " | ") + Describe(value);
      lines.push_back(std::move(line));
    }
    // Sorted because std::set_difference needs sorted input; duplicates are kept.
    std::sort(lines.begin(), lines.end());
  }
  return tables;
}

std::vector<TableDifference> CompareAllRows(const TempDatabase& source, const TempDatabase& destination) {
  // Table names are the source's, followed by any only the destination has.
  const auto from = AllRows(source), to = AllRows(destination);
  // An empty list stands in for a table one side lacks, so all its rows count as missing or extra.
  const std::vector<std::string> none;
  auto rowsOf = [&](const std::map<std::string, std::vector<std::string>>& tables, const std::string& table)
      -> const std::vector<std::string>& {
    auto it = tables.find(table);
    return it == tables.end() ? none : it->second;
  };
  std::vector<std::string> tables;
  for (const auto& [table, rows] : from) tables.push_back(table);
  for (const auto& [table, rows] : to)
    if (!from.count(table)) tables.push_back(table);
  std::vector<TableDifference> out;
  for (const std::string& table : tables) {
    const auto& a = rowsOf(from, table);
    const auto& b = rowsOf(to, table);
    TableDifference difference{table, {}, {}};
    // Duplicates count: a line present twice in the source and once in the destination yields one
    // missing line.
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(difference.missing));
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(difference.extra));
    if (!difference.missing.empty() || !difference.extra.empty()) out.push_back(std::move(difference));
  }
  // Sorted again because tables found only in the destination were appended after the source's.
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.table < y.table; });
  return out;
}

std::string Describe(const std::vector<TableDifference>& differences) {
  std::string text;
  for (const auto& d : differences) {
    text += d.table + ": " + std::to_string(d.missing.size()) + " missing, " + std::to_string(d.extra.size()) +
            " extra\n";
    for (const auto& row : d.missing) text += "  missing: " + row + "\n";
    for (const auto& row : d.extra) text += "  extra:   " + row + "\n";
  }
  return text;
}

std::int64_t TotalRows(const TempDatabase& database) {
  Reader reader(database);
  std::int64_t total = 0;
  for (const std::string& table : reader.TableNames())
    total += reader.Rows("select count(*) from " + table).at(0).at(0).AsInteger();
  return total;
}

}  // namespace testsupport
