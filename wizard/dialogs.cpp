#include "wizard/dialogs.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

namespace wizard {

namespace {
bool answerMode = false;

// Runs a modal box or dialog, then gives the keyboard back to the window it belongs to: without a window
// manager nobody else does, and Enter or Esc would reach no window.
int RunModal(QDialog& dialog) {
  const int result = dialog.exec();
  // A completion list still open when the dialog closed (a file dialog's, when the typed name matched a file)
  // would stay over the window and take its keys: it goes with its dialog.
  for (QCompleter* completer : dialog.findChildren<QCompleter*>())
    if (QWidget* popup = completer->popup(); popup->isVisible()) popup->hide();
  if (QWidget* owner = dialog.parentWidget()) owner->window()->activateWindow();
  return result;
}
}  // namespace

QMessageBox* MakeConfirmBox(QWidget* parent, const QString& caption, const QString& text) {
  auto* box = new QMessageBox(QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No, parent);
  box->setDefaultButton(QMessageBox::Yes);
  box->setEscapeButton(QMessageBox::No);
  // "Yes" and "No" without accelerator marks: Y and N press them (below), Enter presses "Yes".
  box->button(QMessageBox::Yes)->setText("Yes");
  box->button(QMessageBox::No)->setText("No");
  box->button(QMessageBox::Yes)->setShortcut(QKeySequence(Qt::Key_Y));
  box->button(QMessageBox::No)->setShortcut(QKeySequence(Qt::Key_N));
  return box;
}

QMessageBox* MakeErrorBox(QWidget* parent, const QString& caption, const QString& text, const QString& details) {
  auto* box = new QMessageBox(QMessageBox::Critical, caption, text, QMessageBox::Ok, parent);
  box->button(QMessageBox::Ok)->setText("OK");
  if (!details.isEmpty()) box->setDetailedText(details);
  return box;
}

bool Confirm(QWidget* parent, const QString& caption, const QString& text, bool yesIsDefault) {
  if (answerMode) {
    DialogSeam::Confirmations().push_back({caption, text, QString()});
    auto& answers = DialogSeam::Answers();
    if (answers.empty()) return false;
    bool yes = answers.front();
    answers.pop_front();
    return yes;
  }
  std::unique_ptr<QMessageBox> box(MakeConfirmBox(parent, caption, text));
  if (!yesIsDefault) box->setDefaultButton(QMessageBox::No);
  box->button(yesIsDefault ? QMessageBox::Yes : QMessageBox::No)->setFocus();
  return RunModal(*box) == QMessageBox::Yes;
}

void ShowError(QWidget* parent, const QString& caption, const QString& text, const QString& details) {
  if (answerMode) {
    DialogSeam::Errors().push_back({caption, text, details});
    return;
  }
  std::unique_ptr<QMessageBox> box(MakeErrorBox(parent, caption, text, details));
  RunModal(*box);
}

std::optional<QString> RunFileDialog(QFileDialog& dialog) {
  if (answerMode) {
    DialogSeam::FileDialogs().push_back({dialog.windowTitle(), dialog.selectedFiles(), dialog.selectedNameFilter()});
    auto& names = DialogSeam::FileNames();
    if (names.empty()) return std::nullopt;
    QString name = names.front();
    names.pop_front();
    if (name.isEmpty()) return std::nullopt;
    dialog.selectFile(name);
    return name;
  }
  if (RunModal(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().front();
}

void ShowDialog(QDialog& dialog) {
  if (answerMode) {
    if (DialogSeam::OnDialog()) DialogSeam::OnDialog()(dialog);
    return;
  }
  RunModal(dialog);
}

std::function<void(QDialog&)>& DialogSeam::OnDialog() {
  static std::function<void(QDialog&)> onDialog;
  return onDialog;
}

void DialogSeam::SetAnswerMode(bool on) { answerMode = on; }
bool DialogSeam::AnswerMode() { return answerMode; }
void DialogSeam::SetNextAnswer(bool yes) { Answers().push_back(yes); }
void DialogSeam::SetNextFileName(const QString& fileName) { FileNames().push_back(fileName); }

std::vector<DialogSeam::ShownBox>& DialogSeam::Errors() {
  static std::vector<ShownBox> boxes;
  return boxes;
}
std::vector<DialogSeam::ShownBox>& DialogSeam::Confirmations() {
  static std::vector<ShownBox> boxes;
  return boxes;
}
std::vector<DialogSeam::ShownFileDialog>& DialogSeam::FileDialogs() {
  static std::vector<ShownFileDialog> dialogs;
  return dialogs;
}
std::deque<bool>& DialogSeam::Answers() {
  static std::deque<bool> answers;
  return answers;
}
std::deque<QString>& DialogSeam::FileNames() {
  static std::deque<QString> names;
  return names;
}

void DialogSeam::Reset() {
  Answers().clear();
  FileNames().clear();
  Errors().clear();
  Confirmations().clear();
  FileDialogs().clear();
  OnDialog() = nullptr;
}

}  // namespace wizard
