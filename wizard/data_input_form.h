#pragma once
// TfrmKVDataInput: the wizard window. It owns every control and both check connections; the salvage run
// itself works in a worker process (process/run.h) that reports back through the window's reporter.

#include "db/database.h"
#include "process/locations.h"
#include "process/run_progress.h"
#include "report/error_log.h"
#include "salvage/destination_settings.h"
#include "salvage/source_copy.h"
#include "wizard/run_details.h"

#include <QString>
#include <QWidget>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

class QCheckBox;
class QFileDialog;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QLocale;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace wizard {

class CopyAnimation;

class TfrmKVDataInput : public QWidget {
  Q_OBJECT

 public:
  // Loads the client library through the two connections; a missing library throws db::Error before any
  // control is made.
  explicit TfrmKVDataInput(QWidget* parent = nullptr);
  ~TfrmKVDataInput() override;

  // The overridable operations, in this order; every call goes through them.
  virtual void ValidateSource();
  virtual void ValidateDestination();
  virtual void StartDataSalvage();
  virtual void LogError(const std::string& message);
  // A log entry that stands for count errors (repeated refusals counted, not logged one by one).
  void LogCountedErrors(const std::string& message, std::int64_t count);
  // A line of the log that is not an error (not counted): a source read through a copy, a settings warning.
  void LogNote(const std::string& message) { LogCountedErrors(message, 0); }

  // The progress line: shows the message at once, then takes in pending window events.
  void UpdateProgress(const std::string& message);
  // The progress bar under the animation: the run's share done (salvage::RunProgress: by rows where the
  // tables' rows are estimated, else by tables), the table of the work list and the rows of the table in
  // progress; the rows of the whole run beside the animation (repainted a few times a second at most).
  void TablesListed(std::int64_t count);
  void RowsExpected(const std::string& table, std::int64_t rows);
  void TableDone(const std::string& table);
  void TableFinished(const report::TableFigures& figures);
  void RowsRemoved(const report::TableFigures& removed);
  void RowsCounted(const report::RowCounts& rows);
  // A table's own work begins: the bar's counts of the table start again.
  void TableStarted(const std::string& table);
  // The worker's silence on the Progress page (seconds == 0: it answers again).
  void NoAnswer(std::int64_t seconds, std::int64_t patience);
  RunDetails& Details() { return details_; }
  // Opens the "Details..." box of the last run; the test seam shows it without waiting (see dialogs.h).
  void btnDetailsClick();

  // Event handlers.
  void FormCreate();
  void FormDestroy();
  void nbkMainPageChanged();
  void btnStartClick();
  void btnBackSourceClick();
  void btnCancelWelcomeClick();
  void btnCancelSourceClick();
  void btnBrowseSourceClick();
  void btnBrowseDestinationClick();
  void btnNextSourceClick();
  void Button1Click();
  void btnSaveClick();

  // Shows the page of that name; a change of page puts the focus on its first control, then runs
  // nbkMainPageChanged.
  void ShowPage(const QString& pageName);
  QString ActivePageName() const;

  std::int64_t ErrorCount() const { return errorLog_.count(); }
  const report::ErrorLog& ErrorLog() const { return errorLog_; }
  // True while StartDataSalvage runs.
  bool RunActive() const { return runActive_; }

  // Both connections come first: making them loads the client library.
  db::Database FromDatabase{"FromDatabase"};
  db::Database ToDatabase{"ToDatabase"};
  bool TerminateProgram = false;
  // The run's worker program; empty for the program's own, beside it. Tests name a stand-in.
  std::string WorkerProgram;

