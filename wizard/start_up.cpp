/*
 * Creates and shows the wizard window, then runs the event loop. It also turns SIGTERM and SIGHUP
 * into a queued request to close every window.
 */
#include "wizard/start_up.h"

#include "process/signal_thread.h"
#include "wizard/data_input_form.h"
#include "wizard/dialogs.h"

#include <QApplication>
#include <QMetaObject>

#include <signal.h>
#include <unistd.h>

#include <exception>

namespace wizard {

int RunWizard(const std::function<std::unique_ptr<TfrmKVDataInput>()>& create,
              const std::function<void(TfrmKVDataInput&)>& shown) {
  std::unique_ptr<TfrmKVDataInput> window;
  try {
    window = create ? create() : std::make_unique<TfrmKVDataInput>();
  } catch (const std::exception& error) {
    // No parent, since no window exists yet.
    ShowError(nullptr, "Application Error", QString::fromLocal8Bit(error.what()));
    return 1;
  }
  window->show();
  if (shown) shown(*window);
  return QApplication::exec();
}

void CloseWindowsOnTerminationSignals() {
  salvage::TakeSignalsOnOwnThread({SIGTERM, SIGHUP}, [](int number) {
    auto* application = QCoreApplication::instance();
    // With no application object there is no window to close, so the process exits with status 128
    // plus the signal number.
    if (!application) _exit(128 + number);
    // Queued, so the closing runs on the main thread and not on the signal thread.
    QMetaObject::invokeMethod(application, [] { QApplication::closeAllWindows(); }, Qt::QueuedConnection);
  });
}

}  // namespace wizard
