#include "wizard/start_up.h"

#include "wizard/data_input_form.h"
#include "wizard/dialogs.h"
#include "wizard/screenshot_hook.h"

#include <QApplication>

#include <exception>

namespace wizard {

int RunWizard(const std::function<std::unique_ptr<TfrmKVDataInput>()>& create) {
  std::unique_ptr<TfrmKVDataInput> window;
  try {
    window = create ? create() : std::make_unique<TfrmKVDataInput>();
  } catch (const std::exception& error) {
    ShowError(nullptr, "Application Error", QString::fromLocal8Bit(error.what()));
    return 1;
  }
  window->show();
  ApplyScreenshotHook(*window);
  return QApplication::exec();
}

}  // namespace wizard
