#pragma once
// Start-up: make the wizard window the main window and run the event loop until it is closed.

#include <functional>
#include <memory>

namespace wizard {

class TfrmKVDataInput;

// Creates the window with `create` (the real window unless a test gives another) and runs the event loop.
// When the window cannot be created (the client library is missing), it is never shown: an error box
// captioned "Application Error" carries the message and the result is 1.
int RunWizard(const std::function<std::unique_ptr<TfrmKVDataInput>()>& create = {});

}  // namespace wizard
