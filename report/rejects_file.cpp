#include "report/rejects_file.h"

#include <cctype>
#include <stdexcept>

namespace report {

namespace {

bool EndsWith(const std::string& text, const std::string& suffix) {
  if (text.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[text.size() - suffix.size() + i])) != suffix[i]) return false;
  return true;
}

std::string CsvField(const std::string& text) {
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
  return "row";
}

RejectsFile::Format RejectsFile::FormatOf(const std::string& path) {
  return EndsWith(path, ".jsonl") || EndsWith(path, ".ndjson") || EndsWith(path, ".json") ? Format::JsonLines
                                                                                          : Format::Csv;
}

RejectsFile::RejectsFile(const std::string& path, Format format)
    : file_(std::fopen(path.c_str(), "wb"), &std::fclose), format_(format) {
  if (!file_) throw std::runtime_error("Cannot create file " + path);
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
  ++count_;
}

void RejectsFile::Write(const std::string& text) {
  if (!file_ || std::fwrite(text.data(), 1, text.size(), file_.get()) != text.size())
    throw std::runtime_error("Stream write error");
}

void RejectsFile::Close() {
  if (!file_) return;
  const bool flushed = std::fflush(file_.get()) == 0;
  const bool closed = std::fclose(file_.release()) == 0;
  if (!flushed || !closed) throw std::runtime_error("Stream write error");
}

}  // namespace report
