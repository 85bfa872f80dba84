/*
 * Forwards each message of a run to the wizard window. Most calls go to the window method of
 * matching purpose; losses go to the window's RunDetails, and the animation calls go to aniCopy.
 * TakeInPendingInput is where the run yields to the event loop, so repaints and STOP get through
 * during a long run.
 */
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
void WindowReporter::TableHandled(const std::string& table) { window_.TableDone(table); }
void WindowReporter::TablesListed(std::int64_t count) { window_.TablesListed(count); }
void WindowReporter::RowsExpected(const std::string& table, std::int64_t rows) { window_.RowsExpected(table, rows); }
void WindowReporter::RowsCopied(const report::RowCounts& rows) { window_.RowsCounted(rows); }
// Losses skip the Progress page and go straight to the run's record, where they are counted and
// written to both rejects files.
void WindowReporter::Lost(const report::Loss& loss) { window_.Details().Add(loss); }
void WindowReporter::TableFinished(const report::TableFigures& figures) { window_.TableFinished(figures); }
void WindowReporter::RowsRemoved(const report::TableFigures& removed) { window_.RowsRemoved(removed); }
void WindowReporter::TableStarted(const std::string& table) { window_.TableStarted(table); }
void WindowReporter::NoAnswer(std::int64_t seconds, std::int64_t patience) { window_.NoAnswer(seconds, patience); }
void WindowReporter::AnimationStart() { window_.aniCopy->Start(); }
void WindowReporter::AnimationStop() { window_.aniCopy->Stop(); }

bool WindowReporter::TakeInPendingInput() {
  // Events are handled inside this call, so a STOP pressed since the last call shows in the value
  // returned.
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  return window_.TerminateProgram;
}

}  // namespace wizard
