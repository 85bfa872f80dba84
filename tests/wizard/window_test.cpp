// The window itself: its pages and controls, keyboard and focus, the file dialogs, the default error report,
// start-up, and the error log with its saved file.

#include "tests/support/temp_database.h"
#include "tests/wizard/window_fixture.h"
#include "wizard/copy_animation.h"
#include "wizard/error_report.h"
#include "wizard/start_up.h"

#include "db/client.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace wizardtest {
namespace {

using wizard::DialogSeam;
using wizard::TfrmKVDataInput;
using WindowTest = WindowFixture<>;

// Reads the whole file in binary mode, so line endings come back exactly as written and the CR LF
// check in the save test compares real bytes; a path that cannot be opened gives an empty string.
std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Checks the state straight after the fixture shows the window: its title, fixed size, first page,
// focus on Cancel, the hidden errors group, empty location edits, an unticked deep-recovery box,
// and the page order.
TEST_F(WindowTest, StartsOnTheWelcomePageWithTheFocusOnCancel) {
  EXPECT_EQ(window->windowTitle(), "Data Salvage");
  EXPECT_EQ(window->size(), QSize(527, 436));
  // Equal minimum and maximum sizes leave the user nothing to drag, so any layout change that
  // frees one of them fails here.
  EXPECT_EQ(window->minimumSize(), window->maximumSize()) << "the window must not be resizable";
  EXPECT_EQ(window->ActivePageName(), "Welcome");
  EXPECT_EQ(FocusName(), "btnCancelWelcome");
  // isVisibleTo the parent, not isVisible: the errors group sits on the Progress page, which is
  // not shown at start, so isVisible would be false even if the group itself were not hidden.
  EXPECT_FALSE(window->grpErrors->isVisibleTo(window->grpErrors->parentWidget()));
  EXPECT_TRUE(window->edtSource->text().isEmpty());
  EXPECT_TRUE(window->edtDestination->text().isEmpty());
  EXPECT_FALSE(window->chkDeep->isChecked());
  QStringList pages;
  // Pages are listed by object name in stack index order, so moving, renaming or adding a page
  // fails the comparison.
  for (int i = 0; i < window->nbkMain->count(); ++i) pages << window->nbkMain->widget(i)->objectName();
  EXPECT_EQ(pages, QStringList({"Welcome", "Source", "Progress", "Finished"}));
}

TEST_F(WindowTest, EveryControlHasItsNamePlaceAndText) {
  struct Case {
    const char* name;
    QRect place;  // an empty size: the control sizes itself to its text
    const char* text;
  };
  const Case cases[] = {
      {"lblInfoWelcome", {48, 24, 465, 41},
       "Welcome to the Data Salvage System. Read the following instructions carefully and then click the Start "
       "button to proceed."},
      {"lblInstructions1", {56, 92, 412, 26},
       "This function guides you through the process of salvaging data from an un-repairable database "},
      {"lblInstructions2", {56, 132, 0, 0}, "You will be asked to provide the following information:"},
      {"lblInstructions3", {72, 156, 0, 0}, "- The source database."},
      {"lblInstructions4", {72, 180, 0, 0}, "- The destination database"},
      {"lblInstructions5", {72, 204, 0, 0}, "- Additioinal options, where appropriate"},
      {"lblInstructions6", {56, 260, 0, 0}, "Click the Start button to proceed."},
      {"btnCancelWelcome", {352, 396, 77, 25}, "Cancel"},
      {"btnStart", {436, 396, 77, 25}, "Start >>"},
      {"lblInfoSource", {48, 24, 465, 17}, "Specify the source database location."},
      {"Label5", {48, 40, 465, 17}, "Specify the destination database location."},
      {"grpSource", {56, 92, 457, 101}, " Source Database "},
      {"lblSourceFormat", {12, 24, 0, 0}, "Source Format:"},
      {"lblLocation", {12, 44, 0, 0}, "Location:"},
      {"edtSource", {12, 60, 405, 21}, ""},
      {"btnBrowseSource", {424, 60, 23, 22}, ""},
      {"grpDestination", {56, 204, 457, 81}, " Destination "},
      {"lblDestinationLocation", {12, 28, 0, 0}, "Location:"},
      {"edtDestination", {12, 44, 405, 21}, ""},
      {"btnBrowseDestination", {424, 44, 23, 22}, ""},
      {"chkDeep", {68, 296, 445, 17}, "Recover rows past damaged records"},
      {"btnCancelSource", {268, 396, 77, 25}, "Cancel"},
      {"btnBackSource", {352, 396, 77, 25}, "< Back"},
      {"btnNextSource", {436, 396, 77, 25}, "Next >"},
      {"lblInfoProgress", {48, 24, 465, 41},
       "Please wait while the data is transferred. This process may take a very long time to complete, depending "
       "on the size and nature of the data, and the speed of your computer..."},
      {"grpProgress", {56, 92, 457, 125}, " Progress "},
      {"lblWorking", {12, 24, 0, 0}, "Working..."},
      {"aniCopy", {64, 44, 272, 60}, ""},
      {"grpErrors", {56, 228, 457, 105}, " Errors "},
      {"lblErrorCount", {12, 28, 0, 0}, "0 Errors Logged."},
      {"Button1", {440, 400, 75, 25}, "STOP"},
      {"Label2", {48, 24, 465, 41}, "The data transfer has finished."},
      {"grpResults", {56, 92, 457, 57}, " Results "},
      {"Label3", {12, 24, 0, 0}, "Total time (hh:mm):"},
      {"lblTotalTime", {124, 24, 0, 0}, "00:00"},
      {"grpErrorList", {56, 160, 457, 265}, " Errors "},
      {"Label4", {12, 24, 0, 0}, "Error count"},
      {"lblErrorCountValue", {124, 24, 0, 0}, "0"},
      {"btnSave", {212, 20, 75, 25}, "Save..."},
      {"memErrors", {12, 52, 433, 201}, ""},
  };
  // findChild searches the whole tree, so nesting does not matter, but positions are relative to
  // the parent: edtSource at (12, 60) lies inside grpSource at (56, 92).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* control = window->findChild<QWidget*>(c.name);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->pos(), c.place.topLeft());
    // Only a non-empty size is compared; for lblInstructions2, {56, 132, 0, 0}, the position is
    // checked and the width is left to the label's own text.
    if (!c.place.size().isEmpty()) {
      EXPECT_EQ(control->size(), c.place.size());
    }
    QString text;
    // Text is read by widget kind; edits, the animation and the memo are none of these three, so
    // their text stays empty and the table gives "" for them.
    if (auto* label = qobject_cast<QLabel*>(control)) text = label->text();
    else if (auto* button = qobject_cast<QAbstractButton*>(control)) text = button->text();
    else if (auto* group = qobject_cast<QGroupBox*>(control)) text = group->title();
    EXPECT_EQ(text, c.text);
    // Nothing is cut off: a self-sizing label is as wide as its text needs.
    if (auto* label = qobject_cast<QLabel*>(control); label && c.place.size().isEmpty()) {
      EXPECT_GE(label->width(), label->sizeHint().width());
    }
  }
  EXPECT_TRUE(window->btnNextSource->font().bold());
  EXPECT_TRUE(window->lblWorking->font().bold());
  EXPECT_TRUE(window->lblErrorCount->font().bold());
  // The error count is drawn in a fixed window-text colour taken from the palette, not from a
  // style sheet, so the palette is what is compared.
  EXPECT_EQ(window->lblErrorCount->palette().color(QPalette::WindowText), QColor(128, 0, 0));
  EXPECT_TRUE(window->memErrors->isReadOnly());
  // Without wrapping, a long logged error stays on one line and the memo scrolls sideways, keeping
  // one error line per memo line.
  EXPECT_EQ(window->memErrors->lineWrapMode(), QPlainTextEdit::NoWrap);
  // Child controls inherit this point size unless they set their own, so the control sizes above
  // depend on it.
  EXPECT_EQ(window->font().pointSize(), 8);
  // The window is found among the application's windows by its class, as a form is.
  QWidget* top = window.get();
  // qobject_cast only succeeds for a class with Qt meta-object data, and inherits needs the
  // namespace-qualified name, so both checks pass only with the class as declared.
  EXPECT_EQ(qobject_cast<TfrmKVDataInput*>(top), window.get());
  EXPECT_TRUE(top->inherits("wizard::TfrmKVDataInput"));
}

