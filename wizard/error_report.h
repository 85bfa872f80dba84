#pragma once
// The application's default error report: an error that escapes an event handler ends that handler and is
// shown in an error box captioned with the program's title; the event loop goes on.

#include <QApplication>
#include <QString>

namespace wizard {

// The program's title: the executable's file name without folder, cut at its first ".", every letter after
// the first in lower case.
QString ProgramTitle(const QString& executablePath);
// The title of the running program.
QString ProgramTitle();

// Shows an error's message the default way: "." appended when its last character's code is above that of ".".
// details, when given, are shown behind the box's "Show Details..." button.
void ReportError(const std::string& message, const std::string& details = std::string());

// The application object. Its event dispatch is the one place where errors that escape a handler are caught
// and reported, so no error ever unwinds into the toolkit's event loop.
class SalvageApplication : public QApplication {
 public:
  SalvageApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace wizard
