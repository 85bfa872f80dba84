// data-salvage-screenshots: the window program steered for scripts/screenshots.sh (see screenshot_hook.h).
// Not installed or used by anything else: the window program itself reads no environment variable.

#include "process/process_setup.h"
#include "process/run.h"
#include "wizard/error_report.h"
#include "wizard/screenshot_hook.h"
#include "wizard/start_up.h"

#include <QApplication>
#include <QPalette>

#include <cstdlib>
#include <cstring>

namespace {

// DATA_SALVAGE_SCREENSHOT_THEME=dark: the colours a dark desktop theme gives the program.
void ApplyTheme() {
  const char* theme = std::getenv("DATA_SALVAGE_SCREENSHOT_THEME");
  // Anything but exactly "dark", an unset variable included, keeps the default palette.
  if (!theme || std::strcmp(theme, "dark") != 0) return;
  const QColor window(53, 53, 53), base(42, 42, 42), text(238, 238, 236), disabled(127, 127, 127);
  QPalette dark;
  dark.setColor(QPalette::Window, window);
  dark.setColor(QPalette::WindowText, text);
  dark.setColor(QPalette::Base, base);
  // Window also serves as AlternateBase and Button, so alternate rows and buttons share the
  // window's grey.
  dark.setColor(QPalette::AlternateBase, window);
  dark.setColor(QPalette::Text, text);
  dark.setColor(QPalette::Button, window);
  dark.setColor(QPalette::ButtonText, text);
  dark.setColor(QPalette::Highlight, QColor(53, 132, 228));
  dark.setColor(QPalette::HighlightedText, Qt::white);
  dark.setColor(QPalette::Light, QColor(80, 80, 80));
  dark.setColor(QPalette::Midlight, QColor(66, 66, 66));
  dark.setColor(QPalette::Mid, QColor(40, 40, 40));
  dark.setColor(QPalette::Dark, QColor(30, 30, 30));
  dark.setColor(QPalette::Shadow, Qt::black);
  // The colours above apply to every state, so only these text roles get a separate disabled
  // colour.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    dark.setColor(QPalette::Disabled, role, disabled);
  // Set after the application object exists and before RunWizard creates the window, so the window
  // starts with these colours.
  QApplication::setPalette(dark);
}

}  // namespace

int main(int argc, char** argv) {
  salvage::ForbidCoreDumps();
  salvage::SetLocaleFromEnvironment();
  salvage::UseOwnLockFolder();
  salvage::LimitMemory();
  wizard::CloseWindowsOnTerminationSignals();
  wizard::SalvageApplication application(argc, argv);
  ApplyTheme();
  // No create function, so the real window is made; the hook runs once it is shown.
  return wizard::RunWizard({}, wizard::ApplyScreenshotHook);
}