// Walks the pages by keyboard: Tab then Return presses Start, arrival on Source focuses the source
// edit, < Back returns focus to Start, and text typed before going back is still there afterwards.
TEST_F(WindowTest, PagesMoveForwardAndBackWithTheFocusOnEachPagesFirstReaction) {
  Key(Qt::Key_Tab);  // from Cancel to Start
  ASSERT_EQ(FocusName(), "btnStart");
  Key(Qt::Key_Return);
  EXPECT_EQ(window->ActivePageName(), "Source");
  EXPECT_EQ(FocusName(), "edtSource");
  QTest::keyClicks(window->edtSource, "kept.gdb");
  Click(window->btnBackSource);
  EXPECT_EQ(window->ActivePageName(), "Welcome");
  EXPECT_EQ(FocusName(), "btnStart") << "after < Back the focus is on Start >>";
  Key(Qt::Key_Return);
  EXPECT_EQ(window->ActivePageName(), "Source");
  EXPECT_EQ(window->edtSource->text(), "kept.gdb") << "re-entering the Source page keeps the edits";
}

// At start-up the focus is on Cancel, so a bare Return presses it and hides the window; the object
// itself lives until TearDown resets it.
TEST_F(WindowTest, EnterRightAfterStartUpPressesCancelAndClosesTheWindow) {
  Key(Qt::Key_Return);
  EXPECT_FALSE(window->isVisible());
}

