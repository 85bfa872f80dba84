/*
 * Turns the supervisor's and worker's messages into single text lines and back. Each line is a
 * kind letter, a blank and an escaped payload. Payloads with several fields escape each field and
 * join them by TAB, and the loss, figures and row-count records are laid out as fixed field lists.
 * Decoding is strict: a wrong field count, a flag other than 0 or 1, or a number followed by other
 * text gives nullopt rather than a partial record.
 */
#include "salvage/protocol.h"

#include <cstdio>
#include <stdexcept>

namespace salvage::protocol {

std::string Escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      // A backslash is doubled so Unescape can tell a literal backslash from the start of an
      // escape: the text backslash, n becomes \\n, not the LF escape \n.
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Unescape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A lone backslash at the very end has nothing after it and is kept as itself.
    if (text[i] == '\\' && i + 1 < text.size()) {
      char n = text[++i];
      out += n == 'n' ? '\n' : n == 'r' ? '\r' : n == 't' ? '\t' : n;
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
  // The kind letter must be followed by a blank: "P" alone or "PX" is not a message, while "P "
  // gives an empty payload.
  if (line.size() < 2 || line[1] != ' ') return std::nullopt;
  return Message{line[0], Unescape(line.substr(2))};
}

// A TAB within a field becomes \t here, so the only real TABs left are separators. Encode then
// escapes the whole payload again, and Decode's Unescape removes that layer before SplitFields
// removes this one.
std::string JoinFields(const std::vector<std::string>& fields) {
  std::string payload;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) payload += '\t';
    payload += Escape(fields[i]);
  }
  return payload;
}

std::vector<std::string> SplitFields(const std::string& payload) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = payload.find('\t', start);
    // Every TAB ends a field, so n TABs give n+1 fields: an empty payload gives one empty field,
    // and "a<TAB>" gives "a" and "".
    fields.push_back(Unescape(payload.substr(start, tab == std::string::npos ? std::string::npos : tab - start)));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

namespace {

// Only text that stoll reads to its end is a number: "12" gives 12, "12x" fails the used check,
// and "", "x" or an out-of-range value fail through the exception. Leading blanks are accepted
// because stoll skips them.
std::optional<std::int64_t> Number(const std::string& text) {
  try {
    std::size_t used = 0;
    const long long n = std::stoll(text, &used);
    if (used != text.size()) return std::nullopt;
    return n;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string EncodeLoss(const report::Loss& loss) {
  // Six fields in this order: kind as a number, table, key, column, code, message. DecodeLoss
  // reads them by the same positions.
  return JoinFields({std::to_string(static_cast<int>(loss.kind)), loss.table, loss.key, loss.column,
                     std::to_string(loss.code), loss.message});
}

std::optional<report::Loss> DecodeLoss(const std::string& payload) {
  const auto f = SplitFields(payload);
  if (f.size() != 6) return std::nullopt;
  const auto kind = Number(f[0]);
  const auto code = Number(f[4]);
  // Only kinds 0 to 2 are accepted.
  if (!kind || *kind < 0 || *kind > 2 || !code) return std::nullopt;
  // The fields are put into Loss's member order, with message before code, the same order
  // ReportRefusedRow uses to build it.
  return report::Loss{static_cast<report::Loss::Kind>(*kind), f[1], f[2], f[3], f[5], static_cast<long>(*code)};
}

std::string EncodeFigures(const report::TableFigures& t) {
  // Fifteen fields. The nine numbers sit at positions 1, 2, 3, 5, 6, 7, 8, 9 and 11. The texts
  // table, topReason, readFailure and notCopied sit at 0, 4, 10 and 13. The two flags are "1" or
  // "0" at 12 and 14.
  return JoinFields({t.table, std::to_string(t.read), std::to_string(t.copied), std::to_string(t.refused),
                     t.topReason, std::to_string(t.topReasonCount), std::to_string(t.values),
                     std::to_string(t.recovered), std::to_string(t.damagedRecords), std::to_string(t.damagedPages),
                     t.readFailure, std::to_string(t.fromPages), t.stopped ? "1" : "0", t.notCopied,
                     t.readInFull ? "1" : "0"});
}

std::optional<report::TableFigures> DecodeFigures(const std::string& payload) {
  const auto f = SplitFields(payload);
  if (f.size() != 15 || (f[12] != "0" && f[12] != "1") || (f[14] != "0" && f[14] != "1")) return std::nullopt;
  report::TableFigures t;
  t.stopped = f[12] == "1";
  t.readInFull = f[14] == "1";
  t.table = f[0];
  t.topReason = f[4];
  t.readFailure = f[10];
  t.notCopied = f[13];
  // numbers[i] is filled from field fieldOf[i], so both arrays must follow EncodeFigures' order.
  // For example, topReasonCount is numbers[3] and is read from field 5.
  std::int64_t* numbers[] = {&t.read, &t.copied, &t.refused, &t.topReasonCount, &t.values,
                             &t.recovered, &t.damagedRecords, &t.damagedPages, &t.fromPages};
  const int fieldOf[] = {1, 2, 3, 5, 6, 7, 8, 9, 11};
  for (int i = 0; i < 9; ++i) {
    const auto n = Number(f[static_cast<std::size_t>(fieldOf[i])]);
    if (!n) return std::nullopt;
    *numbers[i] = *n;
  }
  return t;
}

std::string EncodeRows(const report::RowCounts& r) {
  return std::to_string(r.copiedInTable) + " " + std::to_string(r.failedInTable) + " " +
         std::to_string(r.copiedInRun) + " " + std::to_string(r.failedInRun);
}

std::optional<report::RowCounts> DecodeRows(const std::string& payload) {
  report::RowCounts r;
  long long a = 0, b = 0, c = 0, d = 0;
  // Fewer than four numbers gives nullopt; anything after the fourth number is ignored.
  if (std::sscanf(payload.c_str(), "%lld %lld %lld %lld", &a, &b, &c, &d) != 4) return std::nullopt;
  r.copiedInTable = a;
  r.failedInTable = b;
  r.copiedInRun = c;
  r.failedInRun = d;
  return r;
}

}  // namespace salvage::protocol
