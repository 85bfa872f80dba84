/*
 * Reports a salvage run on the terminal: logged messages go to standard output, and progress goes
 * to standard error, either as plain lines or as one status line redrawn in place. Redraws are
 * throttled to one every 250 milliseconds unless forced. The status line is erased before a
 * message is written, so the two streams do not mix on a terminal. Row counts come from the
 * worker's RowCounts and are corrected from the summary when a table finishes. Losses go to the
 * rejects writer until its first failure, whose message is kept.
 */
#include "cli/console_reporter.h"

#include "process/run.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace cli {

namespace {

void WriteTo(FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  // Flushing after every write keeps the interleaving of standard output and standard error in the
  // order of the calls.
  std::fflush(stream);
}

std::size_t TerminalWidth() {
  winsize size{};
  // The width of the terminal behind standard error; 80 when it is not a terminal or reports zero
  // columns.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

std::string StatusCounts(std::int64_t copied, std::int64_t failed) {
  std::string text = report::GroupedNumber(copied) + " copied";
  // The refused part appears only when at least one row was refused.
  if (failed > 0) text += ", " + report::GroupedNumber(failed) + " refused";
  return text;
}

ConsoleReporter::ConsoleReporter(const std::atomic<bool>& stopRequested, bool quiet, bool statusLine)
    : stopRequested_(stopRequested), quiet_(quiet), statusLine_(statusLine && !quiet) {}

void ConsoleReporter::UpdateProgress(const std::string& message) {
  if (quiet_) return;
  if (statusLine_) {
    phase_ = message;
    // In status-line mode a progress message becomes the phase shown while no table is in
    // progress.
    DrawStatus(true);
  } else {
    WriteTo(stderr, message + "\n");
  }
}

void ConsoleReporter::LogError(const std::string& message) {
  // The message is recorded before it is printed; each of its lines ends with its own newline.
  errorLog_.Append(message);
  EraseStatus();
  std::string text;
  for (const auto& line : report::ErrorLog::SplitLines(message)) text += line + "\n";
  WriteTo(stdout, text);
}

void ConsoleReporter::LogErrors(const std::string& message, std::int64_t count) {
  errorLog_.Append(message, count);
  EraseStatus();
  std::string text;
  for (const auto& line : report::ErrorLog::SplitLines(message)) text += line + "\n";
  WriteTo(stdout, text);
}

void ConsoleReporter::Lost(const report::Loss& loss) {
  // After the first failure nothing more is written to the rejects file; the failure's text stays
  // in rejectsFailure_.
  if (!rejects_ || !rejectsFailure_.empty()) return;
  try {
    rejects_->Append(loss);
  } catch (const std::exception& e) {
    rejectsFailure_ = e.what();
  }
}

void ConsoleReporter::TablesListed(std::int64_t count) {
  // A count of zero or less keeps the previous table count.
  if (count > 0) tableCount_ = static_cast<std::size_t>(count);
  progress_.TablesListed(count);
}

void ConsoleReporter::TableFinished(const report::TableFigures& figures) {
  summary_.Add(figures);
  // The worker sends its row counts a few times a second; at a table's end the figures are exact.
  const report::TableFigures totals = summary_.Totals();
  // Taking the maximum keeps the totals from going backwards when the summary's exact figures
  // arrive.
  rows_.copiedInRun = std::max(rows_.copiedInRun, totals.copied);
  rows_.failedInRun = std::max(rows_.failedInRun, totals.refused);
}

void ConsoleReporter::RowsRemoved(const report::TableFigures& removed) {
  summary_.Removed(removed);
  // Removed rows move from copied to refused, with the copied count kept at zero or above.
  rows_.copiedInRun = std::max<std::int64_t>(0, rows_.copiedInRun - removed.refused);
  rows_.failedInRun += removed.refused;
  DrawStatus(false);
}

void ConsoleReporter::TableStarted(const std::string& table) {
  tablesInProgress_.Started(table);
  progress_.TableStarted(table);
  rows_.copiedInTable = rows_.failedInTable = 0;
  DrawStatus(false);
}

void ConsoleReporter::TableHandled(const std::string& table) {
  ++tablesHandled_;
  tablesInProgress_.Handled(table);
  progress_.TableHandled(table);
  rows_.copiedInTable = rows_.failedInTable = 0;
  DrawStatus(false);
}

void ConsoleReporter::RowsCopied(const report::RowCounts& rows) {
  rows_ = rows;
  progress_.RowsInTable(rows.copiedInTable + rows.failedInTable);
  DrawStatus(false);
}

void ConsoleReporter::NoAnswer(std::int64_t seconds, std::int64_t patience) {
  const bool first = noAnswer_.empty();
  // seconds of 0 clears the notice. Without a status line, the notice is printed once, when a wait
  // begins.
  noAnswer_ = seconds > 0 ? salvage::NoAnswerText(seconds, patience) : std::string();
  if (quiet_) return;
  if (statusLine_)
    DrawStatus(true);
  else if (first && seconds > 0)
    WriteTo(stderr, noAnswer_ + "\n");
}

bool ConsoleReporter::TakeInPendingInput() {
  // The redraw is throttled, so calling this often costs little; the return value is the stop
  // flag.
  DrawStatus(false);
  return stopRequested_.load();
}

void ConsoleReporter::DrawStatus(bool force) {
  if (!statusLine_) return;
  const auto now = Clock::now();
  if (!force && now - lastDraw_ < std::chrono::milliseconds(250)) return;
  lastDraw_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  // The rate shows as 0 during the first half second, so a handful of early rows does not produce
  // a huge figure.
  const double rate =
      seconds > 0.5 ? static_cast<double>(rows_.copiedInRun + rows_.failedInRun) / seconds : 0.0;
  std::string line;
  if (!tablesInProgress_.empty()) {
    const std::size_t number = tablesHandled_ + 1;
    // The total shown is never below the current number, so a late or missing table count cannot
    // produce "Table 5 of 3".
    line = "Table " + std::to_string(number) + " of " + std::to_string(tableCount_ > number ? tableCount_ : number) +
           " " + tablesInProgress_.Current() + ": " + StatusCounts(rows_.copiedInTable, rows_.failedInTable) +
           " in table, " + StatusCounts(rows_.copiedInRun, rows_.failedInRun) + " in all";
  } else {
    line = (phase_.empty() ? std::string("Working...") : phase_) + " (" +
           StatusCounts(rows_.copiedInRun, rows_.failedInRun) + " in all";
    line += ")";
  }
  char rateText[32];
  std::snprintf(rateText, sizeof rateText, ", %.0f rows/s", rate);
  line += rateText;
  if (progress_.Listed()) line = std::to_string(progress_.Percent()) + " % - " + line;
  if (!noAnswer_.empty()) line = noAnswer_ + ". " + line;
  if (stopRequested_.load()) line = "Stopping when the next table starts... " + line;
  const std::size_t width = TerminalWidth();
  // The line is cut to one character less than the width, so it never wraps and the carriage
  // return still reaches its start.
  if (line.size() >= width) line.resize(width - 1);
  // A carriage return followed by the clear-to-end-of-line sequence overwrites the previous status
  // line.
  WriteTo(stderr, "\r\033[K" + line);
  statusShown_ = true;
}

void ConsoleReporter::EraseStatus() {
  if (!statusShown_) return;
  WriteTo(stderr, "\r\033[K");
  statusShown_ = false;
  // Resetting lastDraw_ lets the next draw happen at once instead of waiting out the throttle.
  lastDraw_ = {};
}

void ConsoleReporter::Finish() { EraseStatus(); }

}  // namespace cli
