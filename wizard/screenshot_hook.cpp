#include "wizard/screenshot_hook.h"

#include "wizard/data_input_form.h"
#include "wizard/dialogs.h"

#include <QDialog>
#include <QEventLoop>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace wizard {

void ApplyScreenshotHook(TfrmKVDataInput& window) {
  const char* page = std::getenv("DATA_SALVAGE_SCREENSHOT");
  if (!page || !*page) return;
  QObject::connect(window.nbkMain, &QStackedWidget::currentChanged, &window, [&window] {
    for (const auto& box : DialogSeam::Errors())
      std::fprintf(stderr, "error box: %s\n", box.text.toLocal8Bit().constData());
    std::fprintf(stderr, "page %s\n", window.ActivePageName().toLocal8Bit().constData());
    // After a run, its details box too: shown and kept open until the script ends the program.
    if (window.ActivePageName() == "Finished")
      QTimer::singleShot(2500, &window, [&window] { window.btnDetailsClick(); });
  });
  DialogSeam::OnDialog() = [](QDialog& dialog) {
    dialog.show();
    std::fprintf(stderr, "page %s\n", dialog.windowTitle().toLocal8Bit().constData());
    QEventLoop loop;
    loop.exec();
  };
  if (const char* source = std::getenv("DATA_SALVAGE_SCREENSHOT_SOURCE")) window.edtSource->setText(source);
  if (const char* destination = std::getenv("DATA_SALVAGE_SCREENSHOT_DESTINATION"))
    window.edtDestination->setText(destination);
  const QString what = page;
  if (what == "Source") {
    window.ShowPage("Source");
  } else if (what == "Run" || what == "RunStopped") {
    window.ShowPage("Source");
    DialogSeam::SetAnswerMode(true);
    DialogSeam::SetNextAnswer(true);
    QTimer::singleShot(500, &window, [&window] { window.btnNextSource->click(); });
    // STOP a few seconds into the run, in the middle of a table.
    if (what == "RunStopped") QTimer::singleShot(4000, &window, [&window] { window.Button1->click(); });
    // The bar's longest texts: said once it shows a table's count of six digits or more.
    auto* watch = new QTimer(&window);
    QObject::connect(watch, &QTimer::timeout, &window, [&window, watch] {
      if (!window.prgRun->text().contains(QRegularExpression("\\d{3},\\d{3} copied"))) return;
      watch->stop();
      std::fprintf(stderr, "page Progress with a count of six digits\n");
    });
    watch->start(50);
  }
  std::fprintf(stderr, "page %s\n", window.ActivePageName().toLocal8Bit().constData());
}

}  // namespace wizard
