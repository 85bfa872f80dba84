#include "wizard/start_up.h"

#include "wizard/data_input_form.h"
#include "wizard/dialogs.h"

#include <QApplication>
#include <QMetaObject>

#include <signal.h>
#include <unistd.h>

#include <exception>
#include <thread>

namespace wizard {

int RunWizard(const std::function<std::unique_ptr<TfrmKVDataInput>()>& create,
              const std::function<void(TfrmKVDataInput&)>& shown) {
  std::unique_ptr<TfrmKVDataInput> window;
  try {
    window = create ? create() : std::make_unique<TfrmKVDataInput>();
  } catch (const std::exception& error) {
    ShowError(nullptr, "Application Error", QString::fromLocal8Bit(error.what()));
    return 1;
  }
  window->show();
  if (shown) shown(*window);
  return QApplication::exec();
}

void CloseWindowsOnTerminationSignals() {
  sigset_t terminationSignals;
  sigemptyset(&terminationSignals);
  sigaddset(&terminationSignals, SIGTERM);
  sigaddset(&terminationSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &terminationSignals, nullptr);
  std::thread([terminationSignals] {
    for (;;) {
      int number = 0;
      if (sigwait(&terminationSignals, &number) != 0) return;
      auto* application = QCoreApplication::instance();
      if (!application) _exit(128 + number);
      QMetaObject::invokeMethod(application, [] { QApplication::closeAllWindows(); }, Qt::QueuedConnection);
    }
  }).detach();
}

}  // namespace wizard
