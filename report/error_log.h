#pragma once
// The error log: a running count and the list of logged messages, one message a line (a message with line
// breaks occupies several lines), in the order logged. Nothing is written to disk unless it is saved.

#include <cstdint>
#include <string>
#include <vector>

namespace report {

class ErrorLog {
 public:
  // Counts the message (as count errors: a line that stands for repeated errors counted, not logged one by
  // one) and appends its lines. A count of 0 is a note: what the user should know about the run that is not an
  // error (a source read through a copy, a settings file others can read).
  void Append(const std::string& message, std::int64_t count = 1);
  std::int64_t count() const { return count_; }
  // "N errors logged." (the plural for every count).
  std::string CountText() const;
  const std::vector<std::string>& lines() const { return lines_; }

  // Writes every line followed by CR LF (the last one too), 8-bit, no byte-order mark, replacing the file,
  // which is readable and writable by the user only (0600; see private_file.h).
  // Throws std::runtime_error "Cannot create file <path>" or "Stream write error".
  void SaveTo(const std::string& path) const;

  // Splits a message into the lines it occupies (CR LF, LF or CR end a line).
  static std::vector<std::string> SplitLines(const std::string& message);

 private:
  std::int64_t count_ = 0;
  std::vector<std::string> lines_;
};

// The text shown for an error that ends a handler or the run: the message with a "." appended when its last
// character's code is above that of ".".
std::string WithFinalPeriod(const std::string& message);

}  // namespace report
