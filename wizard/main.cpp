// data-salvage: the wizard window program.

#include "process/process_setup.h"
#include "process/run.h"
#include "wizard/error_report.h"
#include "wizard/start_up.h"

int main(int argc, char** argv) {
  salvage::ForbidCoreDumps();
  salvage::SetLocaleFromEnvironment();
  salvage::UseOwnLockFolder();
  salvage::LimitMemory();
  // Called before the application object exists, since the signals must be blocked before any
  // thread starts.
  wizard::CloseWindowsOnTerminationSignals();
  wizard::SalvageApplication application(argc, argv);
  return wizard::RunWizard();
}
