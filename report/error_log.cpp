/*
 * Append adds the count and the message's lines; SaveTo writes those lines through a private file,
 * checking every write.
 */
#include "report/error_log.h"

#include "report/private_file.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace report {

std::vector<std::string> ErrorLog::SplitLines(const std::string& message) {
  std::vector<std::string> lines;
  std::string current;
  for (std::size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(current);
      current.clear();
      // A CR directly followed by LF is one break, so "a\r\nb" gives two lines, not three.
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
    } else {
      current += c;
    }
  }
  // The text after the last break is always kept: "a\n" gives "a" and "", and an empty message
  // gives one empty line.
  lines.push_back(current);
  return lines;
}

void ErrorLog::Append(const std::string& message, std::int64_t count) {
  count_ += count;
  for (auto& line : SplitLines(message)) lines_.push_back(std::move(line));
}

std::string ErrorLog::CountText() const { return std::to_string(count_) + " errors logged."; }

void ErrorLog::SaveTo(const std::string& path) const {
  // It names rows by their keys: private to the user, like the rejects file.
  auto file = CreatePrivateFile(path).file;
  for (const auto& line : lines_) {
    if (std::fwrite(line.data(), 1, line.size(), file.get()) != line.size() ||
        std::fwrite("\r\n", 1, 2, file.get()) != 2)
      throw std::runtime_error("Stream write error");
  }
  if (std::fflush(file.get()) != 0) throw std::runtime_error("Stream write error");
  // release hands the FILE to fclose, so the deleter does not close it a second time.
  if (std::fclose(file.release()) != 0) throw std::runtime_error("Stream write error");
}

std::string WithFinalPeriod(const std::string& message) {
  // The compare is unsigned, so "Bad key" and a trailing byte above 0x7F get a period, while "Bad
  // key." and "Bad key)" do not.
  if (!message.empty() && static_cast<unsigned char>(message.back()) > static_cast<unsigned char>('.'))
    return message + ".";
  return message;
}

}  // namespace report
