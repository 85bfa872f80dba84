/*
 * RunDetails records one run. Start makes a fresh temporary folder and opens a CSV and a JSON
 * Lines rejects file in it, Add appends each loss to both, Finish closes them, and SaveRejects
 * copies whichever one matches the target name. The first failure is kept and thrown only when the
 * rejects are saved, so it never stops the run. RunDetailsDialog shows the summary in a table
 * sized to the screen, and it saves the rejects through the shared file dialog and Confirm, asking
 * before replacing a file this run did not write.
 */
#include "wizard/run_details.h"

#include "report/private_file.h"
#include "wizard/dialogs.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace wizard {

void RunDetails::Start() {
  summary_ = {};
  // The files are dropped before folder_ is replaced, so they are closed before the previous
  // folder they live in is removed along with its QTemporaryDir.
  csv_.reset();
  jsonLines_.reset();
  failure_.clear();
  losses_ = 0;
  written_.clear();
  lastRejects_.clear();
  folder_ = std::make_unique<QTemporaryDir>();
  // On failure failure_ is set and both files stay empty: later Adds only count, and SaveRejects
  // throws this message.
  if (!folder_->isValid()) {
    failure_ = "Cannot create file " + folder_->path().toStdString();
    return;
  }
  try {
    csv_.emplace(folder_->filePath("rejects.csv").toStdString(), report::RejectsFile::Format::Csv);
    jsonLines_.emplace(folder_->filePath("rejects.jsonl").toStdString(), report::RejectsFile::Format::JsonLines);
  } catch (const std::exception& e) {
    failure_ = e.what();
  }
}

void RunDetails::Add(const report::Loss& loss) {
  // Counted even after a failure, so lossCount and the enabled "Save rejects..." button reflect
  // every loss, not only those written.
  ++losses_;
  if (!failure_.empty() || !csv_ || !jsonLines_) return;
  try {
    csv_->Append(loss);
    jsonLines_->Append(loss);
  } catch (const std::exception& e) {
    failure_ = e.what();
  }
}

void RunDetails::Finish() {
  try {
    if (csv_) csv_->Close();
    if (jsonLines_) jsonLines_->Close();
  } catch (const std::exception& e) {
    // Only the first failure is kept: a close error after an earlier write error does not replace
    // it.
    if (failure_.empty()) failure_ = e.what();
  }
}

namespace {

std::string AbsolutePath(const std::string& path) {
  std::error_code error;
  // weakly_canonical also normalises a path whose file does not exist yet. On any filesystem error
  // the path is returned as given, and comparisons fall back to the literal text.
  const auto absolute = std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error);
  return error ? path : absolute.string();
}

}  // namespace

// Both sides go through AbsolutePath, so a relative name matches the absolute form recorded when
// it was saved.
bool RunDetails::WroteRejects(const std::string& path) const {
  return std::find(written_.begin(), written_.end(), AbsolutePath(path)) != written_.end();
}

