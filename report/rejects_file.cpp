/*
 * Writes each loss as one CSV or JSON Lines entry straight to a private file created in the
 * constructor, and counts the entries. CsvField and JsonString escape the fields. Close flushes
 * and closes the file, then compares the path's device and inode with those recorded at creation,
 * so a file that no longer sits at its path is reported.
 */
#include "report/rejects_file.h"

#include "report/private_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace report {

namespace {

// Compares the tail case-insensitively against a lowercase suffix, so "X.JSONL" matches ".jsonl";
// the suffix itself is not lowered.
bool EndsWith(const std::string& text, const std::string& suffix) {
  if (text.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[text.size() - suffix.size() + i])) != suffix[i]) return false;
  return true;
}

std::string CsvField(const std::string& text) {
  // The field is quoted only when it holds a comma, quote, CR or LF, and inner quotes are doubled:
  // a"b becomes "a""b".
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace

const char* const RejectsFile::kCsvHeader = "table,kind,key,column,code,message\r\n";

const char* KindName(Loss::Kind kind) {
  switch (kind) {
    case Loss::Kind::Value: return "value";
    case Loss::Kind::Row: return "row";
    case Loss::Kind::Table: return "table";
  }
  // Reached only for a value outside the enum's cases; such a kind is written as "row".
  return "row";
}

RejectsFile::Format RejectsFile::FormatOf(const std::string& path) {
  return EndsWith(path, ".jsonl") || EndsWith(path, ".ndjson") || EndsWith(path, ".json") ? Format::JsonLines
                                                                                          : Format::Csv;
}

RejectsFile::RejectsFile(const std::string& path, Format format)
    : path_(path), file_(nullptr, &std::fclose), format_(format) {
  // Private like the program's other files of row data: only the user may read it, a file replaced too.
  PrivateFile created = CreatePrivateFile(path);
  file_ = std::move(created.file);
  identity_ = created.identity;
  // The header goes out at once, so a run with no losses still leaves a CSV with its column names.
  if (format_ == Format::Csv) Write(kCsvHeader);
}

std::string RejectsFile::CsvLine(const Loss& loss) {
  return CsvField(loss.table) + "," + KindName(loss.kind) + "," + CsvField(loss.key) + "," + CsvField(loss.column) +
         "," + std::to_string(loss.code) + "," + CsvField(loss.message) + "\r\n";
}

std::string RejectsFile::JsonLine(const Loss& loss) {
  return "{\"table\":" + JsonString(loss.table) + ",\"kind\":\"" + KindName(loss.kind) +
         "\",\"key\":" + JsonString(loss.key) + ",\"column\":" + JsonString(loss.column) +
         ",\"code\":" + std::to_string(loss.code) + ",\"message\":" + JsonString(loss.message) + "}\n";
}

void RejectsFile::Append(const Loss& loss) {
  Write(format_ == Format::Csv ? CsvLine(loss) : JsonLine(loss));
  // count_ rises only after a write that did not throw.
  ++count_;
}

void RejectsFile::Write(const std::string& text) {
  // Once Close has released file_, every later write throws.
  if (!file_ || std::fwrite(text.data(), 1, text.size(), file_.get()) != text.size())
    throw std::runtime_error("Stream write error");
}

void RejectsFile::Close() {
  if (!file_) return;
  const bool flushed = std::fflush(file_.get()) == 0;
  // Both steps run before anything is thrown, so the FILE is closed even when the flush failed.
  const bool closed = std::fclose(file_.release()) == 0;
  if (!flushed || !closed) throw std::runtime_error("Stream write error");
  // Writing into a file that was removed (its folder deleted during the run, say) succeeds without a word:
  // the path must still name the file written.
  struct stat st {};
  // The check is skipped when no identity was recorded, as for a device or a pipe.
  if (identity_ &&
      (::stat(path_.c_str(), &st) != 0 || st.st_dev != identity_->first || st.st_ino != identity_->second))
    throw std::runtime_error("The rejects file " + path_ + " was removed during the run: its entries are lost");
}

}  // namespace report
