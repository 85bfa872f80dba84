/*
 * The salvage wizard's window: four stacked pages (Welcome, Source, Progress, Finished) are built
 * by hand at fixed positions, and the window also takes the run's progress and error reports.
 * Start leads to Source. Next checks and connects both databases, asks the user to confirm, and
 * then runs the whole salvage synchronously inside that click. The window stays responsive only
 * through the repaint and processEvents calls in the reporting methods. runActive_,
 * closeRequested_ and TerminateProgram tie a close or a STOP during the run to the end of the run.
 * Errors collect in errorLog_ and memErrors, and per-table figures collect in details_ for the
 * Details box.
 */
#include "wizard/data_input_form.h"

#include "process/run.h"
#include "salvage/engine.h"
#include "salvage/filled_keyless_tables.h"
#include "wizard/closed_run.h"
#include "wizard/copy_animation.h"
#include "wizard/dialogs.h"
#include "wizard/error_report.h"
#include "wizard/pictures.h"
#include "wizard/window_reporter.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTextCursor>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace wizard {

namespace {

// nbkMain fills this fixed client area, and every page control is placed at absolute coordinates
// inside it.
constexpr int kClientWidth = 527;
constexpr int kClientHeight = 436;

// Alternating "label|patterns" pairs, with patterns separated by ';'; DialogNameFilters turns them
// into Qt's "label (patterns)" form.
const char* const kOpenFilter =
    "Kestrova Database|KVDATA.GDB|Interbase Database|*.GDB|Any File (*.*)|*.*";

// Paths go through the local 8-bit encoding both ways, here and in the QString::fromLocal8Bit
// calls below.
std::string Local8Bit(const QString& text) { return text.toLocal8Bit().toStdString(); }

QFont WindowFont() {
  // Tahoma where it is installed; otherwise a narrow sans of the same size, so the texts keep their places.
  QFont font;
  // Tried in order; the style hint covers a system that has none of them.
  font.setFamilies({"Tahoma", "DejaVu Sans Condensed", "Liberation Sans Narrow", "DejaVu Sans", "Liberation Sans"});
  font.setStyleHint(QFont::SansSerif);
  font.setPointSize(8);
  return font;
}

void SetBold(QWidget* widget) {
  QFont font = widget->font();
  font.setBold(true);
  widget->setFont(font);
}

// A label that sizes itself to its text, as the window's single-line labels do.
QLabel* AutoLabel(QWidget* parent, const char* name, int left, int top, const QString& text) {
  // The label is only moved, not sized: adjustSize gives it the width of its text.
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->move(left, top);
  label->adjustSize();
  return label;
}

// The geometry is fixed and the text wraps inside it; top-left alignment keeps a short text at the
// top of its box.
QLabel* WrapLabel(QWidget* parent, const char* name, QRect place, const QString& text) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setGeometry(place);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

// adjustSize after every change: without it a label keeps its earlier width and cuts a longer
// text.
void SetAutoText(QLabel* label, const QString& text) {
  label->setText(text);
  label->adjustSize();
}

QPushButton* Button(QWidget* parent, const char* name, QRect place, const QString& text) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(name);
  button->setGeometry(place);
  // Enter is routed by eventFilter and keyPressEvent, so no button becomes the default through
  // focus.
  button->setAutoDefault(false);
  return button;
}

QPushButton* BrowseButton(QWidget* parent, const char* name, QRect place) {
  auto* button = Button(parent, name, place, QString());
  button->setFlat(true);
  button->setIcon(QIcon(BrowseGlyph()));
  button->setIconSize(QSize(16, 16));
  // NoFocus takes the browse buttons out of the Tab chain, so Tab moves from an edit to the next
  // control.
  button->setFocusPolicy(Qt::NoFocus);
  return button;
}

QGroupBox* Group(QWidget* parent, const char* name, QRect place, const QString& title) {
  auto* group = new QGroupBox(title, parent);
  group->setObjectName(name);
  group->setGeometry(place);
  return group;
}

QLineEdit* Edit(QWidget* parent, const char* name, QRect place) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  edit->setGeometry(place);
  return edit;
}

// Qt's own file dialog (the same on every desktop), with a size grip.
QFileDialog* FileDialog(QWidget* parent, const char* name, const QString& title, QFileDialog::AcceptMode accept,
                        QFileDialog::FileMode mode) {
  auto* dialog = new QFileDialog(parent, title);
  dialog->setObjectName(name);
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setAcceptMode(accept);
  dialog->setFileMode(mode);
  dialog->setSizeGripEnabled(true);
  return dialog;
}

// "*.GDB" -> "*.[gG][dD][bB]": the file dialog compares names by case on this system, the users of these
// files do not. "*.*" is "any file".
QString CaseInsensitivePattern(const QString& pattern) {
  // "*.*" would match only names that contain a dot; "*" matches every file.
  if (pattern == "*.*") return "*";
  QString result;
  for (QChar c : pattern) {
    // Only letters with distinct cases are bracketed; digits, '*', '.' and caseless letters are
    // copied as they are.
    if (c.isLetter() && c.toLower() != c.toUpper())
      result += QString("[%1%2]").arg(c.toLower()).arg(c.toUpper());
    else
      result += c;
  }
  return result;
}

}  // namespace

