// The window tests run inside the program's own application object; every modal box answers from the test
// seam. An error that a handler lets escape into the event delivery fails the test: each handler must catch
// and report its own.

#include "wizard/dialogs.h"
#include "wizard/error_report.h"

#include <gtest/gtest.h>

#include <QtGlobal>

#include <exception>

namespace {

class TestApplication : public wizard::SalvageApplication {
 public:
  using SalvageApplication::SalvageApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "an error escaped its handler into the event delivery: " << error.what();
    } catch (...) {
      ADD_FAILURE() << "an error escaped its handler into the event delivery";
    }
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  TestApplication application(argc, argv);
  wizard::DialogSeam::SetAnswerMode(true);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
