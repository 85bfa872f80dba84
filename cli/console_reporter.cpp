#include "cli/console_reporter.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace cli {

namespace {

void WriteTo(FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

std::size_t TerminalWidth() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

ConsoleReporter::ConsoleReporter(const std::atomic<bool>& stopRequested, bool quiet, bool statusLine,
                                 std::size_t tableCount)
    : stopRequested_(stopRequested), quiet_(quiet), statusLine_(statusLine && !quiet), tableCount_(tableCount) {}

void ConsoleReporter::UpdateProgress(const std::string& message) {
  if (quiet_) return;
  if (statusLine_) {
    phase_ = message;
    DrawStatus(true);
  } else {
    WriteTo(stderr, message + "\n");
  }
}

void ConsoleReporter::LogError(const std::string& message) {
  errorLog_.Append(message);
  EraseStatus();
  std::string text;
  for (const auto& line : report::ErrorLog::SplitLines(message)) text += line + "\n";
  WriteTo(stdout, text);
}

void ConsoleReporter::LogNote(const std::string& message) {
  errorLog_.AppendNote(message);
  EraseStatus();
  std::string text;
  for (const auto& line : report::ErrorLog::SplitLines(message)) text += line + "\n";
  WriteTo(stdout, text);
}

void ConsoleReporter::TableStarted(const std::string& table) {
  tablesInProgress_.push_back(table);
  rowsInTable_ = 0;
  DrawStatus(false);
}

void ConsoleReporter::TableHandled(const std::string& table) {
  ++tablesHandled_;
  for (auto it = tablesInProgress_.rbegin(); it != tablesInProgress_.rend(); ++it) {
    if (*it == table) {
      tablesInProgress_.erase(std::next(it).base());
      break;
    }
  }
  rowsInTable_ = 0;
  DrawStatus(false);
}

void ConsoleReporter::RowsCopied(std::int64_t inTable, std::int64_t inRun) {
  rowsInTable_ = inTable;
  rowsInRun_ = inRun;
  DrawStatus(false);
}

bool ConsoleReporter::TakeInPendingInput() {
  DrawStatus(false);
  return stopRequested_.load();
}

void ConsoleReporter::DrawStatus(bool force) {
  if (!statusLine_) return;
  const auto now = Clock::now();
  if (!force && now - lastDraw_ < std::chrono::milliseconds(250)) return;
  lastDraw_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double rate = seconds > 0.5 ? static_cast<double>(rowsInRun_) / seconds : 0.0;
  char text[512];
  if (!tablesInProgress_.empty()) {
    const std::size_t number = tablesHandled_ + 1;
    std::snprintf(text, sizeof text, "Table %zu of %zu %s: %lld rows in table, %lld in all, %.0f rows/s", number,
                  tableCount_ > number ? tableCount_ : number, tablesInProgress_.back().c_str(),
                  static_cast<long long>(rowsInTable_), static_cast<long long>(rowsInRun_), rate);
  } else {
    std::snprintf(text, sizeof text, "%s (%lld rows in all, %.0f rows/s)",
                  phase_.empty() ? "Working..." : phase_.c_str(), static_cast<long long>(rowsInRun_), rate);
  }
  std::string line(text);
  if (stopRequested_.load()) line = "Stopping when the next table starts... " + line;
  const std::size_t width = TerminalWidth();
  if (line.size() >= width) line.resize(width - 1);
  WriteTo(stderr, "\r\033[K" + line);
  statusShown_ = true;
}

void ConsoleReporter::EraseStatus() {
  if (!statusShown_) return;
  WriteTo(stderr, "\r\033[K");
  statusShown_ = false;
  lastDraw_ = {};
}

void ConsoleReporter::Finish() { EraseStatus(); }

}  // namespace cli
