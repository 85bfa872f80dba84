#pragma once
// The application's default error report: an error that ends an event handler is shown in an error box
// captioned with the program's title; the event loop goes on. Each handler catches its own errors
// (RunHandler), so none unwinds through the toolkit's event delivery, where the toolkit leaves it undefined.

#include <QApplication>
#include <QString>

#include <exception>
#include <string>

namespace wizard {

// The program's title: the executable's file name without folder, cut at its first ".", every letter after
// the first in lower case.
QString ProgramTitle(const QString& executablePath);
// The title of the running program.
QString ProgramTitle();

// Shows an error's message the default way: "." appended when its last character's code is above that of ".".
// details, when given, are shown behind the box's "Show Details..." button.
void ReportError(const std::string& message, const std::string& details = std::string());

// Shows an error that ended a handler: a connection that failed gets the engine's reason as the box's details.
void ReportException(const std::exception& error);

// Runs an event handler to its end: an error that ends it is shown by ReportException.
template <typename Handler>
void RunHandler(Handler&& handler) {
  try {
    handler();
  } catch (const std::exception& error) {
    ReportException(error);
  } catch (...) {
    ReportError("Unknown error");
  }
}

// The application object. Its event dispatch reports an error that a handler let escape all the same, as a
// last resort, rather than letting it end the program.
class SalvageApplication : public QApplication {
 public:
  SalvageApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace wizard
