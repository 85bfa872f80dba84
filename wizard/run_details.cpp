#include "wizard/run_details.h"

#include "wizard/dialogs.h"

#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace wizard {

void RunDetails::Start() {
  summary_ = {};
  csv_.reset();
  jsonLines_.reset();
  failure_.clear();
  losses_ = 0;
  folder_ = std::make_unique<QTemporaryDir>();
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
    if (failure_.empty()) failure_ = e.what();
  }
}

void RunDetails::SaveRejects(const std::string& path) const {
  if (!failure_.empty()) throw std::runtime_error(failure_);
  if (!folder_) throw std::runtime_error("Cannot create file " + path);
  const bool json = report::RejectsFile::FormatOf(path) == report::RejectsFile::Format::JsonLines;
  const QString from = folder_->filePath(json ? "rejects.jsonl" : "rejects.csv");
  std::ifstream in(from.toStdString(), std::ios::binary);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("Cannot create file " + path);
  out << in.rdbuf();
  out.flush();
  if (!out) throw std::runtime_error("Stream write error");
}

RunDetailsDialog::RunDetailsDialog(QWidget* parent, const RunDetails& details, QFileDialog& saveDialog)
    : QDialog(parent), details_(details), saveDialog_(saveDialog) {
  setObjectName("dlgDetails");
  setWindowTitle("Details");
  auto* layout = new QVBoxLayout(this);
  auto* caption = new QLabel("What each table gave, what the destination took, and what was lost:", this);
  layout->addWidget(caption);

  const report::RunSummary& summary = details.summary();
  std::vector<std::string> titles = report::RunSummary::ColumnTitles();
  titles.push_back("Notes");
  tblSummary = new QTableWidget(static_cast<int>(summary.tables().size()) + 1, static_cast<int>(titles.size()), this);
  tblSummary->setObjectName("tblSummary");
  QStringList headers;
  for (const auto& title : titles) headers << QString::fromStdString(title);
  tblSummary->setHorizontalHeaderLabels(headers);
  tblSummary->verticalHeader()->hide();
  tblSummary->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tblSummary->setSelectionBehavior(QAbstractItemView::SelectRows);
  auto fill = [&](int row, const report::TableFigures& figures, const std::string& note) {
    const std::vector<std::string> cells = report::RunSummary::Cells(figures);
    for (int column = 0; column < static_cast<int>(cells.size()); ++column) {
      auto* item = new QTableWidgetItem(QString::fromLocal8Bit(cells[static_cast<std::size_t>(column)]));
      if (column > 0) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
      tblSummary->setItem(row, column, item);
    }
    auto* noteItem = new QTableWidgetItem(QString::fromLocal8Bit(note));
    noteItem->setToolTip(noteItem->text());
    tblSummary->setItem(row, static_cast<int>(cells.size()), noteItem);
  };
  int row = 0;
  for (const auto& figures : summary.tables()) {
    fill(row++, figures, report::RunSummary::Note(figures));
  }
  fill(row, summary.Totals(), "");
  QFont bold = tblSummary->font();
  bold.setBold(true);
  for (int column = 0; column < tblSummary->columnCount(); ++column)
    if (auto* item = tblSummary->item(row, column)) item->setFont(bold);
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
  // tall as its note; the note's tool tip holds it too.
  const int notes = tblSummary->columnCount() - 1;
  int others = tblSummary->verticalScrollBar()->sizeHint().width() + 2 * tblSummary->frameWidth();
  for (int column = 0; column < notes; ++column) others += tblSummary->columnWidth(column);
  const QMargins margins = layout->contentsMargins();
  others += margins.left() + margins.right();
  const int wanted = others + tblSummary->columnWidth(notes);
  int widest = 1200;
  if (const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen())
    widest = screen->availableGeometry().width() * 9 / 10;
  const int width = std::clamp(wanted, 760, std::max(760, widest));
  if (wanted > width) {
    tblSummary->setColumnWidth(notes, std::max(160, width - others));
    tblSummary->setWordWrap(true);
    tblSummary->horizontalHeader()->setSectionResizeMode(notes, QHeaderView::Stretch);
    tblSummary->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  }
  resize(width, 320);

  connect(btnClose, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnSaveRejects, &QPushButton::clicked, this, [this] {
    try {
      if (auto path = RunFileDialog(saveDialog_)) details_.SaveRejects(path->toLocal8Bit().toStdString());
    } catch (const std::exception& e) {
      ShowError(this, "Error", QString::fromLocal8Bit(e.what()));
    }
  });
}

}  // namespace wizard
