// The window's side of a salvage run, with the real worker process on real embedded databases: the Progress
// page while it works, STOP, a close request, a run that fails, and the Finished page.

#include "tests/support/damage.h"
#include "tests/support/fake_worker.h"
#include "tests/support/temp_database.h"
#include "tests/wizard/window_fixture.h"
#include "wizard/copy_animation.h"
#include "wizard/dialogs.h"
#include "wizard/run_details.h"
#include "wizard/error_report.h"
#include "wizard/window_reporter.h"

#include "salvage/engine.h"

#include <QCloseEvent>
#include <QGroupBox>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollBar>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QFontMetrics>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <set>
#include <thread>

namespace wizardtest {
namespace {

using wizard::DialogSeam;
using wizard::TfrmKVDataInput;

const std::vector<std::string> kSchema = {
    "CREATE TABLE CUSTOMERS (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(40), NOTES BLOB SUB_TYPE 1)",
    // Alphabetically before its master: the run must copy CUSTOMERS first.
    "CREATE TABLE BILLS (ID INTEGER NOT NULL PRIMARY KEY, CUSTOMER_ID INTEGER NOT NULL REFERENCES CUSTOMERS (ID), "
    "AMOUNT NUMERIC(9,2))",
    "CREATE GENERATOR G_BILLS",
};

// Counts the paints of the animation and the calls that take in pending input while a run works.
class WatchedWindow : public TfrmKVDataInput {
 public:
  void LogError(const std::string& message) override {
    logged.push_back(message);
    TfrmKVDataInput::LogError(message);
  }
  void ValidateDestination() override {
    TfrmKVDataInput::ValidateDestination();
    if (afterChecks) afterChecks(*this);
  }
  std::vector<std::string> logged;
  std::function<void(WatchedWindow&)> afterChecks;
  int closeRequests = 0;

