// data-salvage: the wizard window program.

#include "wizard/error_report.h"
#include "wizard/start_up.h"

int main(int argc, char** argv) {
  wizard::CloseWindowsOnTerminationSignals();
  wizard::SalvageApplication application(argc, argv);
  return wizard::RunWizard();
}