// Each case names the page and the control holding the focus when Escape is pressed; every one of
// them must hide the window.
TEST_F(WindowTest, EscapeOnWelcomeOrSourceClosesTheWindowFromAnyControl) {
  struct Case {
    bool onSource;
    const char* focus;
  };
  for (const Case c : {Case{false, "btnCancelWelcome"}, Case{false, "btnStart"}, Case{true, "edtSource"},
                       Case{true, "btnNextSource"}, Case{true, "edtDestination"}, Case{true, "chkDeep"}}) {
    SCOPED_TRACE(c.focus);
    // The previous round's Escape hid the window, so it is shown and made active again before the
    // key, or the key would reach no focused control.
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    window->ShowPage(c.onSource ? "Source" : "Welcome");
    window->findChild<QWidget*>(c.focus)->setFocus();
    Key(Qt::Key_Escape);
    EXPECT_FALSE(window->isVisible());
  }
}

// Enter goes to a focused button first; from the source edit or the check box it presses the
// page's default, Next >, whose empty-source check records an error.
TEST_F(WindowTest, EnterPressesTheFocusedButtonOrElseThePagesDefault) {
  GoToSource();
  window->btnBackSource->setFocus();
  Key(Qt::Key_Return);
  EXPECT_EQ(window->ActivePageName(), "Welcome") << "Enter pressed the focused < Back";
  GoToSource();
  // The focus in an edit: Enter presses Next >, whose check of the empty source fails.
  Key(Qt::Key_Enter);
  EXPECT_EQ(LastError(), "You must specify a source location before proceeding to the next stage.");
  // Clearing the recorded boxes makes the second LastError come from this Return alone, not from
  // the earlier Enter.
  DialogSeam::Reset();
  window->chkDeep->setFocus();
  Key(Qt::Key_Return);
  EXPECT_EQ(LastError(), "You must specify a source location before proceeding to the next stage.");
  // Return on the focused check box is taken by the page default, so the box stays unticked while
  // Next > runs its check.
  EXPECT_FALSE(window->chkDeep->isChecked()) << "Enter does not toggle the check box";
}

// With real boxes (no answers given by the test): once a box is closed, the keyboard is the window's again, with
// the focus where the check put it, so the next Enter presses "Next >" again.
TEST_F(WindowTest, AfterARealErrorBoxTheKeyboardIsTheWindowsAgain) {
  GoToSource();
  // With answers turned off, real modal message boxes run, so the timer below has to close each
  // one.
  DialogSeam::SetAnswerMode(false);
  int boxesClosed = 0;
  QTimer closer;
  // Every 20 ms the timer looks for an active modal message box and presses Return on it, counting
  // each box it closes.
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      QTest::keyClick(box, Qt::Key_Return);
      ++boxesClosed;
    }
  });
  // The timer keeps firing inside the box's own event loop, so the keyClick below returns only
  // after the box is closed, which is why boxesClosed already equals round.
  closer.start(20);
  window->edtSource->clear();
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("box " + std::to_string(round));
    // Moving the focus away and back makes edtSource gain the focus anew in each round before
    // Return is sent to it.
    window->edtDestination->setFocus();
    window->edtSource->setFocus();
    QTest::keyClick(window->edtSource, Qt::Key_Return);  // the check of the empty source fails
    EXPECT_EQ(boxesClosed, round);
    // Up to 2000 ms for the window to be active again after the box closes; only then is FocusName
    // meaningful.
    EXPECT_TRUE(QTest::qWaitForWindowActive(window.get(), 2000));
    EXPECT_EQ(FocusName(), "edtSource");
  }
  closer.stop();
  // Restores recorded answers so later tests in the same run get boxes that do not block.
  DialogSeam::SetAnswerMode(true);
}

