#pragma once
// What the window keeps of a run beyond its log: the summary per table, the rejects file (written as the run
// goes, in both formats, to a private temporary folder, so that it can be saved in either), and the counts
// the Progress page shows. The "Details..." box of the Finished page shows the summary and saves the rejects.

#include "report/rejects_file.h"
#include "report/reporter.h"
#include "report/run_summary.h"

#include <QDialog>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QFileDialog;
class QPushButton;
class QTableWidget;

namespace wizard {

class RunDetails {
 public:
  // Starts a run's record afresh.
  void Start();
  void Add(const report::Loss& loss);
  void Add(const report::TableFigures& figures) { summary_.Add(figures); }
  void Removed(const report::TableFigures& removed) { summary_.Removed(removed); }
  // Closes the rejects files; a write that failed is reported when they are saved.
  void Finish();

  const report::RunSummary& summary() const { return summary_; }
  std::int64_t lossCount() const { return losses_; }
  // Copies the rejects of the last run to path, as CSV or JSON Lines by its name. Throws std::runtime_error
  // "Cannot create file <path>" or "Stream write error".
  void SaveRejects(const std::string& path);
  // Whether SaveRejects wrote the file at path in this run (so replacing it needs no question).
  bool WroteRejects(const std::string& path) const;
  // The last file SaveRejects wrote ("" when none).
  const std::string& lastRejects() const { return lastRejects_; }

 private:
  report::RunSummary summary_;
  std::unique_ptr<QTemporaryDir> folder_;
  std::optional<report::RejectsFile> csv_, jsonLines_;
  std::string failure_;
  std::int64_t losses_ = 0;
  std::vector<std::string> written_;  // the rejects files written in this run, as absolute paths
  std::string lastRejects_;
};

// The "Details..." box: the summary per table (with a totals row and a column of notes), "Save rejects..."
// and "Close". Never wider or taller than the screen's available area: the columns scroll instead. Tab leaves
// the table for the buttons.
class RunDetailsDialog : public QDialog {
  Q_OBJECT

 public:
  // saveDialog is the rejects' own file dialog. Until it has saved a file it proposes rejects.csv beside
  // errorList (the error list saved last, when there is one); it asks before replacing a file that it did not
  // write in this run.
  RunDetailsDialog(QWidget* parent, RunDetails& details, QFileDialog& saveDialog, const QString& errorList = {});

  QTableWidget* tblSummary = nullptr;
  QPushButton* btnSaveRejects = nullptr;
  QPushButton* btnClose = nullptr;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void SaveRejects();

  RunDetails& details_;
  QFileDialog& saveDialog_;
  QString errorList_;
};

}  // namespace wizard
