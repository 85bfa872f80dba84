/*
 * Turns errors into error boxes captioned with the program's title. ReportException picks the
 * details, and ReportError adds the final period and converts the text from the local encoding.
 * SalvageApplication::notify catches whatever escapes an event handler and passes it to them, so
 * event delivery goes on.
 */
#include "wizard/error_report.h"

#include "process/locations.h"
#include "report/error_log.h"
#include "wizard/dialogs.h"

#include <QFileInfo>

#include <exception>

namespace wizard {

QString ProgramTitle(const QString& executablePath) {
  QString name = QFileInfo(executablePath).fileName();
  // For "/opt/DATA-SALVAGE.bin" fileName gives "DATA-SALVAGE.bin", and the cut at index 12 gives
  // "DATA-SALVAGE"; the next line makes it "Data-salvage". With no "." indexOf is -1, and left(-1)
  // keeps the whole name.
  name = name.left(name.indexOf('.'));  // the whole name when there is no "."
  if (name.size() > 1) name = name.left(1) + name.mid(1).toLower();
  return name;
}

QString ProgramTitle() { return ProgramTitle(QCoreApplication::applicationFilePath()); }

void ReportError(const std::string& message, const std::string& details) {
  ShowError(QApplication::activeWindow(), ProgramTitle(), QString::fromLocal8Bit(report::WithFinalPeriod(message)),
            QString::fromLocal8Bit(details));
}

void ReportException(const std::exception& error) {
  if (auto* connect = dynamic_cast<const salvage::ConnectError*>(&error))
    ReportError(connect->what(), connect->reason());
  else
    ReportError(error.what());
}

SalvageApplication::SalvageApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool SalvageApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& error) {
    ReportException(error);
  } catch (...) {
    ReportError("Unknown error");
  }
  // Reached only after a catch: the event counts as not handled.
  return false;
}

}  // namespace wizard