// Each round re-enters Progress from Welcome with TerminateProgram cleared; the second round
// expects STOP enabled again, so entering the page re-enables the button the first round greyed
// out.
TEST_F(WindowTest, OnProgressEnterOrSpacePressesStopAndEscapeDoesNothing) {
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Space}) {
    window->TerminateProgram = false;
    window->ShowPage("Welcome");
    window->ShowPage("Progress");
    EXPECT_EQ(FocusName(), "Button1");
    EXPECT_TRUE(window->Button1->isEnabled());
    Key(key);
    EXPECT_TRUE(window->TerminateProgram);
    EXPECT_FALSE(window->Button1->isEnabled()) << "STOP greys out: the run is stopping";
  }
  // Escape has no effect on Progress: the window stays visible and the page does not change.
  Key(Qt::Key_Escape);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->ActivePageName(), "Progress");
}

// On Finished the focus is on Save, so Return saves to the name the dialog seam hands back; Escape
// afterwards leaves the window open.
TEST_F(WindowTest, OnFinishedEnterPressesSave) {
  window->ShowPage("Finished");
  EXPECT_EQ(FocusName(), "btnSave");
  const testsupport::TempFolder folder;
  const std::string path = folder.PathOf("errors.txt");
  DialogSeam::SetNextFileName(QString::fromStdString(path));
  Key(Qt::Key_Return);
  EXPECT_TRUE(std::filesystem::exists(path));
  Key(Qt::Key_Escape);
  EXPECT_TRUE(window->isVisible());
}

