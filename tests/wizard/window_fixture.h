#pragma once
// The real wizard window, shown offscreen, driven by keys and clicks through the application's dispatch.

#include "wizard/data_input_form.h"
#include "wizard/dialogs.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <ostream>

// Readable QString values in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace wizardtest {

inline QString FocusName() {
  QWidget* focused = QApplication::focusWidget();
  return focused ? focused->objectName() : QString("(none)");
}

template <typename Window = wizard::TfrmKVDataInput>
class WindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    wizard::DialogSeam::Reset();
    window = std::make_unique<Window>();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  }
  void TearDown() override {
    window.reset();
    wizard::DialogSeam::Reset();
  }

  // A key as the user types it: to the focused control, from where unhandled keys travel up to the window.
  void Key(Qt::Key key) {
    QWidget* target = QApplication::focusWidget();
    QTest::keyClick(target ? target : window.get(), key);
  }
  void Click(QWidget* button) { QTest::mouseClick(button, Qt::LeftButton); }

  void GoToSource() {
    Click(window->btnStart);
    ASSERT_EQ(window->ActivePageName(), "Source");
  }

  // The text of the last error box, or "(no error box)".
  static QString LastError() {
    const auto& errors = wizard::DialogSeam::Errors();
    return errors.empty() ? QString("(no error box)") : errors.back().text;
  }

  std::unique_ptr<Window> window;
};

}  // namespace wizardtest
