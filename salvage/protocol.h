#pragma once
// The messages between a front end's supervisor and the worker process that runs the engine: one message a
// line, a one-letter kind, a blank, then the payload with backslash, CR and LF escaped.

#include "report/reporter.h"

#include <optional>
#include <string>
#include <vector>

namespace salvage::protocol {

// Worker -> supervisor.
inline constexpr char kProgress = 'P';       // progress line
inline constexpr char kLog = 'E';            // error log entry
inline constexpr char kConnected = 'C';      // the databases are open (for a probe: the source)
inline constexpr char kAnimation = 'A';      // "1" started, "0" stopped
inline constexpr char kTableStarted = 'T';   // a table's own work began
inline constexpr char kTableHandled = 'H';   // a table was added to the handled list
inline constexpr char kRows = 'R';           // "<copied in table> <failed in table> <copied in run> <failed in run>"
inline constexpr char kLogCounted = 'M';     // "<count> <message>": a log entry that stands for count errors
inline constexpr char kLost = 'L';           // a value, row or table not copied (EncodeLoss)
inline constexpr char kTablesListed = 'N';   // the work list's length
inline constexpr char kRowsExpected = 'G';   // "<rows> <table>": the rows a table is expected to hold (-1: unknown)
inline constexpr char kTableFigures = 'Q';   // a table's figures at its end (EncodeFigures)
inline constexpr char kTableCommitted = 'W'; // the current table's figures at the last commit (EncodeFigures)
inline constexpr char kFinished = 'D';       // "finished" or "stopped"; the destination's work is committed
inline constexpr char kFailed = 'F';         // an error ended the run; payload is its message

// Supervisor -> worker: the settings, one per line, then "GO"; later "STOP".
inline constexpr char kSetting = 'S';        // "<key>=<value>"
inline constexpr char kHandled = 'K';        // a table already handled by an earlier worker
inline constexpr char kGo = 'Y';
inline constexpr char kStop = 'X';

// Backslash, CR, LF and TAB escaped.
std::string Escape(const std::string& text);
std::string Unescape(const std::string& text);
std::string Encode(char kind, const std::string& payload);  // with the final LF

struct Message {
  char kind = 0;
  std::string payload;
};
// Decodes one line (without its LF); nullopt for a line that is not a message.
std::optional<Message> Decode(const std::string& line);

// Payloads of several fields: each field escaped, joined by TAB.
std::string JoinFields(const std::vector<std::string>& fields);
std::vector<std::string> SplitFields(const std::string& payload);
std::string EncodeLoss(const report::Loss& loss);
std::optional<report::Loss> DecodeLoss(const std::string& payload);
std::string EncodeFigures(const report::TableFigures& figures);
std::optional<report::TableFigures> DecodeFigures(const std::string& payload);
std::string EncodeRows(const report::RowCounts& rows);
std::optional<report::RowCounts> DecodeRows(const std::string& payload);

}  // namespace salvage::protocol
