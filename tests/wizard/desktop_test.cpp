// The window on a real desktop: readable under a dark palette as under a light one, the keys under the GTK
// platform theme (that part runs as its own test, under a virtual X server with the theme loaded), the
// completion list of the file dialog, and the buttons the window asks of the window manager.

#include "tests/support/temp_database.h"
#include "tests/wizard/window_fixture.h"
#include "wizard/run_details.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QCompleter>
#include <QFile>
#include <QFileDialog>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QScreen>
#include <QTableWidget>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>

namespace wizardtest {
namespace {

using wizard::DialogSeam;
using DesktopTest = WindowFixture<>;

// The contrast ratio of two colours as accessibility guidelines define it: 1 (none) to 21 (black on white).
double Contrast(const QColor& a, const QColor& b) {
  auto luminance = [](const QColor& c) {
    auto channel = [](int value) {
      const double v = value / 255.0;
      return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
  };
  double la = luminance(a), lb = luminance(b);
  if (la < lb) std::swap(la, lb);
  return (la + 0.05) / (lb + 0.05);
}

// A dark desktop theme's palette: light text on dark grey.
QPalette DarkPalette() {
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(53, 53, 53));
  dark.setColor(QPalette::WindowText, QColor(238, 238, 236));
  dark.setColor(QPalette::Base, QColor(42, 42, 42));
  dark.setColor(QPalette::Text, QColor(238, 238, 236));
  dark.setColor(QPalette::Button, QColor(53, 53, 53));
  dark.setColor(QPalette::ButtonText, QColor(238, 238, 236));
  return dark;
}

// The application's palette for as long as the object lives.
class ScopedPalette {
 public:
  explicit ScopedPalette(const QPalette& palette) : before_(QApplication::palette()) { QApplication::setPalette(palette); }
  ~ScopedPalette() { QApplication::setPalette(before_); }