// Example: "L|*.GDB;*.gdb" gives "L (*.[gG][dD][bB] *.[gG][dD][bB])", and "Any File (*.*)|*.*"
// gives "Any File (*.*) (*)".
QStringList DialogNameFilters(const QString& filter) {
  const QStringList parts = filter.split('|');
  QStringList filters;
  // i + 1 < size skips a trailing label that has no patterns.
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    QStringList patterns;
    for (const QString& pattern : parts[i + 1].split(';', Qt::SkipEmptyParts)) patterns << CaseInsensitivePattern(pattern);
    filters << parts[i] + " (" + patterns.join(' ') + ")";
  }
  return filters;
}

char TimeSeparator(const QLocale& locale) {
  // The character that follows the hours in the locale's short time format ("HH:mm", "H.mm", "h:mm AP"). A
  // locale that puts words between hours and minutes ("HH 'h' mm") has no such character: ":" then.
  const QString format = locale.timeFormat(QLocale::ShortFormat);
  bool afterHours = false;
  for (QChar c : format) {
    if (c == 'h' || c == 'H') {
      afterHours = true;
    } else if (afterHours && !c.isSpace()) {
      // A letter or quote means a word follows the hours, and a non-ASCII character cannot be
      // returned as a char, so either ends the search. Example: "HH 'h' mm" skips the space, stops
      // at '\'' and gives ':'.
      if (c.isLetter() || c == '\'' || c.unicode() >= 128) break;
      return static_cast<char>(c.unicode());
    }
  }
  return ':';
}

// The overload with no locale uses the system locale; the total time on the Finished page uses it.
char TimeSeparator() { return TimeSeparator(QLocale::system()); }

// CreateControls must come first: SetTabOrder and FormCreate both use the widgets it makes.
TfrmKVDataInput::TfrmKVDataInput(QWidget* parent) : QWidget(parent) {
  // A fixed size: a title and a close button, no minimise or maximise button.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                 Qt::MSWindowsFixedSizeDialogHint);
  setObjectName("frmKVDataInput");
  setWindowTitle("Data Salvage");
  setWindowIcon(QIcon(FilingBoxIcon()));
  setFont(WindowFont());
  setFixedSize(kClientWidth, kClientHeight);
  CreateControls();
  SetTabOrder();
  FormCreate();
}

// Detaches both check connections when the window is destroyed.
TfrmKVDataInput::~TfrmKVDataInput() { FormDestroy(); }

// Pages get indices in creation order: DefaultButton, CancelButton and nbkMainPageChanged rely on
// 0 being Welcome and 1 being Source. The object name is what ShowPage looks up.
QWidget* TfrmKVDataInput::AddPage(const QString& name) {
  auto* page = new QWidget(nbkMain);
  page->setObjectName(name);
  nbkMain->addWidget(page);
  return page;
}

// Each page has its own title panel; the page name appended to the object names keeps the copies
// apart.
QFrame* TfrmKVDataInput::AddTitlePanel(QWidget* page, const QString& pageName) {
  auto* panel = new QFrame(page);
  panel->setObjectName("pnlTitle" + pageName);
  panel->setGeometry(8, 8, 517, 69);
  panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  panel->setAutoFillBackground(true);
  // White with black text in every theme: a dark theme's light text would vanish on the white panel.
  QPalette palette = panel->palette();
  palette.setColor(QPalette::Window, Qt::white);
  palette.setColor(QPalette::WindowText, Qt::black);
  palette.setColor(QPalette::Text, Qt::black);
  panel->setPalette(palette);
  auto* icon = new QLabel(panel);
  icon->setObjectName("imgIcon" + pageName);
  icon->setGeometry(8, 8, 32, 32);
  icon->setPixmap(FilingBoxIcon());
  // The object name is set on the next line because it is built as a QString, and AutoLabel takes
  // a const char*.
  auto* title = AutoLabel(panel, "", 48, 8, "Data Salvage System");
  title->setObjectName("lblTitle" + pageName);
  SetBold(title);
  // Sized again after SetBold, because the bold text is wider than the size AutoLabel measured.
  title->adjustSize();
  return panel;
}

void TfrmKVDataInput::CreateControls() {
  nbkMain = new QStackedWidget(this);
  nbkMain->setObjectName("nbkMain");
  nbkMain->setGeometry(0, 0, kClientWidth, kClientHeight);
  CreateWelcomePage();
  CreateSourcePage();
  CreateProgressPage();
  CreateFinishedPage();
  CreateFileDialogs();
  // Computed once; closeEvent shows it and CloseAfterRun writes into it.
  ClosedRunsPath = wizard::ClosedRunsFolder();
  // Last, because it connects buttons and edits that the page builders above create.
  ConnectControls();
}

void TfrmKVDataInput::CreateWelcomePage() {
  QWidget* welcome = AddPage("Welcome");
  QWidget* panel = AddTitlePanel(welcome, "Welcome");
  lblInfoWelcome = WrapLabel(panel, "lblInfoWelcome", {48, 24, 465, 41},
                             "Welcome to the Data Salvage System. Read the following instructions carefully and "
                             "then click the Start button to proceed.");
  lblInstructions1 = WrapLabel(welcome, "lblInstructions1", {56, 92, 412, 26},
                               "This function guides you through the process of salvaging data from an "
                               "un-repairable database ");
  lblInstructions2 = AutoLabel(welcome, "lblInstructions2", 56, 132,
                               "You will be asked to provide the following information:");
  lblInstructions3 = AutoLabel(welcome, "lblInstructions3", 72, 156, "- The source database.");
  lblInstructions4 = AutoLabel(welcome, "lblInstructions4", 72, 180, "- The destination database");
  lblInstructions5 = AutoLabel(welcome, "lblInstructions5", 72, 204, "- Additioinal options, where appropriate");
  lblInstructions6 = AutoLabel(welcome, "lblInstructions6", 56, 260, "Click the Start button to proceed.");
  btnCancelWelcome = Button(welcome, "btnCancelWelcome", {352, 396, 77, 25}, "Cancel");
  btnStart = Button(welcome, "btnStart", {436, 396, 77, 25}, "Start >>");
}