void RunDetails::SaveRejects(const std::string& path) {
  if (!failure_.empty()) throw std::runtime_error(failure_);
  if (!folder_) throw std::runtime_error("Cannot create file " + path);
  // Every name not recognised as JSON Lines gets the CSV copy.
  const bool json = report::RejectsFile::FormatOf(path) == report::RejectsFile::Format::JsonLines;
  const QString from = folder_->filePath(json ? "rejects.jsonl" : "rejects.csv");
  std::ifstream in(from.toStdString(), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Row data: private to the user like the rejects file the run wrote.
  auto out = report::CreatePrivateFile(path).file;
  // The steps short-circuit, and any failing one throws. release() gives up ownership, so the
  // stream is closed once, by fclose.
  if (std::fwrite(text.data(), 1, text.size(), out.get()) != text.size() || std::fflush(out.get()) != 0 ||
      std::fclose(out.release()) != 0)
    throw std::runtime_error("Stream write error");
  // Recorded only after a complete write, so a failed save still asks before replacing that file
  // the next time.
  written_.push_back(AbsolutePath(path));
  lastRejects_ = path;
}

RunDetailsDialog::RunDetailsDialog(QWidget* parent, RunDetails& details, QFileDialog& saveDialog,
                                   const QString& errorList)
    : QDialog(parent), details_(details), saveDialog_(saveDialog), errorList_(errorList) {
  setObjectName("dlgDetails");
  setWindowTitle("Details");
  auto* layout = new QVBoxLayout(this);
  auto* caption = new QLabel("What each table gave, what the destination took, and what was lost:", this);
  layout->addWidget(caption);

  const report::RunSummary& summary = details.summary();
  std::vector<std::string> titles = report::RunSummary::ColumnTitles();
  titles.push_back("Notes");
  // One row per table plus a totals row; the extra column holds the notes.
  tblSummary = new QTableWidget(static_cast<int>(summary.tables().size()) + 1, static_cast<int>(titles.size()), this);
  tblSummary->setObjectName("tblSummary");
  QStringList headers;
  for (const auto& title : titles) headers << QString::fromStdString(title);
  tblSummary->setHorizontalHeaderLabels(headers);
  tblSummary->verticalHeader()->hide();
  tblSummary->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tblSummary->setSelectionBehavior(QAbstractItemView::SelectRows);
  // Tab and Shift+Tab go on to the buttons, as in every other control of the program; Ctrl+Tab too (below).
  tblSummary->setTabKeyNavigation(false);
  // The filter below turns Ctrl+Tab inside the table into a focus move.
  tblSummary->installEventFilter(this);
  auto fill = [&](int row, const report::TableFigures& figures, const std::string& note) {
    const std::vector<std::string> cells = report::RunSummary::Cells(figures);
    for (int column = 0; column < static_cast<int>(cells.size()); ++column) {
      auto* item = new QTableWidgetItem(QString::fromLocal8Bit(cells[static_cast<std::size_t>(column)]));
      if (column > 0) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
      tblSummary->setItem(row, column, item);
    }
    auto* noteItem = new QTableWidgetItem(QString::fromLocal8Bit(note));
    // The tool tip keeps the whole note readable when the column is narrow.
    noteItem->setToolTip(noteItem->text());
    tblSummary->setItem(row, static_cast<int>(cells.size()), noteItem);
  };
  int row = 0;
  for (const auto& figures : summary.tables()) {
    fill(row++, figures, report::RunSummary::Note(figures));
  }
  // row now equals the number of tables, so the totals fill the last row with an empty note, and
  // only that row is made bold.
  fill(row, summary.Totals(), "");
  QFont bold = tblSummary->font();
  bold.setBold(true);
  for (int column = 0; column < tblSummary->columnCount(); ++column)
    if (auto* item = tblSummary->item(row, column)) item->setFont(bold);
  // Columns are sized to their contents first, so the width sums below use real widths.
  tblSummary->resizeColumnsToContents();
  tblSummary->horizontalHeader()->setStretchLastSection(true);
  layout->addWidget(tblSummary);

  auto* buttons = new QHBoxLayout;
  btnSaveRejects = new QPushButton("Save rejects...", this);
  btnSaveRejects->setObjectName("btnSaveRejects");
  btnSaveRejects->setToolTip("Save every value, row and table that was not copied, as CSV, or as JSON Lines when the "
                             "name ends in .jsonl");
  btnSaveRejects->setEnabled(details.lossCount() > 0);
  btnClose = new QPushButton("Close", this);
  btnClose->setObjectName("btnClose");
  btnClose->setDefault(true);
  buttons->addStretch();
  buttons->addWidget(btnSaveRejects);
  buttons->addWidget(btnClose);
  layout->addLayout(buttons);
  // Wide enough for every column and its note where the screen allows, so a lost table's reason is read
  // without scrolling. On a narrower screen the notes wrap within what is left of the width, each row as
  // tall as its note (the note's tool tip holds it too), and what still does not fit scrolls. The box is
  // never wider or taller than the screen's available area, less room for the window's frame.
  const int notes = tblSummary->columnCount() - 1;
  // others is every width except the notes column: the columns, the scroll bar, the frame and the
  // layout margins.
  int others = tblSummary->verticalScrollBar()->sizeHint().width() + 2 * tblSummary->frameWidth();
  for (int column = 0; column < notes; ++column) others += tblSummary->columnWidth(column);
  const QMargins margins = layout->contentsMargins();
  others += margins.left() + margins.right();
  const int wanted = others + tblSummary->columnWidth(notes);
  // Used only when no screen is found.
  QRect available(0, 0, 1200, 900);
  if (const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen())
    available = screen->availableGeometry();
  const int widest = std::max(200, available.width() - 16);
  const int tallest = std::max(150, available.height() - 48);
  setMaximumSize(widest, tallest);
  // With an available width of 1280, widest is 1264. A wanted width of 500 gives 760, and 900
  // gives 900 with no wrapping. A wanted width of 1500 gives 1264, so the notes column shrinks to
  // 1264 minus others, but to no less than 160, and wraps.
  const int width = std::min(std::max(wanted, std::min(760, widest)), widest);
  if (wanted > width) {
    tblSummary->setColumnWidth(notes, std::max(160, width - others));
    tblSummary->setWordWrap(true);
    tblSummary->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  }
  // Starts at most 320 tall; taller content scrolls.
  resize(width, std::min(320, tallest));

  connect(btnClose, &QPushButton::clicked, this, &QDialog::accept);
  // Errors from saving are shown here rather than left to escape into the event loop.
  connect(btnSaveRejects, &QPushButton::clicked, this, [this] {
    try {
      SaveRejects();
    } catch (const std::exception& e) {
      ShowError(this, "Error", QString::fromLocal8Bit(e.what()));
    }
  });
}

bool RunDetailsDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == tblSummary && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if ((key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) && (key->modifiers() & Qt::ControlModifier)) {
      // Ctrl+Tab goes forward, and Ctrl+Shift+Tab or Ctrl+Backtab go back. Returning true keeps
      // the table from also taking the key.
      focusNextPrevChild(key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier));
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

void RunDetailsDialog::SaveRejects() {
  // After a save, the dialog proposes that same file again. Before the first save it proposes
  // rejects.csv in the error list's folder, or in the dialog's current folder when there is no
  // error list.
  if (!details_.lastRejects().empty()) {
    saveDialog_.selectFile(QString::fromLocal8Bit(details_.lastRejects()));
  } else {
    const QString folder =
        errorList_.isEmpty() ? saveDialog_.directory().absolutePath() : QFileInfo(errorList_).absolutePath();
    saveDialog_.setDirectory(folder);
    saveDialog_.selectFile(QDir(folder).filePath("rejects.csv"));
  }
  // Loops so that answering "No" to the replace question reopens the dialog instead of ending the
  // save.
  for (;;) {
    const auto path = RunFileDialog(saveDialog_);
    if (!path) return;
    const std::string file = path->toLocal8Bit().toStdString();
    // Files this run wrote itself are replaced without asking. The question defaults to "No"
    // because "Yes" destroys the existing file.
    if (QFileInfo::exists(*path) && !details_.WroteRejects(file) &&
        !Confirm(this, "Save rejects", *path + " already exists.\nDo you want to replace it?", /*yesIsDefault=*/false))
      continue;
    // An error thrown here leaves the loop and is shown by the button's handler.
    details_.SaveRejects(file);
    return;
  }
}

}  // namespace wizard
