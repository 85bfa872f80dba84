#include "salvage/protocol.h"

namespace salvage::protocol {

std::string Escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Unescape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char n = text[++i];
      out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string Encode(char kind, const std::string& payload) {
  std::string line(1, kind);
  line += ' ';
  line += Escape(payload);
  line += '\n';
  return line;
}

std::optional<Message> Decode(const std::string& line) {
  if (line.size() < 2 || line[1] != ' ') return std::nullopt;
  return Message{line[0], Unescape(line.substr(2))};
}

}  // namespace salvage::protocol
