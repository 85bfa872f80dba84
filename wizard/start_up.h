#pragma once
// Start-up: make the wizard window the main window and run the event loop until it is closed.

#include <functional>
#include <memory>

namespace wizard {

class TfrmKVDataInput;

// Creates the window with `create` (the real window unless a test gives another) and runs the event loop.
// When the window cannot be created (the client library is missing), it is never shown: an error box
// captioned "Application Error" carries the message and the result is 1.
// `shown`, when given, is called once the window is shown.
int RunWizard(const std::function<std::unique_ptr<TfrmKVDataInput>()>& create = {},
              const std::function<void(TfrmKVDataInput&)>& shown = {});

// SIGTERM and SIGHUP (a log-out, a `kill`) become a close request to the program's windows, handled like the
// close box: during a run the run goes on to its end or to a STOP first. Call before anything starts a thread:
// the signals are blocked in every thread and taken by one thread of their own, so the client library's own
// handlers never see them.
void CloseWindowsOnTerminationSignals();

}  // namespace wizard
