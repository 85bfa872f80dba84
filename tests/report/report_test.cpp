// The run's summary, the rejects file and the log's cap on repeated losses, each on its own.

#include "report/error_log.h"
#include "report/rejects_file.h"
#include "report/run_summary.h"
#include "salvage/log_cap.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using report::Loss;
using report::TableFigures;

// Reads in binary mode so the \r\n line ends written by the rejects file and the error log reach
// the comparisons byte for byte.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Gives each test its own fresh temporary folder and deletes it, with everything written into it,
// when the test ends.
class Folder {
 public:
  Folder() {
    // mkdtemp needs the name to end in six X characters. It overwrites them in place with a unique
    // suffix, which is why the writable buffer of a local string is passed.
    std::string pattern = (std::filesystem::temp_directory_path() / "report-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  // remove_all also takes the subfolders that some tests create, such as "sub" and "missing".
  ~Folder() { std::filesystem::remove_all(path_); }
  // Builds paths such as folder / "rejects.csv" by joining with a single '/', so names may contain
  // further folders like "sub/rejects.jsonl".
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// With a cap of 3, each reason key is logged for its first three takes and only counted after
// that. The seven "fk" takes give three trues and four falses. The first "check" and the first
// "other" give true, and only the fourth "other" goes past the cap.
TEST(LogCap, LogsTheFirstOnesOfAReasonAndCountsTheRestForOneClosingLine) {
  salvage::LogCap cap(3);
  std::vector<bool> logged;
  for (int i = 0; i < 7; ++i) logged.push_back(cap.Take("fk", "row of T was refused", "rows of T were refused"));
  logged.push_back(cap.Take("check", "row of T was refused (check)", "rows of T were refused (check)"));
  logged.push_back(cap.Take("other", "one other", "many others"));
  // These three takes are not recorded: "other" reaches 2 and 3 takes, still logged, and then 4,
  // which is 1 past the cap.
  for (int i = 0; i < 3; ++i) cap.Take("other", "one other", "many others");
  EXPECT_EQ(logged, (std::vector<bool>{true, true, true, false, false, false, false, true, true}));
  const auto closing = cap.ClosingLines();
  ASSERT_EQ(closing.size(), 2u);  // "check" never went past the cap
  // The leftover 7 - 3 = 4 uses the plural text passed to Take, grouped into one closing line per
  // reason.
  EXPECT_EQ(closing[0].line, "... and 4 more rows of T were refused");
  EXPECT_EQ(closing[0].count, 4);
  // A leftover of exactly 1 uses the singular text instead, here 4 - 3 = 1.
  EXPECT_EQ(closing[1].line, "... and 1 more one other");
  EXPECT_EQ(closing[1].count, 1);
  std::int64_t count = 0;
  // The count is the total number of takes of the most frequent reason, logged ones included. Here
  // "fk" has 7, not the 4 over the cap.
  cap.MostFrequent(count);
  EXPECT_EQ(count, 7);
  // After Clear, no closing lines are left, and MostFrequent gives an empty reason with a count of
  // 0.
  cap.Clear();
  EXPECT_TRUE(cap.ClosingLines().empty());
  EXPECT_EQ(cap.MostFrequent(count), "");
  EXPECT_EQ(count, 0);
}

TEST(LogCap, ClosingLineGroupsThousands) {
  salvage::LogCap cap(100);
  // 600,004 takes minus the 100 logged leaves 599,904, written with comma thousands separators in
  // the closing line.
  for (int i = 0; i < 600004; ++i) cap.Take("r", "row", "rows of table SALES were refused for the same reason");
  ASSERT_EQ(cap.ClosingLines().size(), 1u);
  EXPECT_EQ(cap.ClosingLines()[0].line, "... and 599,904 more rows of table SALES were refused for the same reason");
  EXPECT_EQ(cap.ClosingLines()[0].count, 599904);
}

// Two failures count as the same reason when they differ only in the values that name the row,
// such as the key value or the text that failed conversion. A different constraint name or a
// different error code makes a different reason.
TEST(LogCap, ReasonLeavesOutWhatNamesTheRow) {
  struct Case {
    const char* name;
    std::string first, second;
    long code;
    bool same;
  };
  const Case cases[] = {
      {"foreign key, other key values",
       "violation of FOREIGN KEY constraint \"FK\" on table \"SALES\"\r\nForeign key reference target does not "
       "exist\r\nProblematic key value is (\"CUST_NO\" = 1)",
       "violation of FOREIGN KEY constraint \"FK\" on table \"SALES\"\r\nForeign key reference target does not "
       "exist\r\nProblematic key value is (\"CUST_NO\" = 2)",
       335544466L, true},
      {"two constraints", "violation of FOREIGN KEY constraint \"FK1\" on table \"SALES\"",
       "violation of FOREIGN KEY constraint \"FK2\" on table \"SALES\"", 335544466L, false},
      {"conversion of other values", "conversion error from string \"abc\"", "conversion error from string \"xyz\"",
       335544334L, true},
      {"same text, other codes", "Field 'X' must have a value", "Field 'X' must have a value", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(salvage::ReasonOf(c.first, c.code) == salvage::ReasonOf(c.second, c.code), c.same);
  }
  // Identical text with different codes gives different reasons, so the code is part of a reason.
  EXPECT_NE(salvage::ReasonOf("same", 1), salvage::ReasonOf("same", 2));

  // MostFrequent gives back the reason text itself. Its "Problematic key value" line is dropped
  // and the remaining \r\n becomes a single space, as the expected string shows.
  salvage::LogCap cap;
  cap.Take(salvage::ReasonOf(cases[0].first, 335544466L), "", "");
  std::int64_t count = 0;
  EXPECT_EQ(cap.MostFrequent(count),
            "violation of FOREIGN KEY constraint \"FK\" on table \"SALES\" Foreign key reference target does not "
            "exist");
}

// Add merges figures by table name. LINES ends with read 42 + 8 = 50 and copied 40 + 8 = 48, and
// the totals row is 200,000 + 50 + 0 = 200,050 read. The table column widens to fit "All tables",
// and each number column widens to fit its header or its largest grouped value.
TEST(RunSummary, TableOfFiguresWithTotalsAndANoteForEveryTableThatLostSomething) {
  report::RunSummary summary;
  TableFigures sales;
  sales.table = "SALES";
  sales.read = 200000;
  sales.refused = 200000;
  sales.topReason = "violation of FOREIGN KEY constraint";
  sales.topReasonCount = 199000;
  summary.Add(sales);
  TableFigures lines;
  lines.table = "LINES";
  lines.read = 42;
  lines.copied = 40;
  lines.values = 2;
  lines.recovered = 12;
  lines.damagedRecords = 3;
  lines.damagedPages = 1;
  lines.readFailure = "decompression overran buffer\r\nfile: sqz.cpp";
  summary.Add(lines);
  TableFigures gone;
  gone.table = "GONE";
  gone.readFailure = "Table GONE does not exist in source database";
  summary.Add(gone);
  // A later worker's figures for a table add to it.
  TableFigures moreLines;
  moreLines.table = "LINES";
  moreLines.read = 8;
  moreLines.copied = 8;
  summary.Add(moreLines);

  // One note line follows the totals for each table that lost something: refusals with the top
  // reason and its count, or a read failure with its \r\n folded to a space. The tables keep the
  // order in which they were first added.
  EXPECT_EQ(summary.Lines(),
            (std::vector<std::string>{
                "Summary per table:",
                "Table          Read  Copied  Refused  Values lost  Recovered  Damaged records  Damaged pages",
                "SALES       200,000       0  200,000            0          0                0              0",
                "LINES            50      48        0            2         12                3              1",
                "GONE              0       0        0            0          0                0              0",
                "All tables  200,050      48  200,000            2         12                3              1",
                "Table SALES 200,000 rows refused, most often (199,000): violation of FOREIGN KEY constraint",
                "Table LINES was read up to row 38: decompression overran buffer file: sqz.cpp",
                "Table GONE could not be read: Table GONE does not exist in source database",
            }));
}

// Rows taken out again at the run's end, as a key added back refused them, are refused rows of their table,
// no longer copied ones; their reason becomes the table's most frequent one where they outnumber the others,
// and adds to it where it is the same.
TEST(RunSummary, RowsRemovedAfterTheCopyMoveFromCopiedToRefused) {
  // Removed subtracts from copied and adds to refused. ITEMS goes from 98 to 93 copied and from 2
  // to 7 refused, and its top reason becomes the key violation because 5 > 2. The two identical
  // PARTS removals add up to 2 on the same reason, leaving 10 - 2 = 8 copied.
  report::RunSummary summary;
  TableFigures items;
  items.table = "ITEMS";
  items.read = 100;
  items.copied = 98;
  items.refused = 2;
  items.topReason = "Field 'NAME' must have a value";
  items.topReasonCount = 2;
  summary.Add(items);
  TableFigures parts;
  parts.table = "PARTS";
  parts.read = 10;
  parts.copied = 10;
  summary.Add(parts);

  TableFigures duplicates;
  duplicates.table = "ITEMS";
  duplicates.refused = 5;
  duplicates.topReason = "violation of PRIMARY or UNIQUE KEY constraint \"PK\" on table \"ITEMS\"";
  duplicates.topReasonCount = 5;
  summary.Removed(duplicates);
  TableFigures orphans;
  orphans.table = "PARTS";
  orphans.refused = 1;
  orphans.topReason = "violation of FOREIGN KEY constraint \"FK\" on table \"PARTS\"";
  orphans.topReasonCount = 1;
  summary.Removed(orphans);
  summary.Removed(orphans);

  EXPECT_EQ(summary.Lines(),
            (std::vector<std::string>{
                "Summary per table:",
                "Table       Read  Copied  Refused  Values lost  Recovered  Damaged records  Damaged pages",
                "ITEMS        100      93        7            0          0                0              0",
                "PARTS         10       8        2            0          0                0              0",
                "All tables   110     101        9            0          0                0              0",
                "Table ITEMS 7 rows refused, most often (5): violation of PRIMARY or UNIQUE KEY constraint \"PK\" on "
                "table \"ITEMS\"",
                "Table PARTS 2 rows refused, most often (2): violation of FOREIGN KEY constraint \"FK\" on table "
                "\"PARTS\"",
            }));
}

// A stopped run says what it did not do: the tables not copied, those copied only in part, the generators.
TEST(RunSummary, AStoppedRunNamesWhatItDidNotDo) {
  // Builds figures with read equal to copied. A stopped table with 0 rows counts as not copied,
  // and one with more than 0 counts as copied only in part.
  auto table = [](const char* name, std::int64_t copied, bool stopped) {
    TableFigures f;
    f.table = name;
    f.read = f.copied = copied;
    f.stopped = stopped;
    return f;
  };
  const struct {
    const char* name;
    std::vector<TableFigures> tables;
    std::string line;
  } cases[] = {
      {"stopped after the last table", {table("A", 5, false)}, "The salvage was stopped: the generators were not set"},
      {"one table not reached", {table("A", 5, false), table("B", 0, true)},
       "The salvage was stopped: 1 table was not copied and the generators were not set"},
      {"three not copied, one in part",
       {table("A", 5, false), table("B", 7, true), table("C", 0, true), table("D", 0, true), table("E", 0, true)},
       "The salvage was stopped: 3 tables were not copied, 1 table was copied only in part and the generators were "
       "not set"},
  };
  // In the third case, B (7 rows, stopped) is the one partial table, and C, D and E are the three
  // not copied. A finished run still ends with the generators clause.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    report::RunSummary summary;
    for (const auto& t : c.tables) summary.Add(t);
    EXPECT_EQ(summary.StoppedLine(), c.line);
  }
  // Note groups the row number (1234 becomes 1,234) and returns an empty string for a table that
  // was not stopped.
  EXPECT_EQ(report::RunSummary::Note(table("B", 0, true)), "not copied: the salvage was stopped");
  EXPECT_EQ(report::RunSummary::Note(table("B", 1234, true)),
            "copied only in part: the salvage was stopped after row 1,234");
  EXPECT_EQ(report::RunSummary::Note(table("A", 5, false)), "");
}

TEST(RejectsFile, OneEntryPerLossInCsvOrJsonLinesByTheFileName) {
  // The format follows the extension regardless of case (".JSONL"). jsonl, ndjson and json select
  // JSON Lines, and any other extension, ".txt" included, falls back to CSV.
  EXPECT_EQ(report::RejectsFile::FormatOf("a.csv"), report::RejectsFile::Format::Csv);
  EXPECT_EQ(report::RejectsFile::FormatOf("a.txt"), report::RejectsFile::Format::Csv);
  EXPECT_EQ(report::RejectsFile::FormatOf("a.JSONL"), report::RejectsFile::Format::JsonLines);
  EXPECT_EQ(report::RejectsFile::FormatOf("a.ndjson"), report::RejectsFile::Format::JsonLines);
  EXPECT_EQ(report::RejectsFile::FormatOf("a.json"), report::RejectsFile::Format::JsonLines);

  // These losses exercise escaping: a comma and quotes in a key, an embedded \r\n in a message,
  // and a tab.
  const std::vector<Loss> losses = {
      {Loss::Kind::Row, "SALES", "ID=5, CODE='O''Neil, Jr'", "", "violation of \"FK\"\r\nProblematic key", 335544466L},
      {Loss::Kind::Value, "T", "RDB$DB_KEY=8000000001000000", "S", "The value of field 'S' is damaged", 0},
      {Loss::Kind::Table, "GONE", "", "", "Table GONE does not exist in source database\ttab", 0},
  };
  Folder folder;
  for (const char* name : {"rejects.csv", "rejects.jsonl"}) {
    report::RejectsFile file(folder / name);
    for (const Loss& loss : losses) file.Append(loss);
    // count() is the number of entries appended, one per Append, whatever the format.
    file.Close();
    EXPECT_EQ(file.count(), 3);
  }
  // CSV starts with a header row and ends each record with \r\n. A field holding a comma, a quote
  // or a line break is wrapped in quotes with inner quotes doubled. A tab alone leaves the field
  // bare, and empty fields stay empty.
  EXPECT_EQ(ReadFile(folder / "rejects.csv"),
            "table,kind,key,column,code,message\r\n"
            "SALES,row,\"ID=5, CODE='O''Neil, Jr'\",,335544466,\"violation of \"\"FK\"\"\r\nProblematic key\"\r\n"
            "T,value,RDB$DB_KEY=8000000001000000,S,0,The value of field 'S' is damaged\r\n"
            "GONE,table,,,0,Table GONE does not exist in source database\ttab\r\n");
  // Every JSON line carries all six keys, with empty strings where there is no value and the code
  // as a bare number. Quotes, \r, \n and \t are escaped, and each entry ends with a lone \n.
  EXPECT_EQ(ReadFile(folder / "rejects.jsonl"),
            "{\"table\":\"SALES\",\"kind\":\"row\",\"key\":\"ID=5, CODE='O''Neil, Jr'\",\"column\":\"\","
            "\"code\":335544466,\"message\":\"violation of \\\"FK\\\"\\r\\nProblematic key\"}\n"
            "{\"table\":\"T\",\"kind\":\"value\",\"key\":\"RDB$DB_KEY=8000000001000000\",\"column\":\"S\","
            "\"code\":0,\"message\":\"The value of field 'S' is damaged\"}\n"
            "{\"table\":\"GONE\",\"kind\":\"table\",\"key\":\"\",\"column\":\"\",\"code\":0,"
            "\"message\":\"Table GONE does not exist in source database\\ttab\"}\n");

  // The file is created in the constructor, so a missing folder fails at once rather than at the
  // first Append.
  EXPECT_THROW(report::RejectsFile(folder / "no-such-folder/rejects.csv"), std::runtime_error);
}

// The rejects file holds row data: only the user may read it, whether it is new or replaces a file others
// could read. Written to a path that stops naming it during the run (its folder removed, the file replaced),
// its close says that its entries are lost instead of succeeding; a stream such as /dev/null is no file to
// check.
TEST(RejectsFile, PrivateToTheUserAndItsLossDuringTheRunIsAnError) {
  const Loss loss{Loss::Kind::Row, "T", "ID=1", "", "refused", 0};
  Folder folder;
  const std::string replaced = folder / "old.csv";
  std::ofstream(replaced) << "someone else's\n";
  ::chmod(replaced.c_str(), 0644);
  // The replaced file started as 0644 and must end at 0600 like the new one. The 07777 mask also
  // catches any set-id or sticky bit.
  for (const std::string& path : {folder / "new.csv", replaced}) {
    SCOPED_TRACE(path);
    report::RejectsFile file(path);
    file.Append(loss);
    file.Close();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }

  std::filesystem::create_directory(folder / "sub");
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> during;
  };
  const Case cases[] = {
      {"folder removed", [&](const std::string& path) { std::filesystem::remove_all(path.substr(0, path.rfind('/'))); }},
      {"file removed", [](const std::string& path) { std::filesystem::remove(path); }},
      {"file replaced", [](const std::string& path) {
         std::filesystem::remove(path);
         std::ofstream(path) << "another file\n";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Recreated on every pass because the "folder removed" case deletes it.
    std::filesystem::create_directories(folder / "sub");
    const std::string path = folder / "sub/rejects.jsonl";
    report::RejectsFile file(path);
    file.Append(loss);
    // The second Append after the path vanished must not throw. The loss is only reported by
    // Close.
    c.during(path);
    file.Append(loss);
    try {
      file.Close();
      ADD_FAILURE() << "closed without a word";
    } catch (const std::runtime_error& e) {
      // The message names the path exactly as it was given to the constructor.
      EXPECT_EQ(std::string(e.what()), "The rejects file " + path + " was removed during the run: its entries are lost");
    }
  }
  // /dev/null is not a regular file, so Close neither checks its identity nor throws.
  report::RejectsFile stream("/dev/null");
  stream.Append(loss);
  EXPECT_NO_THROW(stream.Close());
  struct stat null {};
  ASSERT_EQ(::stat("/dev/null", &null), 0);
  // Masked with 0777 because only the permission bits are compared against the device's usual
  // 0666.
  EXPECT_EQ(null.st_mode & 0777, 0666u) << "a device is no file of ours to make private";
}

// The saved error list names rows by their keys: it is the user's alone like the rejects file, also where it
// replaces a file others could read. A device written to is left as it is.
TEST(ErrorLog, SavedListIsPrivateToTheUser) {
  report::ErrorLog log;
  log.Append("Table T: the row ID=1 was refused");
  Folder folder;
  const std::string replaced = folder / "old.txt";
  // Longer than the saved list, so the exact content check below also shows the old file's tail is
  // gone.
  std::ofstream(replaced) << "someone else's list, longer than the new one\n";
  ::chmod(replaced.c_str(), 0644);
  for (const std::string& path : {folder / "new.txt", replaced}) {
    SCOPED_TRACE(path);
    // SaveTo writes each appended line ending in \r\n and leaves the file at 0600, whether new or
    // replaced.
    log.SaveTo(path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile(path), "Table T: the row ID=1 was refused\r\n");
  }
  EXPECT_NO_THROW(log.SaveTo("/dev/null"));
  struct stat null {};
  ASSERT_EQ(::stat("/dev/null", &null), 0);
  EXPECT_EQ(null.st_mode & 0777, 0666u) << "a device is no file of ours to make private";
  try {
    // A path whose folder does not exist throws a runtime_error naming the full path, and creates
    // nothing.
    log.SaveTo(folder / "missing/errors.txt");
    ADD_FAILURE() << "saved into a missing folder";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot create file " + folder / "missing/errors.txt");
  }
}

}  // namespace