TEST_F(WindowTest, TabGoesRoundEachPageInItsOrder) {
  struct Case {
    const char* page;
    QStringList order;
  };
  const Case cases[] = {
      {"Welcome", {"btnCancelWelcome", "btnStart"}},
      {"Source", {"edtSource", "btnCancelSource", "btnBackSource", "btnNextSource", "edtDestination", "chkDeep"}},
      {"Progress", {"Button1"}},
      // The run's "Details..." joins the written order at its end.
      {"Finished", {"btnSave", "memErrors", "btnDetails"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    window->ShowPage(c.page);
    window->findChild<QWidget*>(c.order.front())->setFocus();
    QStringList seen;
    // The loop runs one step past the list, so the focus is recorded once more after a full cycle:
    // Welcome's two controls give Cancel, Start, Cancel, which proves Tab wraps to the first
    // control.
    for (int i = 0; i <= c.order.size(); ++i) {
      seen << FocusName();
      Key(Qt::Key_Tab);
    }
    EXPECT_EQ(seen, c.order + QStringList{c.order.front()});
  }
}

TEST_F(WindowTest, TheOpenDialogIsSharedAndRemembersTheLastFile) {
  QFileDialog* dialog = window->dlgOpen;
  EXPECT_EQ(dialog->windowTitle(), "Select Destination");
  // A non-native dialog is an ordinary widget, so its title, mode and filters can be read here on
  // every platform.
  EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
  // ExistingFile accepts only files that exist, which is why the test writes the chosen file
  // before browsing.
  EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
  EXPECT_EQ(dialog->defaultSuffix(), "GDB");
  // Three filters come from the three description and pattern pairs given to the dialog.
  ASSERT_EQ(dialog->nameFilters().size(), 3);
  // Only the descriptions are shown, as the filter names them; the first is preselected.
  EXPECT_EQ(dialog->selectedNameFilter(), "Kestrova Database");

  const testsupport::TempFolder folder;
  const QString chosen = QString::fromStdString(folder.PathOf("KVDATA.GDB"));
  { std::ofstream(chosen.toStdString()) << "x"; }
  GoToSource();
  DialogSeam::SetNextFileName(chosen);
  Click(window->btnBrowseSource);
  EXPECT_EQ(window->edtSource->text(), chosen);
  // An empty name stands for a cancelled dialog; the destination edit keeps its empty text.
  DialogSeam::SetNextFileName("");  // cancelled
  Click(window->btnBrowseDestination);
  EXPECT_EQ(window->edtDestination->text(), "") << "cancelling leaves the edit unchanged";
  // Both browse clicks are recorded; index 1 is the destination's, whose preselection shows that
  // one dialog is shared and keeps the file chosen for the source.
  ASSERT_EQ(DialogSeam::FileDialogs().size(), 2u);
  EXPECT_EQ(DialogSeam::FileDialogs()[1].title, "Select Destination");
  EXPECT_EQ(DialogSeam::FileDialogs()[1].preselected, QStringList{chosen})
      << "the destination's browse opens on the file chosen for the source";
  EXPECT_EQ(DialogSeam::FileDialogs()[1].nameFilter, "Kestrova Database");
}

TEST(DialogNameFilters, MatchFileNamesWithoutRegardToCase) {
  const QStringList filters =
      wizard::DialogNameFilters("Kestrova Database|KVDATA.GDB|Interbase Database|*.GDB|Any File (*.*)|*.*");
  ASSERT_EQ(filters.size(), 3);
  struct Case {
    int filter;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {0, "KVDATA.GDB", true}, {0, "kvdata.gdb", true}, {0, "KvData.Gdb", true}, {0, "OTHER.GDB", false},
      {1, "SHOP.GDB", true},   {1, "shop.gdb", true},   {1, "shop.fdb", false},  {1, "gdb", false},
      {2, "anything", true},   {2, "no-dot", true},     {2, "x.fdb", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + filters[c.filter].toStdString());
    // The dialog's own rule: the patterns in the last parentheses, each a wildcard compared by case.
    static const QRegularExpression patternList(R"(\(([^()]*)\)$)");
    const QString patterns = patternList.match(filters[c.filter]).captured(1);
    ASSERT_FALSE(patterns.isEmpty());
    bool matched = false;
    for (const QString& pattern : patterns.split(' ', Qt::SkipEmptyParts))
      matched |= QRegularExpression::fromWildcard(pattern, Qt::CaseSensitive).match(c.name).hasMatch();
    EXPECT_EQ(matched, c.matches);
  }
  // The description stays at the front of each filter, with the patterns in parentheses after it.
  EXPECT_TRUE(filters[0].startsWith("Kestrova Database ("));
  EXPECT_TRUE(filters[2].startsWith("Any File (*.*) ("));
}

TEST(ProgramTitle, IsTheExecutablesNameCutAtTheFirstDotInLowerCaseAfterTheFirstLetter) {
  struct Case {
    const char* path;
    const char* title;
  };
  for (const Case c : {Case{"/usr/bin/data-salvage", "data-salvage"}, Case{"/opt/KVSALVAGE.EXE", "Kvsalvage"},
                       Case{"/opt/Data.Salvage.exe", "Data"}, Case{"relative/DataSalvage", "Datasalvage"},
                       Case{"/opt/X", "X"}}) {
    SCOPED_TRACE(c.path);
    // Traced: "/opt/KVSALVAGE.EXE" keeps the base name, cuts at the first dot to "KVSALVAGE",
    // keeps the first letter and lowers the rest to give "Kvsalvage"; "/opt/Data.Salvage.exe" is
    // cut to "Data".
    EXPECT_EQ(wizard::ProgramTitle(c.path), c.title);
  }
}

TEST(TimeSeparator, IsTheCharacterBetweenHoursAndMinutesOfTheLocalesTime) {
  struct Case {
    const char* locale;
    char separator;
  };
  for (const Case c : {Case{"C", ':'}, Case{"en_US", ':'}, Case{"de_DE", ':'}, Case{"fi_FI", '.'},
                       Case{"da_DK", '.'}, Case{"ko_KR", ':'}, Case{"fr_CA", ':'}}) {
    SCOPED_TRACE(c.locale);
    // On failure the locale's short time format is printed, showing where the expected separator
    // was meant to come from.
    EXPECT_EQ(wizard::TimeSeparator(QLocale(c.locale)), c.separator)
        << QLocale(c.locale).timeFormat(QLocale::ShortFormat).toStdString();
  }
}

// An error that ends a handler is shown once, by the handler's own guard.
TEST_F(WindowTest, TheDefaultErrorReportShowsTheMessageWithItsFinalPeriodRule) {
  struct Case {
    const char* message;
    const char* shown;
  };
  // The cases show the rule: a period is added after a final letter, digit or slash, but not after
  // ".", "!", ")" or a trailing blank, and an empty message stays empty.
  const Case cases[] = {
      {"Disk full", "Disk full."},   {"Version 3", "Version 3."},    {"Stopped.", "Stopped."},
      {"Really!", "Really!"},        {"(see above)", "(see above)"}, {"Trailing blank ", "Trailing blank "},
      {"a/b", "a/b."},               {"", ""},
  };
  // A separate button, clicked through real dispatch, makes the exception leave a slot as a user
  // action would.
  QPushButton thrower("throw");
  // Captured by reference, so the handler throws the message set for the current round.
  const char* next = "";
  QObject::connect(&thrower, &QPushButton::clicked, [&] { wizard::RunHandler([&] { throw std::runtime_error(next); }); });
  thrower.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&thrower));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    DialogSeam::Reset();
    next = c.message;
    Click(&thrower);
    // Exactly one box per click: the error is reported once and not again further up.
    ASSERT_EQ(DialogSeam::Errors().size(), 1u);
    EXPECT_EQ(DialogSeam::Errors()[0].text, c.shown);
    // The caption is derived from the running test executable's path by the same ProgramTitle rule
    // tested above.
    EXPECT_EQ(DialogSeam::Errors()[0].caption, wizard::ProgramTitle(QCoreApplication::applicationFilePath()));
  }
  // The event loop goes on: the window still answers.
  DialogSeam::Reset();
  // After all the exceptions the window still reacts to a click and records no new error.
  Click(window->btnStart);
  EXPECT_EQ(window->ActivePageName(), "Source");
  EXPECT_TRUE(DialogSeam::Errors().empty());
}