void TfrmKVDataInput::CreateSourcePage() {
  QWidget* source = AddPage("Source");
  QWidget* panel = AddTitlePanel(source, "Source");
  lblInfoSource = WrapLabel(panel, "lblInfoSource", {48, 24, 465, 17}, "Specify the source database location.");
  Label5 = WrapLabel(panel, "Label5", {48, 40, 465, 17}, "Specify the destination database location.");
  grpSource = Group(source, "grpSource", {56, 92, 457, 101}, " Source Database ");
  lblSourceFormat = AutoLabel(grpSource, "lblSourceFormat", 12, 24, "Source Format:");
  lblLocation = AutoLabel(grpSource, "lblLocation", 12, 44, "Location:");
  edtSource = Edit(grpSource, "edtSource", {12, 60, 405, 21});
  btnBrowseSource = BrowseButton(grpSource, "btnBrowseSource", {424, 60, 23, 22});
  grpDestination = Group(source, "grpDestination", {56, 204, 457, 81}, " Destination ");
  lblDestinationLocation = AutoLabel(grpDestination, "lblDestinationLocation", 12, 28, "Location:");
  edtDestination = Edit(grpDestination, "edtDestination", {12, 44, 405, 21});
  btnBrowseDestination = BrowseButton(grpDestination, "btnBrowseDestination", {424, 44, 23, 22});
  // Its state is read twice: in ValidateSource for ConnectSource, and in StartDataSalvage for
  // settings.deep.
  chkDeep = new QCheckBox("Recover rows past damaged records", source);
  chkDeep->setObjectName("chkDeep");
  chkDeep->setGeometry(68, 296, 445, 17);
  chkDeep->setToolTip("When a table's rows cannot be read past a damaged record, read the rest of the table "
                      "record by record (slower).");
  btnCancelSource = Button(source, "btnCancelSource", {268, 396, 77, 25}, "Cancel");
  btnBackSource = Button(source, "btnBackSource", {352, 396, 77, 25}, "< Back");
  btnNextSource = Button(source, "btnNextSource", {436, 396, 77, 25}, "Next >");
  SetBold(btnNextSource);
}

void TfrmKVDataInput::CreateProgressPage() {
  QWidget* progress = AddPage("Progress");
  QWidget* panel = AddTitlePanel(progress, "Progress");
  lblInfoProgress = WrapLabel(panel, "lblInfoProgress", {48, 24, 465, 41},
                              "Please wait while the data is transferred. This process may take a very long time "
                              "to complete, depending on the size and nature of the data, and the speed of your "
                              "computer...");
  CreateProgressGroup(progress);
  grpErrors = Group(progress, "grpErrors", {56, 228, 457, 105}, " Errors ");
  // The group stays hidden until LogCountedErrors shows it with the first error.
  lblErrorCount = AutoLabel(grpErrors, "lblErrorCount", 12, 28, "0 Errors Logged.");
  SetBold(lblErrorCount);
  // The colour follows the window's background; changeEvent sets it again when the palette
  // changes.
  ColourErrorCount();
  lblErrorCount->adjustSize();
  grpErrors->hide();
  lblNoAnswer = WrapLabel(progress, "lblNoAnswer", {56, 340, 457, 28}, QString());
  SetBold(lblNoAnswer);
  lblNoAnswer->hide();
  // Aligned to the bottom so that the last line of the message sits beside the STOP button.
  lblClosing = WrapLabel(progress, "lblClosing", {56, 372, 376, 56}, QString());
  lblClosing->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
  lblClosing->hide();
  // Button1 is STOP; Button1Click disables it, and ShowPage("Progress") enables it again for the
  // next run.
  Button1 = Button(progress, "Button1", {440, 400, 75, 25}, "STOP");
}

void TfrmKVDataInput::CreateProgressGroup(QWidget* page) {
  grpProgress = Group(page, "grpProgress", {56, 92, 457, 125}, " Progress ");
  lblWorking = AutoLabel(grpProgress, "lblWorking", 12, 24, "Working...");
  SetBold(lblWorking);
  lblWorking->adjustSize();
  aniCopy = new CopyAnimation(grpProgress);
  aniCopy->setGeometry(64, 44, 272, 60);
  prgRun = new QProgressBar(grpProgress);
  prgRun->setObjectName("prgRun");
  prgRun->setGeometry(12, 104, 433, 16);
  prgRun->setTextVisible(true);
  prgRun->setAlignment(Qt::AlignCenter);
  // Hidden until ShowRunProgress knows how many tables there are.
  prgRun->hide();
  // The run's counts beside the animation: the bar holds the table's, so that long counts are never cut.
  lblRunCounts = WrapLabel(grpProgress, "lblRunCounts", {340, 48, 109, 52}, QString());
  lblRunCounts->hide();
}