 private:
  QPalette before_;
};

// Every text of the title panels and the error count, with enough contrast to its background (4.5:1, the
// guideline for body text), for the window as it is now.
void ExpectReadable(wizard::TfrmKVDataInput& window) {
  for (const char* page : {"Welcome", "Source", "Progress", "Finished"}) {
    auto* panel = window.findChild<QFrame*>(QString("pnlTitle") + page);
    ASSERT_NE(panel, nullptr) << page;
    const QColor background = panel->palette().color(panel->backgroundRole());
    for (QLabel* label : panel->findChildren<QLabel*>()) {
      if (label->text().isEmpty()) continue;  // the icon
      EXPECT_GE(Contrast(label->palette().color(label->foregroundRole()), background), 4.5)
          << page << " title panel: " << label->objectName().toStdString();
    }
  }
  const QColor behindCount = window.grpErrors->palette().color(QPalette::Window);
  EXPECT_GE(Contrast(window.lblErrorCount->palette().color(window.lblErrorCount->foregroundRole()), behindCount),
            4.5)
      << "the error count";
}

TEST_F(DesktopTest, TitlePanelsAndTheErrorCountAreReadableInALightAndADarkTheme) {
  {
    SCOPED_TRACE("light");
    ExpectReadable(*window);
  }
  {
    SCOPED_TRACE("dark, chosen while the window is open");
    ScopedPalette dark(DarkPalette());
    ExpectReadable(*window);
  }
  {
    SCOPED_TRACE("dark, chosen before the window is made");
    ScopedPalette dark(DarkPalette());
    wizard::TfrmKVDataInput another;
    ExpectReadable(another);
  }
  SCOPED_TRACE("light again");
  ExpectReadable(*window);
}

TEST_F(DesktopTest, TheFixedSizeWindowAsksForNoMinimiseOrMaximiseButton) {
  const Qt::WindowFlags flags = window->windowHandle()->flags();
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_TRUE(flags & Qt::WindowTitleHint);
  EXPECT_EQ(window->minimumSize(), window->maximumSize());
}

// A name typed in the real Open dialog that matches a file opens the completion list; the dialog is then
// accepted with the list still open. The list goes with the dialog, and the next key reaches the window.
TEST_F(DesktopTest, NoCompletionListOutlivesTheFileDialog) {
  const testsupport::TempFolder folder;
  std::ofstream(folder.PathOf("KVDATA.GDB")) << "x";
  std::ofstream(folder.PathOf("KVDATA.OLD.GDB")) << "x";
  GoToSource();
  window->dlgOpen->setDirectory(QString::fromStdString(folder.path()));
  DialogSeam::SetAnswerMode(false);
  bool listShown = false;
  QTimer typist;
  QObject::connect(&typist, &QTimer::timeout, [&] {
    QFileDialog* dialog = window->dlgOpen;
    if (!dialog->isVisible()) return;
    auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
    if (!edit) return;
    QCompleter* completer = edit->completer();
    if (completer && completer->popup()->isVisible()) {
      listShown = true;
      typist.stop();
      static_cast<QDialog*>(dialog)->accept();  // as its Open button does
      return;
    }
    // Typed again until the dialog's file list has read the folder and the completion list shows.
    edit->clear();
    QTest::keyClicks(edit, "KVDATA");
  });
  typist.start(100);
  QTimer::singleShot(30000, window->dlgOpen, [this] { window->dlgOpen->reject(); });  // ends a broken test
  Click(window->btnBrowseSource);
  DialogSeam::SetAnswerMode(true);
  ASSERT_TRUE(listShown) << "the completion list never showed";
  for (QWidget* top : QApplication::topLevelWidgets())
    EXPECT_FALSE(top != window.get() && top->isVisible()) << "still shown: " << top->metaObject()->className();
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
  EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
  EXPECT_EQ(window->edtSource->text(), QString::fromStdString(folder.PathOf("KVDATA.GDB")));
  DialogSeam::Reset();
  window->edtSource->setText("");
  window->edtSource->setFocus();
  EXPECT_EQ(FocusName(), "edtSource");
  Key(Qt::Key_Return);
  EXPECT_EQ(LastError(), "You must specify a source location before proceeding to the next stage.")
      << "Enter reached the window";
}

// Under the GTK platform theme (as on a GNOME desktop), Enter in either path edit and on the check box presses
// "Next >", as under the plain theme. This runs as its own test, with the theme loaded (see CMakeLists.txt).
TEST_F(DesktopTest, EnterPressesNextUnderTheGtkTheme) {
  if (qgetenv("QT_QPA_PLATFORMTHEME") != "gtk3") GTEST_SKIP() << "runs with QT_QPA_PLATFORMTHEME=gtk3";
  QFile maps("/proc/self/maps");
  ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
  ASSERT_TRUE(maps.readAll().contains("libgtk-3")) << "the GTK platform theme is not loaded";

  GoToSource();
  for (QWidget* control : {static_cast<QWidget*>(window->edtSource), static_cast<QWidget*>(window->edtDestination),
                           static_cast<QWidget*>(window->chkDeep)}) {
    SCOPED_TRACE(control->objectName().toStdString());
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
      DialogSeam::Reset();
      control->setFocus();
      ASSERT_EQ(FocusName(), control->objectName());
      Key(key);
      EXPECT_EQ(LastError(), "You must specify a source location before proceeding to the next stage.");
      EXPECT_FALSE(window->chkDeep->isChecked()) << "Enter does not tick the check box";
    }
  }
}

// The Details box of a run that lost tables with long notes: Tab, Shift+Tab and Ctrl+Tab go from the table to
// "Save rejects..." and "Close" and back, as the user reaches every control without a mouse; and the box is
// never wider or taller than the screen's available area, its buttons on it.
void CheckTheDetailsBox(wizard::TfrmKVDataInput& window) {
  wizard::RunDetails details;
  details.Start();
  for (int i = 0; i < 30; ++i) {
    report::TableFigures figures;
    figures.table = "A_TABLE_WITH_A_LONG_NAME_" + std::to_string(i);
    figures.read = 123456;
    figures.copied = 120000;
    figures.refused = 3456;
    figures.topReasonCount = 3456;
    figures.topReason = "violation of FOREIGN KEY constraint \"FK_SOMETHING_RATHER_LONG\" on table \"" +
                        figures.table + "\" Foreign key reference target does not exist";
    figures.readFailure = "ended abnormally (the database engine ended with signal 11 (Segmentation fault))";
    details.Add(figures);
    details.Add(report::Loss{report::Loss::Kind::Table, figures.table, {}, {}, "why", 0});
  }
  details.Finish();
  wizard::RunDetailsDialog box(&window, details, *window.dlgSaveRejects);
  box.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
  box.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&box));

  const QRect available = window.screen()->availableGeometry();
  EXPECT_LE(box.frameGeometry().width(), available.width());
  EXPECT_LE(box.frameGeometry().height(), available.height());
  for (QWidget* button : {static_cast<QWidget*>(box.btnSaveRejects), static_cast<QWidget*>(box.btnClose)})
    EXPECT_TRUE(box.rect().contains(QRect(button->mapTo(&box, QPoint(0, 0)), button->size())))
        << button->objectName().toStdString() << " is inside the box";

  box.tblSummary->setFocus();
  ASSERT_EQ(FocusName(), "tblSummary");
  const struct {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    const char* focus;
  } steps[] = {
      {Qt::Key_Tab, Qt::NoModifier, "btnSaveRejects"},
      {Qt::Key_Tab, Qt::NoModifier, "btnClose"},
      {Qt::Key_Tab, Qt::NoModifier, "tblSummary"},
      {Qt::Key_Backtab, Qt::ShiftModifier, "btnClose"},
      {Qt::Key_Tab, Qt::NoModifier, "tblSummary"},
      {Qt::Key_Tab, Qt::ControlModifier, "btnSaveRejects"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.focus);
    QTest::keyClick(QApplication::focusWidget(), step.key, step.modifiers);
    EXPECT_EQ(FocusName(), step.focus);
  }
  box.close();
}

TEST_F(DesktopTest, TabLeavesTheDetailsTableAndTheBoxFitsTheScreen) { CheckTheDetailsBox(*window); }

// This runs as its own test, on a screen of 1024x768 at scale 1.5 (see CMakeLists.txt).
TEST_F(DesktopTest, TheDetailsBoxFitsOnASmallScreen) {
  const QRect available = window->screen()->availableGeometry();
  if (available.width() > 700) GTEST_SKIP() << "runs on a small screen";
  EXPECT_EQ(available.size(), QSize(683, 512));
  CheckTheDetailsBox(*window);
}

TEST_F(DesktopTest, TabLeavesTheDetailsTableUnderTheGtkTheme) {
  if (qgetenv("QT_QPA_PLATFORMTHEME") != "gtk3") GTEST_SKIP() << "runs with QT_QPA_PLATFORMTHEME=gtk3";
  CheckTheDetailsBox(*window);
}

}  // namespace
}  // namespace wizardtest