  QStackedWidget* nbkMain = nullptr;
  // Welcome
  QLabel* lblInfoWelcome = nullptr;
  QLabel* lblInstructions1 = nullptr;
  QLabel* lblInstructions2 = nullptr;
  QLabel* lblInstructions3 = nullptr;
  QLabel* lblInstructions4 = nullptr;
  QLabel* lblInstructions5 = nullptr;
  QLabel* lblInstructions6 = nullptr;
  QPushButton* btnCancelWelcome = nullptr;
  QPushButton* btnStart = nullptr;
  // Source
  QLabel* lblInfoSource = nullptr;
  QLabel* Label5 = nullptr;
  QGroupBox* grpSource = nullptr;
  QLabel* lblSourceFormat = nullptr;
  QLabel* lblLocation = nullptr;
  QLineEdit* edtSource = nullptr;
  QPushButton* btnBrowseSource = nullptr;
  QGroupBox* grpDestination = nullptr;
  QLabel* lblDestinationLocation = nullptr;
  QLineEdit* edtDestination = nullptr;
  QPushButton* btnBrowseDestination = nullptr;
  QCheckBox* chkDeep = nullptr;
  QPushButton* btnCancelSource = nullptr;
  QPushButton* btnBackSource = nullptr;
  QPushButton* btnNextSource = nullptr;
  // Progress
  QLabel* lblInfoProgress = nullptr;
  QGroupBox* grpProgress = nullptr;
  QLabel* lblWorking = nullptr;
  CopyAnimation* aniCopy = nullptr;
  QGroupBox* grpErrors = nullptr;
  QLabel* lblErrorCount = nullptr;
  QPushButton* Button1 = nullptr;
  QProgressBar* prgRun = nullptr;
  QLabel* lblRunCounts = nullptr;  // the rows copied and refused in the whole run, beside the animation
  QLabel* lblNoAnswer = nullptr;  // the worker's silence, while it lasts
  QLabel* lblClosing = nullptr;   // a close request taken in during the run
  // Finished
  QLabel* Label2 = nullptr;
  QLabel* lblStopped = nullptr;  // what a stopped run did not do
  QGroupBox* grpResults = nullptr;
  QLabel* Label3 = nullptr;
  QLabel* lblTotalTime = nullptr;
  QPushButton* btnDetails = nullptr;
  QGroupBox* grpErrorList = nullptr;
  QLabel* Label4 = nullptr;
  QLabel* lblErrorCountValue = nullptr;
  QPushButton* btnSave = nullptr;
  QPlainTextEdit* memErrors = nullptr;

  QFileDialog* dlgOpen = nullptr;
  QFileDialog* dlgSave = nullptr;
  QFileDialog* dlgSaveRejects = nullptr;  // "Save rejects..." of the Details box: a folder and name of its own
  // Where the error list and rejects of a run whose window was closed during it are kept.
  std::string ClosedRunsPath;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The controls, page by page in the order the wizard shows them, then the file dialogs and the connections.
  void CreateControls();
  void CreateWelcomePage();
  void CreateSourcePage();
  void CreateProgressPage();
  void CreateProgressGroup(QWidget* page);
  void CreateFinishedPage();
  void CreateErrorListGroup(QWidget* page);
  void CreateFileDialogs();
  void ConnectControls();
  // The error count's colour: maroon on a light background, a light red on a dark one.
  void ColourErrorCount();
  QWidget* AddPage(const QString& name);
  QFrame* AddTitlePanel(QWidget* page, const QString& pageName);
  void SetTabOrder();
  QPushButton* DefaultButton() const;
  QPushButton* CancelButton() const;
  void BrowseInto(QLineEdit* edit);
  // After a run that ended with a close request pending: keep its error list and rejects, then close once no
  // box is open any more.
  void CloseAfterRun(bool atOnce);
  void CloseWhenIdle();

  void ShowRunProgress();
  salvage::Credentials credentials_;
  RunDetails details_;
  std::int64_t tableCount_ = 0, tablesDone_ = 0;
  salvage::RunProgress progress_;
  report::RowCounts rows_;
  std::chrono::steady_clock::time_point lastProgress_{};
  std::vector<std::string> settingsWarnings_;  // shown in the log of the run
  // The private copy a source this program may not write is read through, from "Next >" to the run's end.
  std::unique_ptr<salvage::SourceCopy> sourceCopy_;
  // The destination's note, claimed by the check and handed to the run (see salvage::ClaimDestination).
  std::shared_ptr<salvage::SettingsJournal> destinationNote_;
  // The answer to the question about tables without a key that already hold rows: copy them again.
  bool copyKeylessAgain_ = false;
  report::ErrorLog errorLog_;
  QString lastOpenFile_;
  QString lastErrorList_;  // the file "Save..." wrote last
  bool runActive_ = false;
  bool closeRequested_ = false;
  bool centred_ = false;
};

// Dialog filters of the form "description|pattern|description|pattern", as Qt name filters that match file
// names without regard to case ("*.*" matches any name).
QStringList DialogNameFilters(const QString& filter);

// The locale's time separator (":" when the locale has none).
char TimeSeparator(const QLocale& locale);
char TimeSeparator();

}  // namespace wizard