void TfrmKVDataInput::CreateFinishedPage() {
  QWidget* finished = AddPage("Finished");
  QWidget* panel = AddTitlePanel(finished, "Finished");
  Label2 = WrapLabel(panel, "Label2", {48, 24, 465, 41}, "The data transfer has finished.");
  // Under the title's text, on the white panel in every theme.
  lblStopped = WrapLabel(panel, "lblStopped", {48, 38, 465, 28}, QString());
  SetBold(lblStopped);
  QPalette stoppedPalette = lblStopped->palette();
  stoppedPalette.setColor(QPalette::WindowText, QColor(128, 0, 0));
  lblStopped->setPalette(stoppedPalette);
  lblStopped->hide();
  grpResults = Group(finished, "grpResults", {56, 92, 457, 57}, " Results ");
  Label3 = AutoLabel(grpResults, "Label3", 12, 24, "Total time (hh:mm):");
  // "00:00" stands until StartDataSalvage sets the formatted run time.
  lblTotalTime = AutoLabel(grpResults, "lblTotalTime", 124, 24, "00:00");
  SetBold(lblTotalTime);
  lblTotalTime->adjustSize();
  btnDetails = Button(grpResults, "btnDetails", {370, 20, 75, 25}, "Details...");
  CreateErrorListGroup(finished);
}

void TfrmKVDataInput::CreateErrorListGroup(QWidget* page) {
  grpErrorList = Group(page, "grpErrorList", {56, 160, 457, 265}, " Errors ");
  Label4 = AutoLabel(grpErrorList, "Label4", 12, 24, "Error count");
  lblErrorCountValue = AutoLabel(grpErrorList, "lblErrorCountValue", 124, 24, "0");
  SetBold(lblErrorCountValue);
  lblErrorCountValue->adjustSize();
  btnSave = Button(grpErrorList, "btnSave", {212, 20, 75, 25}, "Save...");
  memErrors = new QPlainTextEdit(grpErrorList);
  memErrors->setObjectName("memErrors");
  memErrors->setGeometry(12, 52, 433, 201);
  // Read-only but selectable, so the errors can be copied; tab-changes-focus lets Tab leave the
  // memo.
  memErrors->setReadOnly(true);
  memErrors->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  memErrors->setLineWrapMode(QPlainTextEdit::NoWrap);
  memErrors->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  memErrors->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  memErrors->setTabChangesFocus(true);
  memErrors->setFocusPolicy(Qt::StrongFocus);
}

void TfrmKVDataInput::CreateFileDialogs() {
  // One dialog serves both Browse buttons, so it keeps its folder and filter between the source
  // and the destination.
  dlgOpen = FileDialog(this, "dlgOpen", "Select Destination", QFileDialog::AcceptOpen, QFileDialog::ExistingFile);
  dlgOpen->setOption(QFileDialog::HideNameFilterDetails);
  dlgOpen->setNameFilters(DialogNameFilters(kOpenFilter));
  // The first filter of kOpenFilter is preselected.
  dlgOpen->selectNameFilter(dlgOpen->nameFilters().front());
  dlgOpen->setDefaultSuffix("GDB");

  dlgSave = FileDialog(this, "dlgSave", QString(), QFileDialog::AcceptSave, QFileDialog::AnyFile);
  // A chosen file is overwritten without a question.
  dlgSave->setOption(QFileDialog::DontConfirmOverwrite);

  dlgSaveRejects = FileDialog(this, "dlgSaveRejects", "Save rejects", QFileDialog::AcceptSave, QFileDialog::AnyFile);
  // Asked by the Details box itself, which knows the files it wrote in this run.
  dlgSaveRejects->setOption(QFileDialog::DontConfirmOverwrite);
  dlgSaveRejects->setNameFilters({"CSV (*.csv)", "JSON Lines (*.jsonl *.ndjson *.json)", "Any File (*)"});
}

void TfrmKVDataInput::ConnectControls() {
  // Every button handler below runs inside RunHandler. The inner lambda captures by reference,
  // which holds because RunHandler calls it during the click.
  auto connect = [this](QPushButton* button, void (TfrmKVDataInput::*handler)()) {
    QObject::connect(button, &QPushButton::clicked, this, [this, handler] { RunHandler([&] { (this->*handler)(); }); });
  };
  connect(btnStart, &TfrmKVDataInput::btnStartClick);
  connect(btnBackSource, &TfrmKVDataInput::btnBackSourceClick);
  connect(btnCancelWelcome, &TfrmKVDataInput::btnCancelWelcomeClick);
  connect(btnCancelSource, &TfrmKVDataInput::btnCancelSourceClick);
  connect(btnBrowseSource, &TfrmKVDataInput::btnBrowseSourceClick);
  connect(btnBrowseDestination, &TfrmKVDataInput::btnBrowseDestinationClick);
  connect(btnNextSource, &TfrmKVDataInput::btnNextSourceClick);
  connect(Button1, &TfrmKVDataInput::Button1Click);
  connect(btnSave, &TfrmKVDataInput::btnSaveClick);
  connect(btnDetails, &TfrmKVDataInput::btnDetailsClick);

  // Enter in either path edit, or on the check box, presses "Next >" under every platform theme: some (GTK's)
  // let Enter press a focused check box, or keep it in the edit.
  for (QWidget* control : {static_cast<QWidget*>(edtSource), static_cast<QWidget*>(edtDestination),
                           static_cast<QWidget*>(chkDeep)})
    control->installEventFilter(this);
}

// Example: a white window (lightness 255) gives dark red (128, 0, 0); a background with lightness
// below 128 gives light red, which stays readable on it.
void TfrmKVDataInput::ColourErrorCount() {
  const QColor background = palette().color(QPalette::Window);
  QPalette palette = lblErrorCount->palette();
  palette.setColor(QPalette::WindowText, background.lightness() >= 128 ? QColor(128, 0, 0) : QColor(255, 128, 128));
  lblErrorCount->setPalette(palette);
}

void TfrmKVDataInput::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The null check covers palette changes that arrive before CreateProgressPage has made the
  // label.
  if ((event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) && lblErrorCount)
    ColourErrorCount();
}

