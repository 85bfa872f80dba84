// "Next >": the checks of both locations, the messages and the focus after a failed check, the connections
// to real embedded databases, and the confirmation.

#include "salvage/destination_settings.h"
#include "tests/support/temp_database.h"
#include "tests/wizard/window_fixture.h"

#include <QLineEdit>

#include <filesystem>
#include <fstream>
#include <optional>

namespace wizardtest {
namespace {

using wizard::DialogSeam;
using wizard::TfrmKVDataInput;

// The window's texts are compared with these exactly, so any change to a message's wording must be
// made here too.
const char* const kNoSource = "You must specify a source location before proceeding to the next stage.";
const char* const kMissing = "The database you specified does not exist.";
const char* const kSourceConnect =
    "Unable to connect to the source database please make sure you have selected the correct file.  If you are "
    "still having problems then please run the repair tool over the data and try again.";
const char* const kDestinationConnect =
    "Unable to connect to the destination data please make sure you have selected the correct database.";
// This is also the marker in the case loop for refusals where the destination must stay unopened.
const char* const kSameFile =
    "The destination is the source database itself. Please select another database as the destination.";
const char* const kQuestion = "Are you sure you want to proceed with the data salvage?";

// Records the calls of the overridable operations and runs nothing.
class RecordingWindow : public TfrmKVDataInput {
 public:
  // The call is recorded, then the real check runs. The recorded list therefore shows that a
  // failed source check ends the press before ValidateDestination is reached.
  void ValidateSource() override {
    calls << "ValidateSource";
    TfrmKVDataInput::ValidateSource();
  }
  void ValidateDestination() override {
    calls << "ValidateDestination";
    TfrmKVDataInput::ValidateDestination();
  }
  // Only the call is recorded, so a "Yes" to the question never starts a run in these tests.
  void StartDataSalvage() override { calls << "StartDataSalvage"; }
  QStringList calls;
};

class LocationsTest : public WindowFixture<RecordingWindow> {
 protected:
  // Every test starts on the Source page, where Enter acts as "Next >".
  void SetUp() override {
    WindowFixture::SetUp();
    GoToSource();
  }
  // Presses "Next >" the way a user does most often: Enter in an edit.
  void PressNext(const QString& source, const QString& destination, std::optional<bool> answer = {}) {
    // Clearing the recorded calls and the dialog seam first makes each press's errors,
    // confirmations and calls its own. Without this, the cases in the loop would pile up and the
    // size checks would fail.
    window->calls.clear();
    DialogSeam::Reset();
    // Cases that fail before the question queue no answer; tests that reach the confirmation pass
    // true or false.
    if (answer) DialogSeam::SetNextAnswer(*answer);
    window->edtSource->setText(source);
    window->edtDestination->setText(destination);
    // The focus starts in the source edit so that Enter goes through an edit, and a failed check
    // can visibly move it.
    window->edtSource->setFocus();
    Key(Qt::Key_Return);
  }
  // Both databases share a one-table schema. The ".." case builds its path from the name
  // "source.gdb" and the source's folder.
  testsupport::TempDatabase source{{"CREATE TABLE T (ID INTEGER)"}, "source.gdb"};
  testsupport::TempDatabase destination{{"CREATE TABLE T (ID INTEGER)"}, "destination.gdb"};
};

TEST_F(LocationsTest, AFailedCheckShowsItsMessageAndPutsTheFocusInTheEditConcerned) {
  const QString good = QString::fromStdString(source.path());
  const QString goodDestination = QString::fromStdString(destination.path());
  const QString folder = QString::fromStdString(source.folder());
  const QString textFile = QString::fromStdString(source.PathOf("notes.txt"));
  { std::ofstream(textFile.toStdString()) << "not a database, just some text\n"; }
  // The source under other names: a symbolic link, a path through "..", a hard link.
  const QString link = QString::fromStdString(source.PathOf("link.gdb"));
  // Each of the three names below reaches the source file, so the same-file check must compare
  // files, not the texts typed.
  const QString hardLink = QString::fromStdString(source.PathOf("hard.gdb"));
  std::filesystem::create_symlink(source.path(), link.toStdString());
  std::filesystem::create_hard_link(source.path(), hardLink.toStdString());
  std::filesystem::create_directory(source.PathOf("sub"));
  // This path resolves to the source only because "sub" was created above.
  const QString throughParent = folder + "/sub/../source.gdb";
  struct Case {
    const char* what;
    QString source, destination;
    QString message;
    const char* focus;  // nullptr: the focus is not moved by the check (connect failures)
    QStringList calls;
  };
  const QStringList sourceOnly{"ValidateSource"};
  const QStringList both{"ValidateSource", "ValidateDestination"};
  // A blank source gives kNoSource, but blanks around a good path give kMissing, so the text is
  // checked as typed, not trimmed. A "localhost:" prefix is refused as missing. The last case
  // shows the check is symmetric: a link as the source is refused too.
  const Case cases[] = {
      {"empty source", "", goodDestination, kNoSource, "edtSource", sourceOnly},
      {"blank source", " \t ", goodDestination, kNoSource, "edtSource", sourceOnly},
      {"missing source", folder + "/missing.gdb", goodDestination, kMissing, "edtSource", sourceOnly},
      {"source is a folder", folder, goodDestination, kMissing, "edtSource", sourceOnly},
      {"source with blanks around", " " + good + " ", goodDestination, kMissing, "edtSource", sourceOnly},
      {"remote source", "localhost:" + good, goodDestination, kMissing, "edtSource", sourceOnly},
      {"source not a database", textFile, goodDestination, kSourceConnect, nullptr, sourceOnly},
      {"empty destination", good, "", kMissing, "edtDestination", both},
      {"blank destination", good, "   ", kMissing, "edtDestination", both},
      {"destination is a folder", good, folder, kMissing, "edtDestination", both},
      {"destination with a trailing blank", good, goodDestination + " ", kMissing, "edtDestination", both},
      {"destination not a database", good, textFile, kDestinationConnect, nullptr, both},
      {"destination is the source", good, good, kSameFile, "edtDestination", both},
      {"destination is a link to the source", good, link, kSameFile, "edtDestination", both},
      {"destination is the source through ..", good, throughParent, kSameFile, "edtDestination", both},
      {"destination is a hard link to the source", good, hardLink, kSameFile, "edtDestination", both},
      {"source is a link to the destination", link, good, kSameFile, "edtDestination", both},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PressNext(c.source, c.destination);
    EXPECT_EQ(LastError(), c.message);
    // Each failing press shows exactly one error box.
    EXPECT_EQ(DialogSeam::Errors().size(), 1u);
    EXPECT_EQ(window->calls, c.calls);
    EXPECT_TRUE(DialogSeam::Confirmations().empty());
    // A failed check never leaves the Source page.
    EXPECT_EQ(window->ActivePageName(), "Source");
    if (c.focus) {
      EXPECT_EQ(FocusName(), c.focus);
    }
    // A connection that failed shows the database engine's reason as the box's details; a check has none.
    if (!DialogSeam::Errors().empty()) {
      // Details are empty exactly when a focus is expected. Example: "source not a database" has
      // no focus, so its box must carry the engine's reason.
      EXPECT_EQ(DialogSeam::Errors()[0].details.isEmpty(), c.focus != nullptr)
          << DialogSeam::Errors()[0].details.toStdString();
    }
    // The refused destination was never opened.
    if (c.message == kSameFile) {
      // The same-file refusal comes before the destination connection is opened.
      EXPECT_FALSE(window->ToDatabase.Connected());
    }
  }
  // The source's table T still holds no rows after every case.
  EXPECT_EQ(source.Count("T"), 0);
}

// A destination another run holds (claimed by that run's check until it ends) is refused before it is opened,
// the focus on the destination. The window's own claim goes with a "No" to the question.
TEST_F(LocationsTest, ADestinationAnotherRunHoldsIsRefusedUntilThatRunIsOver) {
  const QString good = QString::fromStdString(source.path());
  const QString goodDestination = QString::fromStdString(destination.path());
  {
    // The claim lasts until the closing brace. The queued "Yes" is never used, because the refusal
    // comes before the question.
    const auto otherRun = salvage::ClaimDestination(destination.path());
    PressNext(good, goodDestination, true);
    EXPECT_EQ(LastError(), "Another salvage is writing to this destination.");
    EXPECT_EQ(FocusName(), "edtDestination");
    EXPECT_TRUE(DialogSeam::Confirmations().empty());
    EXPECT_FALSE(window->ToDatabase.Connected());
  }
  // With the claim released, the same paths pass, and "No" answers the single question.
  PressNext(good, goodDestination, false);
  EXPECT_TRUE(DialogSeam::Errors().empty()) << LastError().toStdString();
  EXPECT_EQ(DialogSeam::Confirmations().size(), 1u);
  // Claiming again does not throw, so the "No" left no claim of the window's on the destination.
  EXPECT_NO_THROW(salvage::ClaimDestination(destination.path()));
}

TEST_F(LocationsTest, BothConnectAndNoLeavesBothOpenOnTheSourcePage) {
  const QString path = QString::fromStdString(source.path());
  // Answering "No" keeps both check connections open and stays on the Source page.
  PressNext(path, QString::fromStdString(destination.path()), false);
  ASSERT_TRUE(DialogSeam::Errors().empty()) << LastError().toStdString();
  ASSERT_EQ(DialogSeam::Confirmations().size(), 1u);
  EXPECT_EQ(DialogSeam::Confirmations()[0].caption, "Confirm");
  EXPECT_EQ(DialogSeam::Confirmations()[0].text, kQuestion);
  EXPECT_EQ(window->calls, QStringList({"ValidateSource", "ValidateDestination"}));
  EXPECT_EQ(window->ActivePageName(), "Source");
  EXPECT_TRUE(window->FromDatabase.Connected());
  EXPECT_TRUE(window->ToDatabase.Connected());
  EXPECT_EQ(window->FromDatabase.DatabaseName(), source.path());

  // Pressing again reconnects both (a corrected path takes effect) and asks again; Yes starts the run.
  PressNext(QString::fromStdString(destination.path()), QString::fromStdString(source.path()), true);
  EXPECT_TRUE(DialogSeam::Errors().empty()) << LastError().toStdString();
  EXPECT_EQ(DialogSeam::Confirmations().size(), 1u);
  // StartDataSalvage is recorded only after a "Yes", following both checks.
  EXPECT_EQ(window->calls, QStringList({"ValidateSource", "ValidateDestination", "StartDataSalvage"}));
  EXPECT_EQ(window->FromDatabase.DatabaseName(), destination.path());
  EXPECT_EQ(window->ToDatabase.DatabaseName(), source.path());
  EXPECT_TRUE(window->FromDatabase.Connected());
  EXPECT_TRUE(window->ToDatabase.Connected());
}

TEST_F(LocationsTest, AFailedDestinationLeavesTheSourceConnected) {
  // The empty destination fails after the source check has connected, and that connection is kept.
  PressNext(QString::fromStdString(source.path()), "");
  EXPECT_EQ(LastError(), kMissing);
  EXPECT_TRUE(window->FromDatabase.Connected());
  EXPECT_FALSE(window->ToDatabase.Connected());
}

}  // namespace
}  // namespace wizardtest
