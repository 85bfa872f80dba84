// data-salvage-screenshots: the window program steered for scripts/screenshots.sh (see screenshot_hook.h).
// Not installed or used by anything else: the window program itself reads no environment variable.

#include "salvage/process_setup.h"
#include "salvage/run.h"
#include "wizard/error_report.h"
#include "wizard/screenshot_hook.h"
#include "wizard/start_up.h"

int main(int argc, char** argv) {
  salvage::ForbidCoreDumps();
  salvage::SetLocaleFromEnvironment();
  salvage::LimitMemory();
  wizard::CloseWindowsOnTerminationSignals();
  wizard::SalvageApplication application(argc, argv);
  return wizard::RunWizard({}, wizard::ApplyScreenshotHook);
}