 protected:
  void closeEvent(QCloseEvent* event) override {
    ++closeRequests;
    TfrmKVDataInput::closeEvent(event);
  }
};

class RunTest : public WindowFixture<WatchedWindow> {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    source.Execute({"INSERT INTO CUSTOMERS VALUES (1, 'Ann', 'first line\nsecond line')",
                    "INSERT INTO CUSTOMERS VALUES (2, 'Bob', NULL)",
                    "INSERT INTO BILLS VALUES (10, 1, 12.50)", "INSERT INTO BILLS VALUES (11, 2, 7.25)",
                    "INSERT INTO BILLS VALUES (12, 1, 100.00)", "SET GENERATOR G_BILLS TO 41"});
    GoToSource();
    window->edtSource->setText(QString::fromStdString(source.path()));
    window->edtDestination->setText(QString::fromStdString(destination.path()));
  }
  // "Next >" answered "Yes": the whole run happens inside this key press.
  void RunThroughTheWindow() {
    DialogSeam::SetNextAnswer(true);
    window->edtSource->setFocus();
    Key(Qt::Key_Return);
  }
  testsupport::TempDatabase source{kSchema, "source.gdb"};
  testsupport::TempDatabase destination{kSchema, "destination.gdb"};
};

TEST_F(RunTest, ARunCopiesEveryRowAndShowsTheFinishedPage) {
  const long long paintsBefore = window->aniCopy->PaintCount();
  RunThroughTheWindow();
  ASSERT_TRUE(DialogSeam::Errors().empty()) << LastError().toStdString();
  EXPECT_EQ(window->ActivePageName(), "Finished");
  EXPECT_EQ(destination.Rows("SELECT ID, NAME, NOTES FROM CUSTOMERS ORDER BY ID"),
            source.Rows("SELECT ID, NAME, NOTES FROM CUSTOMERS ORDER BY ID"));
  EXPECT_EQ(destination.Rows("SELECT ID, CUSTOMER_ID, AMOUNT FROM BILLS ORDER BY ID"),
            source.Rows("SELECT ID, CUSTOMER_ID, AMOUNT FROM BILLS ORDER BY ID"));
  EXPECT_EQ(destination.Rows("SELECT GEN_ID(G_BILLS, 0) FROM RDB$DATABASE"),
            (std::vector<testsupport::Row>{{db::Value::Integer(42)}}));
  EXPECT_EQ(window->lblErrorCountValue->text(), "0");
  EXPECT_EQ(window->lblTotalTime->text(), QString("00") + wizard::TimeSeparator() + "00");
  EXPECT_EQ(window->lblWorking->text(), salvage::kGeneratorProgress);
  EXPECT_FALSE(window->grpErrors->isVisibleTo(window->grpErrors->parentWidget()));
  EXPECT_TRUE(window->memErrors->toPlainText().isEmpty());
  EXPECT_FALSE(window->lblStopped->isVisibleTo(window->Label2->parentWidget())) << "no line about a stop";
  EXPECT_FALSE(window->aniCopy->Active()) << "the animation is stopped after the last table";
  EXPECT_GT(window->aniCopy->PaintCount(), paintsBefore) << "the Progress page was painted during the run";
  // The check connections were let go so that the worker could open the files.
  EXPECT_FALSE(window->FromDatabase.Connected());
  EXPECT_FALSE(window->ToDatabase.Connected());
}

TEST_F(RunTest, LoggedErrorsAreCountedOnTheProgressPageAndListedWhenFinished) {
  destination.Execute({"CREATE TABLE ARCHIVE (ID INTEGER)"});
  RunThroughTheWindow();
  ASSERT_TRUE(DialogSeam::Errors().empty()) << LastError().toStdString();
  ASSERT_EQ(window->logged.size(), 1u) << "every logged error goes through the overridable LogError";
  EXPECT_EQ(window->lblErrorCount->text(), "1 errors logged.");
  EXPECT_TRUE(window->grpErrors->isVisibleTo(window->grpErrors->parentWidget()));
  EXPECT_EQ(window->lblErrorCountValue->text(), "1");
  EXPECT_EQ(window->memErrors->toPlainText(), QString::fromStdString(window->logged[0]));
  EXPECT_TRUE(window->memErrors->toPlainText().contains("ARCHIVE"));
  EXPECT_EQ(destination.Count("BILLS"), 3);
}

// A table without a key that already holds rows in the destination (an interrupted run's, say): a second
// question after the confirmation. "Yes" skips the table, logged as not copied; "No" copies its rows again.
TEST_F(RunTest, AKeylessTableThatHoldsRowsIsSkippedOrCopiedAgainAsAnswered) {
  source.Execute({"CREATE TABLE NOTES (TEXT VARCHAR(20))", "INSERT INTO NOTES VALUES ('from the source')"});
  destination.Execute({"CREATE TABLE NOTES (TEXT VARCHAR(20))", "INSERT INTO NOTES VALUES ('from the source')"});
  DialogSeam::SetNextAnswer(true);
  RunThroughTheWindow();  // "Yes" to both questions
  ASSERT_TRUE(DialogSeam::Errors().empty()) << LastError().toStdString();
  ASSERT_EQ(DialogSeam::Confirmations().size(), 2u);
  EXPECT_TRUE(DialogSeam::Confirmations()[1].text.startsWith(
      "Table NOTES has no primary or unique key and already holds rows in the destination"))
      << DialogSeam::Confirmations()[1].text.toStdString();
  EXPECT_EQ(destination.Count("NOTES"), 1);
  EXPECT_EQ(destination.Count("BILLS"), 3);
  ASSERT_EQ(window->logged.size(), 1u);
  EXPECT_EQ(window->logged[0].rfind("Table NOTES has no primary or unique key and already held rows", 0), 0u)
      << window->logged[0];

  // Again, answering "No": the row goes in a second time, and that is noted, not counted.
  window = std::make_unique<WatchedWindow>();
  window->show();
  DialogSeam::Reset();
  GoToSource();
  window->edtSource->setText(QString::fromStdString(source.path()));
  window->edtDestination->setText(QString::fromStdString(destination.path()));
  destination.Execute({"DELETE FROM BILLS", "DELETE FROM CUSTOMERS"});
  DialogSeam::SetNextAnswer(true);
  DialogSeam::SetNextAnswer(false);
  window->edtSource->setFocus();
  Key(Qt::Key_Return);
  ASSERT_TRUE(DialogSeam::Errors().empty()) << LastError().toStdString();
  EXPECT_EQ(DialogSeam::Confirmations().size(), 2u);
  EXPECT_EQ(destination.Count("NOTES"), 2);
  EXPECT_EQ(window->lblErrorCountValue->text(), "0");
}

// The Finished page's "Details..." box: the summary per table, and the rejects saved as JSON Lines. The
// Progress page's bar ends on the last table with the run's counts.
TEST_F(RunTest, DetailsShowTheSummaryPerTableAndSaveTheRejects) {
  destination.Execute({"INSERT INTO CUSTOMERS VALUES (2, 'already there', NULL)"});
  RunThroughTheWindow();
  ASSERT_TRUE(DialogSeam::Errors().empty()) << LastError().toStdString();
  ASSERT_EQ(window->ActivePageName(), "Finished");
  EXPECT_EQ(window->lblErrorCountValue->text(), "1");

  EXPECT_TRUE(window->prgRun->isVisibleTo(window->grpProgress));
  EXPECT_EQ(window->prgRun->value(), window->prgRun->maximum());
  EXPECT_EQ(window->prgRun->format(), "100 % - 2 of 2 tables done");
  EXPECT_EQ(window->lblRunCounts->text(), "In all:\n4 copied\n1 refused");
  // Within the written layout: inside the Progress group, under the animation.
  EXPECT_TRUE(window->grpProgress->rect().contains(window->prgRun->geometry()));
  EXPECT_GE(window->prgRun->geometry().top(), window->aniCopy->geometry().bottom());

  const std::string rejects = destination.PathOf("rejects.jsonl");
  bool shown = false;
  DialogSeam::OnDialog() = [&](QDialog& dialog) {
    shown = true;
    auto* details = qobject_cast<wizard::RunDetailsDialog*>(&dialog);
    ASSERT_NE(details, nullptr);
    QTableWidget* table = details->tblSummary;
    ASSERT_EQ(table->rowCount(), 3);  // the two tables, then the totals
    auto row = [&](int r) {
      QStringList cells;
      for (int c = 0; c < table->columnCount(); ++c) cells << table->item(r, c)->text();
      return cells.join('|');
    };
    EXPECT_EQ(table->horizontalHeaderItem(0)->text(), "Table");
    // BILLS, empty at the start, has its keys off for the copy: no detail pulls CUSTOMERS forward.
    EXPECT_EQ(row(0).toStdString(), "BILLS|3|3|0|0|0|0|0|");
    EXPECT_EQ(row(1).toStdString(),
              "CUSTOMERS|2|1|1|0|0|0|0|1 row refused, most often (1): violation of PRIMARY or UNIQUE KEY constraint "
              "\"INTEG_2\" on table \"CUSTOMERS\"");
    EXPECT_EQ(row(2).toStdString(), "All tables|5|4|1|0|0|0|0|");
    // The screen here is narrower than the longest note: it wraps within what the other columns leave of
    // the dialog (a column's least width at the least), in a taller row.
    const int screenWidth = QGuiApplication::primaryScreen()->availableGeometry().width();
    ASSERT_LT(screenWidth, 1200);
    EXPECT_LE(details->width(), screenWidth);
    details->show();
    QCoreApplication::processEvents();
    const int notes = table->columnCount() - 1;
    int others = 0;
    for (int c = 0; c < notes; ++c) others += table->columnWidth(c);
    EXPECT_LE(table->columnWidth(notes), std::max(160, table->viewport()->width() - others));
    EXPECT_GT(table->rowHeight(1), table->rowHeight(0));
    details->hide();
    ASSERT_TRUE(details->btnSaveRejects->isEnabled());
    DialogSeam::SetNextFileName(QString::fromStdString(rejects));
    details->btnSaveRejects->click();
  };
  window->btnDetails->click();
  EXPECT_TRUE(shown);
  std::ifstream in(rejects, std::ios::binary);
  const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(saved.rfind("{\"table\":\"CUSTOMERS\",\"kind\":\"row\",\"key\":\"ID=2\",\"column\":\"\",\"code\":335544665,", 0), 0u)
      << saved;
  EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 1);
  EXPECT_EQ(std::filesystem::status(rejects).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The Details box's rows, one text per row, cells joined by "|".
QStringList DetailsRows(QDialog& dialog) {
  QStringList rows;
  auto* details = qobject_cast<wizard::RunDetailsDialog*>(&dialog);
  if (!details) return rows;
  QTableWidget* table = details->tblSummary;
  for (int r = 0; r < table->rowCount(); ++r) {
    QStringList cells;
    for (int c = 0; c < table->columnCount(); ++c) cells << table->item(r, c)->text();
    rows << cells.join('|');
  }
  return rows;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const char* const kStoppedLine = "The salvage was stopped: 2 tables were not copied and the generators were not set";

// A stopped run does not read as a clean finish: the written texts stay, and the Finished page, the error
// list (as a line that is not counted) and the Details box say what the run did not do.
TEST_F(RunTest, StopPressedAsSoonAsTheProgressPageShowsEndsTheRunAfterOneEmptyTable) {
  // Queued now, taken in when the Progress page is shown and STOP has the focus.
  QCoreApplication::postEvent(window.get(), new QKeyEvent(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier));
  RunThroughTheWindow();
  ASSERT_TRUE(DialogSeam::Errors().empty()) << LastError().toStdString();
  EXPECT_TRUE(window->TerminateProgram);
  EXPECT_EQ(window->ActivePageName(), "Finished");
  EXPECT_EQ(destination.Count("CUSTOMERS") + destination.Count("BILLS"), 0);
  EXPECT_EQ(destination.Rows("SELECT GEN_ID(G_BILLS, 0) FROM RDB$DATABASE"),
            (std::vector<testsupport::Row>{{db::Value::Integer(0)}}))
      << "a stopped run skips the generators";
  EXPECT_EQ(window->lblErrorCountValue->text(), "0");
  EXPECT_EQ(window->Label2->text(), "The data transfer has finished.");
  EXPECT_TRUE(window->lblStopped->isVisibleTo(window->Label2->parentWidget()));
  EXPECT_EQ(window->lblStopped->text(), kStoppedLine);
  EXPECT_EQ(window->memErrors->toPlainText(), kStoppedLine);
  const std::string saved = destination.PathOf("errors.txt");
  DialogSeam::SetNextFileName(QString::fromStdString(saved));
  window->btnSave->click();
  EXPECT_EQ(ReadAll(saved), std::string(kStoppedLine) + "\r\n");

  // BILLS, the first of the list (the tables are empty: their keys are off for the copy, and no detail pulls
  // its master forward), was stopped before its first row; CUSTOMERS was never reached.
  QStringList rows;
  DialogSeam::OnDialog() = [&](QDialog& dialog) { rows = DetailsRows(dialog); };
  window->btnDetails->click();
  EXPECT_EQ(rows, (QStringList{"BILLS|0|0|0|0|0|0|0|not copied: the salvage was stopped",
                               "CUSTOMERS|0|0|0|0|0|0|0|not copied: the salvage was stopped",
                               "All tables|0|0|0|0|0|0|0|"}));
}

// A close request during a run is a STOP that closes the window once the run has ended. It is acknowledged at
// once, and the error list and rejects, which nobody saw, are kept where the acknowledgement says.
TEST_F(RunTest, ACloseRequestDuringTheRunStopsItKeepsItsListsThenCloses) {
  const std::string kept = destination.PathOf("closed-runs");
  window->ClosedRunsPath = kept;
  // As the close box sends it: to the window's platform window.
  QCoreApplication::postEvent(window->windowHandle(), new QCloseEvent);
  RunThroughTheWindow();
  ASSERT_TRUE(DialogSeam::Errors().empty()) << LastError().toStdString();
  EXPECT_TRUE(window->TerminateProgram);
  EXPECT_FALSE(window->Button1->isEnabled()) << "the same greyed STOP";
  EXPECT_EQ(window->lblClosing->text().toStdString(),
            "Closing when the current table is done. The error list, the summary and the rejects are then kept in " +
                kept + ".");
  EXPECT_EQ(destination.Count("CUSTOMERS") + destination.Count("BILLS"), 0);
  EXPECT_FALSE(window->isVisible()) << "the window closes once the run has ended";

  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(kept)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].filename().string().rfind("errors-", 0), 0u);
  EXPECT_EQ(files[0].extension(), ".txt");
  EXPECT_EQ(ReadAll(files[0]), std::string(kStoppedLine) + "\r\n");
  EXPECT_EQ(files[1].filename().string().rfind("rejects-", 0), 0u);
  EXPECT_EQ(files[1].extension(), ".csv");
  EXPECT_EQ(files[2].filename().string().rfind("summary-", 0), 0u);
  EXPECT_NE(ReadAll(files[2]).find("\nTable BILLS not copied: the salvage was stopped\n"), std::string::npos)
      << ReadAll(files[2]);
  const std::string rejects = ReadAll(files[1]);
  EXPECT_NE(rejects.find("CUSTOMERS,table,,,0,Table CUSTOMERS was not copied: the salvage was stopped"),
            std::string::npos)
      << rejects;
  EXPECT_NE(rejects.find("BILLS,table,,,0,Table BILLS was not copied: the salvage was stopped"), std::string::npos)
      << rejects;
}

// "Save rejects..." has a dialog of its own: it proposes rejects.csv beside the error list saved, asks before
// replacing a file it did not write in this run (No is the answer Enter gives), and never disturbs what the
// error list's "Save..." proposes.
TEST_F(RunTest, SaveRejectsProposesItsOwnFileAndAsksBeforeReplacingAnother) {
  destination.Execute({"INSERT INTO CUSTOMERS VALUES (2, 'already there', NULL)"});
  RunThroughTheWindow();
  ASSERT_EQ(window->ActivePageName(), "Finished");
  const std::string folder = std::filesystem::path(destination.PathOf("x")).parent_path().string();
  const QString errors = QString::fromStdString(folder + "/errors.txt");
  const QString rejects = QString::fromStdString(folder + "/rejects.csv");
  DialogSeam::SetNextFileName(errors);
  window->btnSave->click();
  const std::string errorList = ReadAll(errors.toStdString());
  ASSERT_FALSE(errorList.empty());

  DialogSeam::OnDialog() = [&](QDialog& dialog) {
    auto* details = qobject_cast<wizard::RunDetailsDialog*>(&dialog);
    ASSERT_NE(details, nullptr);
    auto& dialogs = DialogSeam::FileDialogs();
    auto& questions = DialogSeam::Confirmations();
    const std::size_t asked = questions.size();
    // Enter on the error list's name: the question comes, and "No" leads back to the dialog (cancelled here).
    DialogSeam::SetNextFileName(errors);
    DialogSeam::SetNextAnswer(false);
    DialogSeam::SetNextFileName("");
    details->btnSaveRejects->click();
    EXPECT_EQ(dialogs[dialogs.size() - 2].title, "Save rejects");
    EXPECT_EQ(dialogs[dialogs.size() - 2].preselected, QStringList{rejects}) << "its own name, beside the error list";
    ASSERT_EQ(questions.size(), asked + 1);
    EXPECT_EQ(questions.back().text, errors + " already exists.\nDo you want to replace it?");
    EXPECT_EQ(ReadAll(errors.toStdString()), errorList) << "the error list is untouched";
    // A new file is written without a question; written once in this run, it is replaced without one too.
    for (int time = 0; time < 2; ++time) {
      DialogSeam::SetNextFileName(rejects);
      details->btnSaveRejects->click();
      EXPECT_EQ(dialogs.back().preselected, QStringList{rejects});
      EXPECT_EQ(questions.size(), asked + 1);
      EXPECT_EQ(ReadAll(rejects.toStdString()).rfind("table,kind,key,column,code,message\r\nCUSTOMERS,row,ID=2,", 0), 0u);
    }
  };
  window->btnDetails->click();
  // The error list's dialog still proposes the error list.
  DialogSeam::SetNextFileName("");
  window->btnSave->click();
  EXPECT_EQ(DialogSeam::FileDialogs().back().preselected, QStringList{errors});
}

// The bar starts each table's counts afresh, and counts of six digits and more are shown whole: the table's
// in the bar (or as much of them as fits, the share and the table first), the run's beside the animation.
TEST_F(RunTest, TheBarShowsEachTablesOwnCountsWhole) {
  window->ShowPage("Progress");
  wizard::WindowReporter reporter(*window);
  reporter.TablesListed(123);
  for (int i = 0; i < 121; ++i) reporter.TableHandled("T" + std::to_string(i));
  reporter.TableStarted("BIG");
  reporter.RowsCopied({123456, 0, 1234567, 0});
  reporter.TablesListed(123);  // draws at once what RowsCopied may leave for its next repaint
  EXPECT_EQ(window->prgRun->text(), "98 % - Table 122 of 123: 123,456 copied in table");
  reporter.RowsCopied({1234567, 123456, 12345678, 1234567});
  reporter.TablesListed(123);
  EXPECT_TRUE(window->prgRun->text().startsWith("98 % - Table 122 of 123: 1,234,567 copied"))
      << window->prgRun->text().toStdString();
  EXPECT_EQ(window->lblRunCounts->text(), "In all:\n12,345,678 copied\n1,234,567 refused");
  for (QWidget* shown : {static_cast<QWidget*>(window->prgRun), static_cast<QWidget*>(window->lblRunCounts)}) {
    const QString text = shown == window->prgRun ? window->prgRun->text() : window->lblRunCounts->text();
    const QFontMetrics metrics(shown->font());
    for (const QString& line : text.split('\n'))
      EXPECT_LT(metrics.horizontalAdvance(line), shown->width() - 8) << line.toStdString() << " fits";
    EXPECT_LE(metrics.lineSpacing() * text.count('\n') + metrics.height(), shown->height());
  }
  report::TableFigures big;
  big.table = "BIG";
  big.copied = 1234567;
  big.refused = 123456;
  reporter.TableFinished(big);
  reporter.TableHandled("BIG");
  EXPECT_EQ(window->prgRun->text(), "99 % - 122 of 123 tables done") << "not the table's count, between tables";
  reporter.TableStarted("NEXT");
  EXPECT_EQ(window->prgRun->text(), "99 % - Table 123 of 123: 0 copied in table") << "not the previous table's count";
  reporter.TableHandled("NEXT");
  EXPECT_EQ(window->prgRun->text(), "100 % - 123 of 123 tables done");
}

// What the bar shows each time it is drawn during a run: its value and its text.
class BarWatch : public QObject {
 public:
  explicit BarWatch(QProgressBar* bar) : bar_(bar) { bar->installEventFilter(this); }
  ~BarWatch() override { bar_->removeEventFilter(this); }
  std::vector<std::pair<int, QString>> drawn;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint && (drawn.empty() || drawn.back() != std::pair{bar_->value(), bar_->text()}))
      drawn.emplace_back(bar_->value(), bar_->text());
    return false;
  }

 private:
  QProgressBar* bar_;
};