bool TfrmKVDataInput::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    // Keypad Enter counts, because KeypadModifier is masked out; Shift+Enter and other
    // combinations go on to the control.
    if (enter && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
      // The key is consumed even when there is no default button (Progress and Finished), so it
      // never reaches the edit or the check box.
      if (QPushButton* target = DefaultButton(); target && target->isVisible() && target->isEnabled()) target->click();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// On the Source page Tab runs edtSource, Cancel, Back, Next, edtDestination, chkDeep; the other
// pages keep their creation order apart from these pairs.
void TfrmKVDataInput::SetTabOrder() {
  QWidget::setTabOrder(btnCancelWelcome, btnStart);
  QWidget::setTabOrder(edtSource, btnCancelSource);
  QWidget::setTabOrder(btnCancelSource, btnBackSource);
  QWidget::setTabOrder(btnBackSource, btnNextSource);
  QWidget::setTabOrder(btnNextSource, edtDestination);
  QWidget::setTabOrder(edtDestination, chkDeep);
  QWidget::setTabOrder(btnSave, memErrors);
}

void TfrmKVDataInput::FormCreate() {
  TerminateProgram = false;
  // Read once per window; the warnings are logged again at the start of each run.
  credentials_ = salvage::ReadCredentials(&settingsWarnings_);
  // The Welcome page is shown without a page change: no page-changed reaction, the focus on its first control.
  nbkMain->setCurrentIndex(0);
  btnCancelWelcome->setFocus();
  edtSource->clear();
}

void TfrmKVDataInput::FormDestroy() {
  // Commits what is open (rolled back silently if that fails), then detaches.
  FromDatabase.Disconnect();
  ToDatabase.Disconnect();
}

void TfrmKVDataInput::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Centred only on the first show; later shows keep wherever the user moved the window.
  if (centred_) return;
  centred_ = true;
  if (QScreen* screen = this->screen()) {
    QRect frame = frameGeometry();
    // frameGeometry includes the title bar, so the whole window is centred, not only its client
    // area.
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }
}

void TfrmKVDataInput::ShowPage(const QString& pageName) {
  // An unknown name, or the page already shown, does nothing, so focus and the page-changed step
  // stay as they are.
  auto* page = nbkMain->findChild<QWidget*>(pageName, Qt::FindDirectChildrenOnly);
  if (!page || page == nbkMain->currentWidget()) return;
  nbkMain->setCurrentWidget(page);
  QWidget* first = nullptr;
  if (pageName == "Welcome") first = btnCancelWelcome;
  else if (pageName == "Source") first = edtSource;
  else if (pageName == "Progress") {
    Button1->setEnabled(true);  // a STOP pressed in an earlier run greys it out
    first = Button1;
  }
  else if (pageName == "Finished") first = btnSave;
  // nbkMainPageChanged runs next and moves the focus again on pages 0 and 1: on Welcome it ends on
  // btnStart, on Source on edtSource.
  if (first) first->setFocus(Qt::OtherFocusReason);
  nbkMainPageChanged();
}

// nbkMain always holds its four pages after construction, so currentWidget is set.
QString TfrmKVDataInput::ActivePageName() const { return nbkMain->currentWidget()->objectName(); }

void TfrmKVDataInput::nbkMainPageChanged() {
  // Setting the focus cannot fail here in a way worth reporting: a widget that cannot take it simply does not.
  switch (nbkMain->currentIndex()) {
    case 0: btnStart->setFocus(Qt::OtherFocusReason); break;
    case 1: edtSource->setFocus(Qt::OtherFocusReason); break;
    default: break;
  }
}

// Null on Progress and Finished, so Enter clicks nothing there.
QPushButton* TfrmKVDataInput::DefaultButton() const {
  switch (nbkMain->currentIndex()) {
    case 0: return btnStart;
    case 1: return btnNextSource;
    default: return nullptr;
  }
}

QPushButton* TfrmKVDataInput::CancelButton() const {
  switch (nbkMain->currentIndex()) {
    case 0: return btnCancelWelcome;
    case 1: return btnCancelSource;
    default: return nullptr;
  }
}

// Enter clicks the focused push button, or else the page's default button; Escape clicks Cancel on
// Welcome and Source. Any other key, or a key with modifiers, goes to QWidget.
void TfrmKVDataInput::keyPressEvent(QKeyEvent* event) {
  // Keys the focused control leaves alone arrive here.
  const auto modifiers = event->modifiers() & ~Qt::KeypadModifier;
  if (modifiers == Qt::NoModifier) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
      // The window's own focus: the key can reach the window while another window is active.
      auto* focused = qobject_cast<QPushButton*>(focusWidget());
      QPushButton* target = focused ? focused : DefaultButton();
      if (target && target->isVisible() && target->isEnabled()) target->click();
      return;
    }
    if (event->key() == Qt::Key_Escape) {
      if (QPushButton* cancel = CancelButton(); cancel && cancel->isVisible()) cancel->click();
      return;
    }
  }
  QWidget::keyPressEvent(event);
}

// During a run the first close presses STOP (unless STOP was already pressed), marks
// closeRequested_ and shows where the output will go; later closes are ignored. StartDataSalvage
// then calls CloseAfterRun. With no run active the close goes ahead at once.
void TfrmKVDataInput::closeEvent(QCloseEvent* event) {
  if (runActive_) {
    // A close is a STOP that closes the window once the run has ended (it takes effect between tables, as
    // STOP does); the run's error list and rejects are then kept where the line says.
    event->ignore();
    if (closeRequested_) return;
    closeRequested_ = true;
    if (Button1->isEnabled()) Button1Click();
    QString text = "Closing when the current table is done.";
    if (!ClosedRunsPath.empty())
      text += " The error list, the summary and the rejects are then kept in " + QString::fromLocal8Bit(ClosedRunsPath) + ".";
    lblClosing->setText(text);
    lblClosing->show();
    // repaint, not update: the run holds the thread, so a queued paint would wait for its next
    // processEvents.
    lblClosing->repaint();
    return;
  }
  QWidget::closeEvent(event);
}

