#pragma once
// Every modal box and file dialog of the program goes through here. Tests switch the seam to answer mode and
// set the next answer instead of letting a box block; the boxes shown are then recorded, not displayed.

#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

class QDialog;
class QFileDialog;
class QMessageBox;
class QWidget;

namespace wizard {

// The confirmation box of "Next >": question icon, "Yes" and "No", "Yes" the default, Esc and closing mean "No".
QMessageBox* MakeConfirmBox(QWidget* parent, const QString& caption, const QString& text);
// The error box: error icon and a single OK button; details, when given, behind its "Show Details..." button.
QMessageBox* MakeErrorBox(QWidget* parent, const QString& caption, const QString& text,
                          const QString& details = QString());

// Shows the confirmation box; true for "Yes". A question whose "Yes" destroys something has "No" as its
// default (Enter).
bool Confirm(QWidget* parent, const QString& caption, const QString& text, bool yesIsDefault = true);
// Shows the error box.
void ShowError(QWidget* parent, const QString& caption, const QString& text, const QString& details = QString());
// Runs a file dialog; the chosen file, or nothing when the user cancelled.
std::optional<QString> RunFileDialog(QFileDialog& dialog);
// Runs a dialog of the program's own (the run's details) until it is closed.
void ShowDialog(QDialog& dialog);

// The test seam.
class DialogSeam {
 public:
  struct ShownBox {
    QString caption;
    QString text;
    QString details;  // an error box's details (empty for none and for confirmations)
  };
  // In answer mode no box is displayed: each takes the next answer set below, or "No" / Cancel when none is left.
  static void SetAnswerMode(bool on);
  static bool AnswerMode();
  static void SetNextAnswer(bool yes);
  // An empty name cancels the dialog.
  static void SetNextFileName(const QString& fileName);
  struct ShownFileDialog {
    QString title;
    QStringList preselected;  // the files the dialog opened with
    QString nameFilter;       // the filter it opened with
  };
  // Error boxes, confirmations and file dialogs asked in answer mode, oldest first.
  static std::vector<ShownBox>& Errors();
  static std::vector<ShownBox>& Confirmations();
  static std::vector<ShownFileDialog>& FileDialogs();
  // In answer mode a dialog of the program's own is handed to this (while it exists) instead of being run.
  static std::function<void(QDialog&)>& OnDialog();
  // Forgets queued answers and recorded boxes.
  static void Reset();

 private:
  friend bool Confirm(QWidget*, const QString&, const QString&, bool);
  friend void ShowError(QWidget*, const QString&, const QString&, const QString&);
  friend std::optional<QString> RunFileDialog(QFileDialog&);
  static std::deque<bool>& Answers();
  static std::deque<QString>& FileNames();
};

}  // namespace wizard
