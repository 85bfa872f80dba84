/*
 * Writes key values as literals for a row's key line, and reports a refused row twice: as a log
 * entry, limited per reason by the table's cap, and as a lost row.
 */
#include "salvage/refused_row.h"

#include "db/value.h"

namespace salvage {

std::string KeyLiteral(const db::Value& value) {
  switch (value.kind()) {
    case db::Value::Kind::Null: return "NULL";
    case db::Value::Kind::Integer:
    case db::Value::Kind::Double:
    case db::Value::Kind::Fixed: return value.ToText();
    case db::Value::Kind::Blob: return "<BLOB>";
    default: break;
  }
  // A text is quoted as it is; any other kind, such as a date, is quoted in its ToText form. An
  // embedded quote is doubled: it's becomes 'it''s'.
  const std::string text = value.kind() == db::Value::Kind::Text ? value.AsText() : value.ToText();
  std::string quoted = "'";
  for (char ch : text) {
    if (ch == '\'') quoted += '\'';
    quoted += ch;
  }
  return quoted + "'";
}

void ReportRefusedRow(report::Reporter& reporter, LogCap& cap, const std::string& table, const std::string& key,
                      const std::string& message, long code) {
  // The log entry is written only when the cap takes this reason, but the loss below is reported
  // for every refused row.
  if (cap.Take(ReasonOf(message, code), "row of table " + table + " was refused for the same reason",
               "rows of table " + table + " were refused for the same reason"))
    reporter.LogError("Unable to post the record " + message + "\r\n" + (key.empty() ? "A row" : "Row " + key) +
                      " of table " + table);
  reporter.Lost({report::Loss::Kind::Row, table, key, {}, message, code});
}

}  // namespace salvage