TEST(Boxes, ConfirmationAndErrorBoxesHaveTheirIconsButtonsAndKeys) {
  std::unique_ptr<QMessageBox> confirm(wizard::MakeConfirmBox(nullptr, "Confirm", "Sure?"));
  EXPECT_EQ(confirm->icon(), QMessageBox::Question);
  EXPECT_EQ(confirm->standardButtons(), QMessageBox::Yes | QMessageBox::No);
  // Return presses Yes and Escape presses No.
  EXPECT_EQ(confirm->defaultButton(), confirm->button(QMessageBox::Yes));
  EXPECT_EQ(confirm->escapeButton(), confirm->button(QMessageBox::No));
  EXPECT_EQ(confirm->button(QMessageBox::Yes)->text(), "Yes");
  EXPECT_EQ(confirm->button(QMessageBox::No)->text(), "No");
  // Y and N press the buttons.
  for (auto [key, expected] : {std::pair{Qt::Key_Y, QMessageBox::Yes}, std::pair{Qt::Key_N, QMessageBox::No}}) {
    std::unique_ptr<QMessageBox> box(wizard::MakeConfirmBox(nullptr, "Confirm", "Sure?"));
    box->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box.get()));
    box->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(box.get()));
    // The key goes to the control focused inside the box, or to the box itself when nothing holds
    // the focus.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : box.get(), key);
    // A shortcut presses its button visibly, so the click lands a moment later.
    EXPECT_TRUE(QTest::qWaitFor([&] { return box->clickedButton() != nullptr; }, 60000));
    EXPECT_EQ(box->standardButton(box->clickedButton()), expected);
  }

  std::unique_ptr<QMessageBox> error(wizard::MakeErrorBox(nullptr, "data-salvage", "Failed."));
  EXPECT_EQ(error->icon(), QMessageBox::Critical);
  EXPECT_EQ(error->standardButtons(), QMessageBox::Ok);
  EXPECT_EQ(error->windowTitle(), "data-salvage");
}

TEST(StartUp, AMissingClientLibraryShowsApplicationErrorAndNoWindow) {
  DialogSeam::Reset();
  bool created = false;
  const int result = wizard::RunWizard([&]() -> std::unique_ptr<TfrmKVDataInput> {
    // Loading a client library file that is not installed throws before the window is made, so
    // created stays false.
    db::LoadClient("libfbclient-not-installed.so.9");  // what making the connections meets without the library
    created = true;
    return std::make_unique<TfrmKVDataInput>();
  });
  // RunWizard returns 1 after reporting the load failure in an "Application Error" box.
  EXPECT_EQ(result, 1);
  EXPECT_FALSE(created);
  ASSERT_EQ(DialogSeam::Errors().size(), 1u);
  EXPECT_EQ(DialogSeam::Errors()[0].caption, "Application Error");
  EXPECT_TRUE(DialogSeam::Errors()[0].text.contains("not found in the path")) << DialogSeam::Errors()[0].text.toStdString();
  // Either no top-level widgets remain or none of them is visible, so the failure leaves no window
  // behind.
  EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty() ||
              std::none_of(QApplication::topLevelWidgets().begin(), QApplication::topLevelWidgets().end(),
                           [](QWidget* w) { return w->isVisible(); }));
  // Clears the recorded box so it does not reach later tests.
  DialogSeam::Reset();
}

