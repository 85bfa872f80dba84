// The note of the destination's settings a run has switched off: read back by the next run only when the
// run that wrote it is over and the file is the same one, whatever path names it; a run that is still going
// keeps every other run off the file.

#include "salvage/settings_journal.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using salvage::SettingsJournal;
using salvage::SwitchedSettings;

// Sets an environment variable for the life of the object (unset: nullptr), then puts back what was there.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedVariable() { Set(old_ ? old_->c_str() : nullptr); }
  void Set(const char* value) {
    if (value != nullptr) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class SettingsJournalTest : public ::testing::Test {
 protected:
  SettingsJournalTest() { std::ofstream(database_) << "a database file"; }
  testsupport::TempFolder folder_;
  ScopedVariable state_{"XDG_STATE_HOME", folder_.PathOf("state").c_str()};
  ScopedVariable home_{"HOME", folder_.PathOf("home").c_str()};
  std::string database_ = folder_.PathOf("destination.fdb");
};

const SwitchedSettings kSwitched = {
    .forcedWrites = true,
    .triggers = {"ITEMS_AUDIT", "odd \"one\"", "two\nlines", " blank first"},
    .indices = {"PEOPLE_LAST_NAME", "lower case"},
    .keys = {{.kind = salvage::DestinationKey::Kind::Foreign,
              .table = "order \"lines\"",
              .constraint = "FK\nTWO LINES",
              .index = "FK_IDX",
              .descending = true,
              .columns = {"A", " b"},
              .referencedTable = "ORDERS",
              .referencedColumns = {"X", "Y"},
              .onDelete = "CASCADE",
              .onUpdate = "SET NULL"},
             {.kind = salvage::DestinationKey::Kind::UniqueIndex, .table = "T", .index = "T_U", .indexId = 4,
              .columns = {"C"}}},
    .indexPlaces = {{.kind = salvage::DestinationKey::Kind::PlainIndex, .table = "PEOPLE", .index = "PEOPLE_LAST_NAME",
                     .indexId = 3},
                    {.kind = salvage::DestinationKey::Kind::PlainIndex, .table = "t", .index = "lower case",
                     .indexId = 2}},
    .dialect = 3,
};

// The file named by its path, another spelling of it, a symbolic link or a hard link: one note, and one run.
TEST_F(SettingsJournalTest, AnyPathToTheFileFindsItsNoteAndItsRun) {
  std::filesystem::create_directory(folder_.PathOf("sub"));
  std::filesystem::create_symlink(database_, folder_.PathOf("link.fdb"));
  std::filesystem::create_hard_link(database_, folder_.PathOf("hard.fdb"));
  const std::vector<std::string> paths = {database_, folder_.PathOf("sub/../destination.fdb"),
                                          folder_.PathOf("link.fdb"), folder_.PathOf("hard.fdb")};
  for (const auto& written : paths) {
    for (const auto& next : paths) {
      SCOPED_TRACE(written + " then " + next);
      {
        SettingsJournal journal(written);
        ASSERT_TRUE(journal.Held());
        EXPECT_FALSE(journal.LeftOver());
        ASSERT_TRUE(journal.Record(kSwitched));
        // While it runs, no other run may have the file.
        EXPECT_EQ(SettingsJournal(next).hold(), SettingsJournal::Hold::Busy);
        // Ends without Clear, as a killed run does.
      }
      SettingsJournal after(next);
      ASSERT_TRUE(after.Held());
      ASSERT_TRUE(after.LeftOver());
      EXPECT_EQ(*after.LeftOver(), kSwitched);
      after.Clear();
    }
  }
}

// A folder that cannot hold the note is passed over for the next one; a note left in any of them is found by
// a run whose environment names another, and goes once that run has noted everything in its own.
TEST_F(SettingsJournalTest, ANoteGoesWhereItCanAndIsFoundWhereverItIs) {
  const std::string stateBelowAFile = database_ + "/below a file";
  const std::string homeNotes = folder_.PathOf("home") + "/.local/state/DataSalvage/pending";
  {
    state_.Set(stateBelowAFile.c_str());
    SettingsJournal journal(database_);
    ASSERT_TRUE(journal.Held());
    EXPECT_EQ(journal.NotePath().rfind(homeNotes + "/", 0), 0u) << journal.NotePath();
    ASSERT_TRUE(journal.Record(kSwitched));
  }
  {
    // HOME unset as well: the user's home from the password database, else a private folder in /var/tmp.
    home_.Set(nullptr);
    SettingsJournal journal(database_);
    ASSERT_TRUE(journal.Held());
    EXPECT_NE(journal.NotePath().rfind(homeNotes, 0), 0u) << journal.NotePath();
    EXPECT_FALSE(journal.LeftOver()) << "the note in the folder of a HOME no longer set is not looked for";
    journal.Clear();
  }
  home_.Set(folder_.PathOf("home").c_str());
  state_.Set(folder_.PathOf("state").c_str());
  {
    SettingsJournal journal(database_);
    ASSERT_TRUE(journal.Held());
    EXPECT_EQ(journal.NotePath().rfind(folder_.PathOf("state") + "/", 0), 0u) << journal.NotePath();
    ASSERT_TRUE(journal.LeftOver());
    EXPECT_EQ(*journal.LeftOver(), kSwitched);
    // Still left over until this run's note holds it.
    EXPECT_FALSE(std::filesystem::is_empty(homeNotes));
    ASSERT_TRUE(journal.Record({}));
    EXPECT_TRUE(std::filesystem::is_empty(homeNotes));
  }
  EXPECT_FALSE(SettingsJournal(database_).LeftOver());
}

TEST_F(SettingsJournalTest, WhatIsNotLeftForTheNextRun) {
  struct Case {
    const char* what;
    // Between the run that notes kSwitched and the next one; may give that run's journal to keep it going.
    void (*between)(const std::string& database, std::unique_ptr<SettingsJournal>& first);
    bool nextHeld;
  };
  const std::vector<Case> cases = {
      {"the run put everything back", [](const std::string&, std::unique_ptr<SettingsJournal>& first) {
         first->Clear();
         first.reset();
       }, true},
      {"the run is still going", [](const std::string&, std::unique_ptr<SettingsJournal>&) {}, false},
      {"the file was made anew at the path, and the run is still going",
       [](const std::string& database, std::unique_ptr<SettingsJournal>&) {
         std::filesystem::remove(database);
         std::ofstream(database) << "another database file";
       }, true},
      {"the file was made anew at the path", [](const std::string& database, std::unique_ptr<SettingsJournal>& first) {
         first.reset();
         std::filesystem::remove(database);
         std::ofstream(database) << "another database file";
       }, true},
      {"the note was damaged", [](const std::string&, std::unique_ptr<SettingsJournal>& first) {
         first.reset();
         for (const auto& entry : std::filesystem::directory_iterator(SettingsJournal::Folders().front()))
           std::filesystem::resize_file(entry.path(), std::filesystem::file_size(entry.path()) - 3);
       }, true},
      {"nothing was switched", [](const std::string&, std::unique_ptr<SettingsJournal>& first) {
         first->Record({});
         first.reset();
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto first = std::make_unique<SettingsJournal>(database_);
    ASSERT_TRUE(first->Held());
    first->Record(kSwitched);
    c.between(database_, first);
    SettingsJournal next(database_);
    EXPECT_EQ(next.Held(), c.nextHeld);
    EXPECT_FALSE(next.LeftOver());
    next.Clear();
    first.reset();
    std::filesystem::remove_all(SettingsJournal::Folders().front());
  }
}

TEST_F(SettingsJournalTest, NoNoteWithoutTheFile) {
  SettingsJournal journal(folder_.PathOf("missing.fdb"));
  EXPECT_EQ(journal.hold(), SettingsJournal::Hold::NoFile);
  EXPECT_FALSE(journal.Record(kSwitched));  // nothing to write into: no harm
  journal.Clear();
}

}  // namespace
