#pragma once
// A row the destination refused, as the log and the rejects file show it, whether the engine refused it as it
// was inserted or a key added back at the run's end refused it: one entry "Unable to post the record " with the
// engine's message and the row's key line, under the log's cap, and one loss.

#include "report/reporter.h"
#include "salvage/log_cap.h"

#include <string>

namespace db {
class Value;
}

namespace salvage {

// A key value as it would be written in a WHERE clause: numbers bare, texts and dates quoted (a ' within
// written ''), NULL as NULL; a BLOB as <BLOB>.
std::string KeyLiteral(const db::Value& value);

// Logs the refusal of a row of table (its log entry unless cap, the table's cap on repeated refusals, has
// logged enough of that reason) and reports it lost. key: the row's key line ("ID=5, CODE='A'"), empty when the
// row is not known; message and code: the engine's.
void ReportRefusedRow(report::Reporter& reporter, LogCap& cap, const std::string& table, const std::string& key,
                      const std::string& message, long code);

}  // namespace salvage