// Tables of very different sizes: a first table of 20,000 rows, then three of a few rows. The bar follows
// rows, so that table done is nearly the whole run, not a quarter of it; it never goes back, never shows a
// table's count at the start of the next, and ends at 100 %.
TEST_F(RunTest, TheBarFollowsRowsAcrossTablesOfVeryDifferentSizes) {
  const std::string fill =
      "execute block as declare i integer = 1; begin while (i <= 20000) do begin insert into A_BIG values (:i, "
      "'row ' || :i); i = i + 1; end end";
  for (const auto* database : {&source, &destination})
    database->Execute({"CREATE TABLE A_BIG (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(20))",
                       "CREATE TABLE Z_SMALL (ID INTEGER)"});
  source.Execute({fill, "INSERT INTO Z_SMALL VALUES (1)"});
  BarWatch watch(window->prgRun);
  RunThroughTheWindow();
  ASSERT_TRUE(DialogSeam::Errors().empty()) << LastError().toStdString();
  ASSERT_EQ(destination.Count("A_BIG"), 20000);

  ASSERT_FALSE(watch.drawn.empty());
  EXPECT_EQ(window->prgRun->value(), window->prgRun->maximum());
  EXPECT_EQ(window->prgRun->text(), "100 % - 4 of 4 tables done");
  int last = 0;
  bool bigDone = false;
  for (const auto& [value, text] : watch.drawn) {
    SCOPED_TRACE(text.toStdString());
    EXPECT_GE(value, last) << "never back";
    last = value;
    EXPECT_TRUE(text.startsWith(QString::number(value * 100 / window->prgRun->maximum()) + " %"))
        << "drawn with its own share";
    if (text.contains("Table 1 of 4")) {
      EXPECT_FALSE(bigDone);
    }
    if (text.contains("1 of 4 tables done") || text.contains("Table 2 of 4")) {
      bigDone = true;
      EXPECT_GE(value, 990) << "the big table is nearly all of the run";
      EXPECT_FALSE(text.contains("20,000")) << "not the big table's count";
    }
  }
  EXPECT_TRUE(bigDone);
}

