// The credentials as the settings file holds them: every password arrives exactly as written, and a quoted one
// whole. Read from a real settings file in the place the programs look for it.

#include "process/locations.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

TEST(Credentials, PasswordsArriveExactlyAsWritten) {
  char folderTemplate[] = "/tmp/credentials-XXXXXX";
  ASSERT_NE(::mkdtemp(folderTemplate), nullptr);
  const std::string folder = folderTemplate;
  // The settings locations are fixed when first looked up: this test is the only one here that reads them.
  ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
  std::filesystem::create_directories(folder + "/DataSalvage");
  const std::string settings = folder + "/DataSalvage/data-salvage.ini";
  struct Case {
    std::string written;  // the password line's value as written in the file
    std::string password;
  };
  const Case cases[] = {
      {"with,comma", "with,comma"},
      {"a;b", "a;b"},
      {"\"with,comma\"", "with,comma"},
      {"\"a;b\"", "a;b"},
      {"a, b; c", "a, b; c"},
      {"back\\slash", "back\\slash"},
      {"say \"hi\"", "say \"hi\""},
      {"  blanks around  ", "blanks around"},
      {"\"  blanks kept  \"", "  blanks kept  "},
      {"\"a \\\"quote\\\" and a \\\\ backslash\"", "a \"quote\" and a \\ backslash"},
      {"\"\"", ""},
      {"", ""},
      {"=starts with equals", "=starts with equals"},
      {"ümlaut €", "ümlaut €"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    std::ofstream(settings, std::ios::binary) << "; a comment\r\n[General]\r\nuser_name=SALVAGE\r\npassword=" << c.written
                                              << "\r\n[Other]\r\npassword=not this one\r\n";
    ::chmod(settings.c_str(), 0600);
    std::vector<std::string> warnings;
    const salvage::Credentials credentials = salvage::ReadCredentials(&warnings);
    EXPECT_EQ(credentials.password, c.password);
    EXPECT_EQ(credentials.userName, "SALVAGE");
    EXPECT_TRUE(warnings.empty());
  }

  // Readable by every user: the same credentials, and a warning naming the file.
  ::chmod(settings.c_str(), 0644);
  std::vector<std::string> warnings;
  const salvage::Credentials credentials = salvage::ReadCredentials(&warnings);
  EXPECT_EQ(credentials.userName, "SALVAGE");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(settings), std::string::npos) << warnings[0];

  // Without the file: the defaults.
  std::filesystem::remove(settings);
  const salvage::Credentials defaults = salvage::ReadCredentials();
  EXPECT_EQ(defaults.userName, "SYSDBA");
  EXPECT_EQ(defaults.password, "");
  std::filesystem::remove_all(folder);
}

}  // namespace
