// The window tests run inside the program's own application object, so errors escaping a handler meet the
// same default error report as in the program; every modal box answers from the test seam.

#include "wizard/dialogs.h"
#include "wizard/error_report.h"

#include <gtest/gtest.h>

#include <QtGlobal>

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  wizard::SalvageApplication application(argc, argv);
  wizard::DialogSeam::SetAnswerMode(true);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