void TfrmKVDataInput::btnStartClick() { ShowPage("Source"); }
void TfrmKVDataInput::btnBackSourceClick() { ShowPage("Welcome"); }
void TfrmKVDataInput::btnCancelWelcomeClick() { close(); }
void TfrmKVDataInput::btnCancelSourceClick() { close(); }
void TfrmKVDataInput::btnBrowseSourceClick() { BrowseInto(edtSource); }
void TfrmKVDataInput::btnBrowseDestinationClick() { BrowseInto(edtDestination); }

// A cancelled dialog leaves the edit and lastOpenFile_ unchanged.
void TfrmKVDataInput::BrowseInto(QLineEdit* edit) {
  // One dialog for both edits: it opens on the last file chosen with either, and keeps its last filter.
  if (!lastOpenFile_.isEmpty()) dlgOpen->selectFile(lastOpenFile_);
  if (auto chosen = RunFileDialog(*dlgOpen)) {
    lastOpenFile_ = *chosen;
    edit->setText(*chosen);
  }
}

// A bad location refocuses the edit and rethrows, so the click handler ends before
// ValidateDestination. A good one reconnects FromDatabase to the file, or to the private copy when
// one is made.
void TfrmKVDataInput::ValidateSource() {
  const std::string path = Local8Bit(edtSource->text());
  try {
    salvage::CheckSourceLocation(path);
  } catch (const salvage::LocationError&) {
    edtSource->setFocus(Qt::OtherFocusReason);
    throw;
  }
  // A source this program may not write is read through a private copy; the file itself is never opened by
  // the database engine.
  FromDatabase.Disconnect();
  sourceCopy_.reset();
  sourceCopy_ = salvage::SourceCopy::MakeIfReadOnly(path);
  salvage::ConnectSource(FromDatabase, sourceCopy_ ? sourceCopy_->path() : path, credentials_, chkDeep->isChecked());
}

// The claim is held only once both checks pass. If connecting then fails for any reason, the claim
// is released before the rethrow; only location errors also move the focus.
void TfrmKVDataInput::ValidateDestination() {
  const std::string path = Local8Bit(edtDestination->text());
  try {
    salvage::CheckDestinationLocation(path);
    salvage::CheckNotSameFile(Local8Bit(edtSource->text()), path);
    // Held until the run ends: a second run into the same file is refused here, before it opens it.
    destinationNote_.reset();
    destinationNote_ = salvage::ClaimDestination(path);
  } catch (const salvage::LocationError&) {
    edtDestination->setFocus(Qt::OtherFocusReason);
    throw;
  }
  try {
    salvage::ConnectDestination(ToDatabase, path, credentials_);
  } catch (const salvage::LocationError&) {
    destinationNote_.reset();
    edtDestination->setFocus(Qt::OtherFocusReason);
    throw;
  } catch (...) {
    destinationNote_.reset();
    throw;
  }
}

void TfrmKVDataInput::btnNextSourceClick() {
  // Drops any claim left from an earlier Next before the destination is claimed again.
  destinationNote_.reset();
  ValidateSource();
  ValidateDestination();
  if (!Confirm(this, "Confirm", "Are you sure you want to proceed with the data salvage?")) {
    destinationNote_.reset();
    return;
  }
  // Tables without a key that already hold rows (an interrupted run's, perhaps): the user chooses.
  copyKeylessAgain_ = false;
  std::string warning;
  try {
    // The list is narrowed using the claim in destinationNote_. An exception leaves warning empty,
    // so nobody is asked and the tables are skipped.
    warning = salvage::FilledKeylessWarning(salvage::WithoutKeysLeftOff(
        salvage::FilledKeylessTables(ToDatabase, salvage::ExecutableFolder() + "/DoNotTransfer.ini"),
        destinationNote_.get()));
  } catch (const std::exception&) {
    // The run looks again and reports a failure there.
  }
  if (!warning.empty())
    copyKeylessAgain_ = !Confirm(this, "Confirm",
                                 QString::fromLocal8Bit(warning) +
                                     ".\n\nSkip them? Yes skips them, each logged as not copied; No copies their "
                                     "rows again.");
  StartDataSalvage();
}

