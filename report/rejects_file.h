#pragma once
// The rejects file: one entry per value, row or table that did not reach the destination, for a script to
// read. CSV (a header line, then one line per entry, fields quoted where they need it, CR LF line ends) or
// JSON Lines (one object per line), chosen by the file name's extension: .jsonl, .ndjson or .json give JSON
// Lines, anything else CSV. Entries are written as they come, so a run that ends early keeps what it found.

#include "report/reporter.h"

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace report {

class RejectsFile {
 public:
  enum class Format { Csv, JsonLines };
  static Format FormatOf(const std::string& path);

  // Creates (replaces) the file, readable and writable by the user only (0600); throws std::runtime_error
  // "Cannot create file <path>".
  RejectsFile(const std::string& path, Format format);
  explicit RejectsFile(const std::string& path) : RejectsFile(path, FormatOf(path)) {}

  // Throws std::runtime_error "Stream write error".
  void Append(const Loss& loss);
  // Flushes and closes; throws std::runtime_error "Stream write error", or "The rejects file <path> was
  // removed during the run: its entries are lost" when the path no longer names the file written (a regular
  // file). Appending after it is an error.
  void Close();
  std::int64_t count() const { return count_; }

  // One entry as written (with its line end), for the tests and for copying.
  static std::string CsvLine(const Loss& loss);
  static std::string JsonLine(const Loss& loss);
  static const char* const kCsvHeader;

 private:
  void Write(const std::string& text);
  std::string path_;
  std::optional<std::pair<dev_t, ino_t>> identity_;  // of a regular file, as created
  std::unique_ptr<FILE, int (*)(FILE*)> file_;
  Format format_;
  std::int64_t count_ = 0;
};

// "value", "row" or "table".
const char* KindName(Loss::Kind kind);

}  // namespace report