TEST_F(WindowTest, LoggedErrorsCountListAndSaveWithCrLfAfterEveryLine) {
  window->ShowPage("Progress");
  window->LogError("Table A does not exist in source database");
  // The count text is rebuilt from the number of LogError calls, in this form and not the form set
  // at start.
  EXPECT_EQ(window->lblErrorCount->text(), "1 errors logged.");
  EXPECT_TRUE(window->grpErrors->isVisible());
  // The CR LF inside this message splits it over two memo lines.
  window->LogError("Unable to post the record violation of PRIMARY or UNIQUE KEY constraint\r\nProblematic key value");
  window->LogError("");
  // A lone LF and a lone CR each break a line too, yet the count stays 4: one per call, not one
  // per line.
  window->LogError("Unable to assign value for field NOTES table PEOPLE\nsecond\rthird");
  EXPECT_EQ(window->lblErrorCount->text(), "4 errors logged.");
  // The label grows with its new text so the count is not cut off.
  EXPECT_GE(window->lblErrorCount->width(), window->lblErrorCount->sizeHint().width());
  EXPECT_EQ(window->ErrorCount(), 4);
  // Memo lines are joined by LF with no newline after the last; the empty message is the blank
  // fourth line.
  const QString expectedList =
      "Table A does not exist in source database\n"
      "Unable to post the record violation of PRIMARY or UNIQUE KEY constraint\n"
      "Problematic key value\n"
      "\n"
      "Unable to assign value for field NOTES table PEOPLE\nsecond\nthird";
  EXPECT_EQ(window->memErrors->toPlainText(), expectedList);

  const testsupport::TempFolder folder;
  const std::string path = folder.PathOf("errors.txt");
  { std::ofstream old(path); old << "an older, longer file that must be replaced entirely ............"; }
  window->ShowPage("Finished");
  DialogSeam::SetNextFileName(QString::fromStdString(path));
  Click(window->btnSave);
  // Every one of the seven lines, the last included, ends in CR LF in the saved file.
  EXPECT_EQ(FileBytes(path),
            "Table A does not exist in source database\r\n"
            "Unable to post the record violation of PRIMARY or UNIQUE KEY constraint\r\n"
            "Problematic key value\r\n"
            "\r\n"
            "Unable to assign value for field NOTES table PEOPLE\r\nsecond\r\nthird\r\n");
  // It names rows by their keys: the user's alone, the file it replaced too.
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Removed so the cancelled save below can show that nothing was written.
  std::filesystem::remove(path);

  DialogSeam::SetNextFileName("");  // cancelled: nothing written
  Click(window->btnSave);
  EXPECT_FALSE(std::filesystem::exists(path));

  DialogSeam::SetNextFileName("/no-such-folder/errors.txt");
  Click(window->btnSave);
  // A folder that does not exist gives this error with the full path, and the memo keeps its
  // lines.
  EXPECT_EQ(LastError(), "Cannot create file /no-such-folder/errors.txt.");
  EXPECT_EQ(window->memErrors->toPlainText(), expectedList) << "the list stays and can be saved again";

  if (std::filesystem::exists("/dev/full")) {  // a device that is always full: the writing stops short
    // Clears earlier boxes so LastError reports only this save.
    DialogSeam::Reset();
    DialogSeam::SetNextFileName("/dev/full");
    Click(window->btnSave);
    EXPECT_EQ(LastError(), "Stream write error.");
  }
}

// With no logged errors the save writes a file of zero bytes: no line, so no CR LF either.
TEST_F(WindowTest, SavingAnEmptyLogWritesAnEmptyFile) {
  window->ShowPage("Finished");
  const testsupport::TempFolder folder;
  const std::string path = folder.PathOf("errors.txt");
  DialogSeam::SetNextFileName(QString::fromStdString(path));
  Click(window->btnSave);
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

}  // namespace
}  // namespace wizardtest