// Runs the whole salvage inside the Next click. runActive_ is set first, so a close at any point
// of the run is deferred by closeEvent.
void TfrmKVDataInput::StartDataSalvage() {
  runActive_ = true;
  try {
    ShowPage("Progress");
    repaint();
    // Lets the Progress page paint before RunSalvage takes the thread.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    const auto start = std::chrono::steady_clock::now();

    salvage::RunSettings settings;
    settings.source = sourceCopy_ ? sourceCopy_->path() : Local8Bit(edtSource->text());
    settings.destination = Local8Bit(edtDestination->text());
    settings.credentials = credentials_;
    settings.exclusionFile = salvage::ExecutableFolder() + "/DoNotTransfer.ini";
    settings.deep = chkDeep->isChecked();
    settings.workerProgram = WorkerProgram;
    // The claim passes to the run's settings, and destinationNote_ is left empty.
    settings.destinationNote = std::move(destinationNote_);
    settings.copyFilledKeylessTables = copyKeylessAgain_;
    // The embedded engine lets one process at a time open a database file: the worker attaches both files, so
    // the window lets go of its check connections first.
    FromDatabase.Disconnect();
    ToDatabase.Disconnect();
    details_.Start();
    // Per-run counters start from zero, so a second run in the same window does not add to the
    // first one's figures.
    tableCount_ = tablesDone_ = 0;
    progress_ = {};
    rows_ = {};
    lblStopped->hide();
    WindowReporter reporter(*this);
    for (const auto& warning : settingsWarnings_) LogNote("Warning: " + warning);
    if (sourceCopy_) LogNote(sourceCopy_->note());
    // Returns only when the run ends; meanwhile the window reacts only where the reporting methods
    // repaint or process events.
    const salvage::RunOutcome outcome = salvage::RunSalvage(settings, reporter);
    // Hides a no-answer notice the run may have left visible.
    NoAnswer(0, 0);
    if (outcome == salvage::RunOutcome::Stopped) {
      // The written texts stay; what the run did not do is said beside them, and noted in the list.
      const std::string stopped = details_.summary().StoppedLine();
      LogNote(stopped);
      lblStopped->setText(QString::fromStdString(stopped));
      lblStopped->show();
    }
    details_.Finish();

    lblErrorCountValue->setText(QString::number(ErrorCount()));
    lblErrorCountValue->adjustSize();
    // Measured from just after the Progress page was shown, so the time covers connecting and the
    // worker's whole run.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    SetAutoText(lblTotalTime, QString::fromStdString(salvage::FormatElapsed(elapsed.count(), TimeSeparator())));
    ShowPage("Finished");
  } catch (...) {
    // The run ends on the Progress page; the default error report shows why.
    runActive_ = false;
    sourceCopy_.reset();
    aniCopy->Stop();
    NoAnswer(0, 0);
    if (closeRequested_) {
      details_.Finish();
      // Once the error report that follows has been closed.
      CloseAfterRun(/*atOnce=*/false);
    }
    throw;
  }
  runActive_ = false;
  sourceCopy_.reset();
  // No error report follows, so the window can close at once.
  if (closeRequested_) CloseAfterRun(/*atOnce=*/true);
}

// Writes the run's output to the closed-runs folder and names every written path on stderr, since
// the window is about to go. atOnce false waits until no modal box is open.
void TfrmKVDataInput::CloseAfterRun(bool atOnce) {
  const ClosedRunFiles files = KeepClosedRun(errorLog_, details_, ClosedRunsPath, std::time(nullptr));
  if (!files.errors.empty())
    std::fprintf(stderr, "The window was closed during the salvage. Its error list is kept in %s\n", files.errors.c_str());
  if (!files.summary.empty()) std::fprintf(stderr, "its summary per table in %s\n", files.summary.c_str());
  if (!files.rejects.empty()) std::fprintf(stderr, "and its rejects in %s\n", files.rejects.c_str());
  if (!files.failure.empty())
    std::fprintf(stderr, "The error list of the salvage could not be kept: %s\n", files.failure.c_str());
  if (atOnce)
    close();
  else
    CloseWhenIdle();
}

// Checks again every 50 ms while a modal widget such as the error report is open. runActive_ is
// false by then, so closeEvent lets the close through.
void TfrmKVDataInput::CloseWhenIdle() {
  QTimer::singleShot(50, this, [this] {
    if (QApplication::activeModalWidget()) CloseWhenIdle();
    else close();
  });
}

// Sets TerminateProgram and greys out STOP; ShowPage("Progress") enables it again for the next
// run.
void TfrmKVDataInput::Button1Click() {
  TerminateProgram = true;
  // The run stops when the next table would start: until then the disabled STOP shows that it is stopping.
  Button1->setEnabled(false);
}