// The worker's silence shows on the Progress page while it lasts.
TEST_F(RunTest, TheProgressPageSaysWhenTheEngineDoesNotAnswer) {
  window->ShowPage("Progress");
  wizard::WindowReporter reporter(*window);
  reporter.NoAnswer(45, 300);
  EXPECT_TRUE(window->lblNoAnswer->isVisibleTo(window->lblNoAnswer->parentWidget()));
  EXPECT_EQ(window->lblNoAnswer->text(), "No answer from the database engine for 45 s; waiting up to 5 minutes");
  reporter.NoAnswer(0, 300);
  EXPECT_FALSE(window->lblNoAnswer->isVisibleTo(window->lblNoAnswer->parentWidget()));
}

TEST_F(RunTest, AnErrorThatEndsTheRunStaysOnTheProgressPageAndIsReported) {
  // The destination goes away between the checks and the run: the run cannot open it and ends.
  window->afterChecks = [this](WatchedWindow& w) {
    w.ToDatabase.Disconnect();
    std::filesystem::remove(destination.path());
  };
  RunThroughTheWindow();
  EXPECT_EQ(window->ActivePageName(), "Progress");
  ASSERT_EQ(DialogSeam::Errors().size(), 1u);
  EXPECT_EQ(DialogSeam::Errors()[0].caption, wizard::ProgramTitle());
  EXPECT_EQ(window->lblTotalTime->text(), "00:00");
  EXPECT_EQ(window->lblErrorCountValue->text(), "0");
  EXPECT_FALSE(window->aniCopy->Active());
}

