#include "wizard/window_reporter.h"

#include "wizard/copy_animation.h"
#include "wizard/data_input_form.h"

#include <QCoreApplication>

namespace wizard {

void WindowReporter::UpdateProgress(const std::string& message) { window_.UpdateProgress(message); }
void WindowReporter::LogError(const std::string& message) { window_.LogError(message); }
void WindowReporter::LogErrors(const std::string& message, std::int64_t count) {
  window_.LogCountedErrors(message, count);
}
void WindowReporter::AnimationStart() { window_.aniCopy->Start(); }
void WindowReporter::AnimationStop() { window_.aniCopy->Stop(); }

bool WindowReporter::TakeInPendingInput() {
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  return window_.TerminateProgram;
}

}  // namespace wizard