void TfrmKVDataInput::UpdateProgress(const std::string& message) {
  SetAutoText(lblWorking, QString::fromLocal8Bit(message));
  lblWorking->setVisible(true);
  lblWorking->repaint();
  // Lets in STOP clicks, close requests and the animation's timer while the run works.
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// The first point at which tableCount_ is above 0, so ShowRunProgress starts drawing the bar from
// here.
void TfrmKVDataInput::TablesListed(std::int64_t count) {
  tableCount_ = count;
  progress_.TablesListed(count);
  ShowRunProgress();
}

void TfrmKVDataInput::RowsExpected(const std::string& table, std::int64_t rows) {
  progress_.RowsExpected(table, rows);
}

void TfrmKVDataInput::TableDone(const std::string& table) {
  ++tablesDone_;
  progress_.TableHandled(table);
  // The per-table counts start again at zero for the next table.
  rows_.copiedInTable = rows_.failedInTable = 0;
  ShowRunProgress();
}

void TfrmKVDataInput::TableFinished(const report::TableFigures& figures) {
  details_.Add(figures);
  // The worker sends its row counts a few times a second; at a table's end the figures are exact.
  const report::TableFigures totals = details_.summary().Totals();
  // max keeps the run totals from falling back. Example: periodic reports at 900 copied and a
  // table total of 1,000 give 1,000.
  rows_.copiedInRun = std::max(rows_.copiedInRun, totals.copied);
  rows_.failedInRun = std::max(rows_.failedInRun, totals.refused);
}

void TfrmKVDataInput::RowsRemoved(const report::TableFigures& removed) {
  details_.Removed(removed);
  // Rows counted as copied move to refused, with copied never below 0. Example: copiedInRun 5 and
  // refused 8 give 0 copied and 8 more refused.
  rows_.copiedInRun = std::max<std::int64_t>(0, rows_.copiedInRun - removed.refused);
  rows_.failedInRun += removed.refused;
  ShowRunProgress();
}

void TfrmKVDataInput::TableStarted(const std::string& table) {
  progress_.TableStarted(table);
  rows_.copiedInTable = rows_.failedInTable = 0;
  ShowRunProgress();
}

void TfrmKVDataInput::NoAnswer(std::int64_t seconds, std::int64_t patience) {
  // Zero or a negative value hides the notice; the run's end calls it with 0.
  if (seconds <= 0) {
    lblNoAnswer->hide();
    return;
  }
  lblNoAnswer->setText(QString::fromStdString(salvage::NoAnswerText(seconds, patience)));
  lblNoAnswer->show();
  lblNoAnswer->repaint();
}

void TfrmKVDataInput::RowsCounted(const report::RowCounts& rows) {
  rows_ = rows;
  progress_.RowsInTable(rows.copiedInTable + rows.failedInTable);
  // Redraws at most every 250 ms: reports 100 ms apart redraw on every third. Every
  // ShowRunProgress call restarts the interval.
  if (std::chrono::steady_clock::now() - lastProgress_ >= std::chrono::milliseconds(250)) ShowRunProgress();
}

void TfrmKVDataInput::ShowRunProgress() {
  lastProgress_ = std::chrono::steady_clock::now();
  // Draws nothing until TablesListed has given a count above 0.
  if (tableCount_ <= 0) return;
  const int share = progress_.Share();
  // The longest of these texts that the bar shows whole: the share and the table of the work list come first.
  const QString percent = QString::number(progress_.Percent()) + " %";
  QStringList texts;
  if (progress_.InTable()) {
    // Example: 3 of 10 tables done gives "Table 4 of 10"; once 10 are done it stays at "Table 10
    // of 10" rather than 11.
    const QString table = percent + QString(" - Table %1 of %2")
                                        .arg(std::min(std::min(tablesDone_, tableCount_) + 1, tableCount_))
                                        .arg(tableCount_);
    const QString copied = QString::fromStdString(report::GroupedNumber(rows_.copiedInTable)) + " copied";
    const QString refused =
        rows_.failedInTable > 0 ? ", " + QString::fromStdString(report::GroupedNumber(rows_.failedInTable)) + " refused"
                                : QString();
    texts = {table + ": " + copied + refused + " in table", table + ": " + copied + refused, table + ": " + copied,
             table};
  } else {
    texts = {percent + QString(" - %1 of %2 tables done").arg(std::min(tablesDone_, tableCount_)).arg(tableCount_)};
  }
  texts << percent;
  const QFontMetrics metrics(prgRun->font());
  // 8 pixels are kept free inside the bar's contents.
  const int room = prgRun->contentsRect().width() - 8;
  // Falls back to the shortest text, the percent alone, when none of the texts fits.
  QString text = texts.back();
  for (const QString& candidate : texts) {
    if (metrics.horizontalAdvance(candidate) <= room) {
      text = candidate;
      break;
    }
  }
  // The text first: a new value repaints the bar at once.
  prgRun->setFormat(text);
  // The share is in RunProgress units, from 0 to kWhole.
  prgRun->setRange(0, salvage::RunProgress::kWhole);
  prgRun->setValue(share);
  prgRun->setVisible(true);
  prgRun->repaint();
  // The run's totals beside the animation; the refused line appears only once a row has been
  // refused.
  QString inAll = "In all:\n" + QString::fromStdString(report::GroupedNumber(rows_.copiedInRun)) + " copied";
  if (rows_.failedInRun > 0) inAll += "\n" + QString::fromStdString(report::GroupedNumber(rows_.failedInRun)) + " refused";
  lblRunCounts->setText(inAll);
  lblRunCounts->setVisible(true);
  lblRunCounts->repaint();
}

void TfrmKVDataInput::btnDetailsClick() {
  // Modal; it gets the figures, the rejects dialog and the last saved error list, which may still
  // be empty.
  RunDetailsDialog dialog(this, details_, *dlgSaveRejects, lastErrorList_);
  ShowDialog(dialog);
}

void TfrmKVDataInput::LogError(const std::string& message) { LogCountedErrors(message, 1); }

void TfrmKVDataInput::LogCountedErrors(const std::string& message, std::int64_t count) {
  // Counted before the Append, to tell whether this is the first message of the whole log.
  const std::size_t linesBefore = errorLog_.lines().size();
  errorLog_.Append(message, count);
  SetAutoText(lblErrorCount, QString::fromStdString(errorLog_.CountText()));
  lblErrorCount->repaint();
  grpErrors->setVisible(true);
  grpErrors->repaint();
  // One block per line, so that empty lines of a message keep their place.
  QTextCursor cursor(memErrors->document());
  cursor.movePosition(QTextCursor::End);
  // Only the log's very first line goes without a new block, so the memo never starts with an
  // empty line.
  bool first = linesBefore == 0;
  for (const std::string& line : report::ErrorLog::SplitLines(message)) {
    if (!first) cursor.insertBlock();
    first = false;
    cursor.insertText(QString::fromLocal8Bit(line));
  }
}

void TfrmKVDataInput::btnSaveClick() {
  if (auto path = RunFileDialog(*dlgSave)) {
    // The path is remembered only after SaveTo returns; a failed save throws and leaves
    // lastErrorList_ unchanged.
    errorLog_.SaveTo(Local8Bit(*path));
    lastErrorList_ = *path;
  }
}

}  // namespace wizard