// A source so damaged that listing its tables kills the database engine (a read-only header and a garbled
// RDB$RELATIONS page): the engine dies in the worker, never in the window, and the run still reaches the
// Finished page with everything it met in the log.
TEST_F(RunTest, AnEngineThatDiesOnTheSourceEndsOnlyTheWorker) {
  damage::Image image(source.path());
  damage::Apply(image, damage::Kind::ReadOnlyRelations, 0);
  const std::string damaged = destination.PathOf("damaged.gdb");
  image.Save(damaged);
  window->edtSource->setText(QString::fromStdString(damaged));
  RunThroughTheWindow();
  ASSERT_TRUE(DialogSeam::Errors().empty()) << LastError().toStdString();
  EXPECT_EQ(window->ActivePageName(), "Finished");
  ASSERT_FALSE(window->logged.empty());
  EXPECT_EQ(window->logged[0].rfind(salvage::kSourceTableListUnreadable, 0), 0u) << window->logged[0];
  EXPECT_NE(window->logged[0].find("signal"), std::string::npos) << "the worker's end is named";
  EXPECT_EQ(window->lblErrorCountValue->text(), QString::number(window->logged.size()));
  EXPECT_FALSE(window->aniCopy->Active());
}

// STOP in the middle of a long table (a stand-in worker whose table takes 2 s): the window shows at once that
// the run is stopping (STOP greys out), and keeps repainting and answering, a close request included, until
// the table is done and the run ends as stopped.
TEST_F(RunTest, TheWindowAnswersAfterStopUntilTheTableIsDone) {
  const testsupport::WorkerScript script("tables=CUSTOMERS,BILLS;CUSTOMERS=slow:2000");
  window->WorkerProgram = FAKE_WORKER;
  window->ClosedRunsPath = destination.PathOf("closed-runs");
  using Clock = std::chrono::steady_clock;
  Clock::time_point stopAt{}, lastTick{};
  std::vector<Clock::duration> gaps;  // between answered timer events, from STOP on
  bool greyedAtOnce = false;
  int closeRequestsDuringTheTable = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const auto now = Clock::now();
    if (stopAt == Clock::time_point{}) {
      if (window->ActivePageName() == "Progress" && window->lblWorking->text().contains("CUSTOMERS")) {
        Click(window->Button1);
        stopAt = lastTick = now;
        greyedAtOnce = !window->Button1->isEnabled();
        QCoreApplication::postEvent(window->windowHandle(), new QCloseEvent);  // the close box
      }
      return;
    }
    gaps.push_back(now - lastTick);
    lastTick = now;
    if (window->RunActive()) closeRequestsDuringTheTable = window->closeRequests;
  });
  ticker.start(10);
  RunThroughTheWindow();
  const auto runEnded = Clock::now();
  ticker.stop();

  ASSERT_TRUE(DialogSeam::Errors().empty()) << LastError().toStdString();
  ASSERT_NE(stopAt, Clock::time_point{}) << "the table's progress line never showed";
  EXPECT_TRUE(window->TerminateProgram);
  EXPECT_TRUE(greyedAtOnce) << "STOP shows at once that the run is stopping";
  EXPECT_EQ(window->ActivePageName(), "Finished");
  EXPECT_EQ(closeRequestsDuringTheTable, 1) << "the close request was answered during the table";
  EXPECT_FALSE(window->isVisible()) << "the window closes once the run has ended";
  // The window answered all through the rest of the table: on average within 100 ms, and never frozen.
  // (The longest gap is bounded loosely: a loaded machine may hold the whole process back for a moment.)
  const auto stopping = runEnded - stopAt;
  ASSERT_GE(stopping, std::chrono::milliseconds(500)) << "STOP came too late to be in the middle of the table";
  ASSERT_FALSE(gaps.empty()) << "the window never answered after STOP";
  EXPECT_LT(stopping / static_cast<long>(gaps.size() + 1), std::chrono::milliseconds(100));
  EXPECT_LT(*std::max_element(gaps.begin(), gaps.end()), std::chrono::seconds(1));
  EXPECT_LT(runEnded - lastTick, std::chrono::seconds(1));
}

