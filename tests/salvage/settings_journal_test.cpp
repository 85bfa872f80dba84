// The note of the destination's settings a run has switched off: read back by the next run only when the
// run that wrote it is over and the file at the path is the same one.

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

class SettingsJournalTest : public ::testing::Test {
 protected:
  SettingsJournalTest() {
    const char* old = std::getenv("XDG_STATE_HOME");
    if (old != nullptr) oldState_ = old;
    ::setenv("XDG_STATE_HOME", folder_.PathOf("state").c_str(), 1);
    std::ofstream(database_) << "a database file";
  }
  ~SettingsJournalTest() override {
    if (oldState_) {
      ::setenv("XDG_STATE_HOME", oldState_->c_str(), 1);
    } else {
      ::unsetenv("XDG_STATE_HOME");
    }
  }
  testsupport::TempFolder folder_;
  std::string database_ = folder_.PathOf("destination.fdb");
  std::optional<std::string> oldState_;
};

const SwitchedSettings kSwitched = {
    .forcedWrites = true,
    .triggers = {"ITEMS_AUDIT", "odd \"one\"", "two\nlines", " blank first"},
    .indices = {"PEOPLE_LAST_NAME", "lower case"},
    .dialect = 3,
};

TEST_F(SettingsJournalTest, ARunThatIsOverLeavesWhatItNotedForTheNextOne) {
  {
    SettingsJournal journal(database_);
    ASSERT_TRUE(journal.Held());
    EXPECT_FALSE(journal.LeftOver());
    journal.Record(kSwitched);
    // Ends without Clear, as a killed run does.
  }
  // The same path written another way names the same note.
  std::filesystem::create_directory(folder_.PathOf("sub"));
  SettingsJournal next(folder_.PathOf("sub/../destination.fdb"));
  ASSERT_TRUE(next.Held());
  ASSERT_TRUE(next.LeftOver());
  EXPECT_EQ(*next.LeftOver(), kSwitched);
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
      {"the file was made anew at the path", [](const std::string& database, std::unique_ptr<SettingsJournal>& first) {
         first.reset();
         std::filesystem::remove(database);
         std::ofstream(database) << "another database file";
       }, true},
      {"the note was damaged", [](const std::string&, std::unique_ptr<SettingsJournal>& first) {
         first.reset();
         for (const auto& entry : std::filesystem::directory_iterator(SettingsJournal::Folder()))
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
    std::filesystem::remove_all(SettingsJournal::Folder());
  }
}

TEST_F(SettingsJournalTest, NoNoteWithoutTheFileOrAPlaceForIt) {
  EXPECT_FALSE(SettingsJournal(folder_.PathOf("missing.fdb")).Held());
  ::setenv("XDG_STATE_HOME", (database_ + "/below a file").c_str(), 1);
  SettingsJournal journal(database_);
  EXPECT_FALSE(journal.Held());
  journal.Record(kSwitched);  // nothing to write into: no harm
  journal.Clear();
}

}  // namespace