// The window's reporter takes in pending events whenever the run polls it: the window repaints, the animation
// plays, and a STOP click reaches TerminateProgram, however long the run stays busy in between.
TEST_F(RunTest, TheWindowKeepsPaintingWhileTheRunIsBusy) {
  window->ShowPage("Progress");
  wizard::WindowReporter reporter(*window);
  reporter.AnimationStart();
  const long long paintsBefore = window->aniCopy->PaintCount();
  std::set<int> framesSeen;
  bool stop = false;
  // Until the animation has been painted and has moved on a few times; the bound only ends a broken run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((window->aniCopy->PaintCount() - paintsBefore < 4 || framesSeen.size() < 4) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));  // the worker is busy; nothing else runs
    stop |= reporter.TakeInPendingInput();
    framesSeen.insert(window->aniCopy->Frame());
  }
  EXPECT_FALSE(stop);
  EXPECT_GE(window->aniCopy->PaintCount() - paintsBefore, 4);
  EXPECT_GE(framesSeen.size(), 4u) << "the animation moves on between polls";

  reporter.UpdateProgress("Transfering records from table CUSTOMERS");
  EXPECT_EQ(window->lblWorking->text(), "Transfering records from table CUSTOMERS");
  QCoreApplication::postEvent(window->Button1, new QKeyEvent(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier));
  QCoreApplication::postEvent(window->Button1, new QKeyEvent(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier));
  EXPECT_TRUE(reporter.TakeInPendingInput()) << "a STOP press is taken in at the next poll";
  reporter.AnimationStop();
  EXPECT_EQ(window->aniCopy->Frame(), 0) << "stopped, the animation shows its first frame";
}

}  // namespace
}  // namespace wizardtest
