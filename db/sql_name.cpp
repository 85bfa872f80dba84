/*
 * Decides how a name is written into a statement's text and checks names against the engine's
 * reserved words and the plain-identifier rule. SqlName picks by dialect: from 3 on it quotes
 * every name, and below 3 it lets through unchanged only a plain identifier that is not reserved.
 * NamingDialect lets a caller raise a dialect-1 statement to 3 when any name it uses is reserved,
 * so that SqlName quotes that name instead of throwing. SameName and IsPlainIdentifier are
 * byte-wise checks with no state.
 */
#include "db/sql_name.h"

#include "db/error.h"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace db {

namespace {

// The reserved words of the engine's SQL (Firebird 3.0.11), in byte order. Each can only be written quoted, so
// a dialect-1 statement cannot name a table, column or generator called so: an older version of the engine,
// which did not reserve the word, let such names be made.
const char* const kReservedWords[] = {
    "ADD", "ADMIN", "ALL", "ALTER", "AND", "ANY", "AS", "AT", "AVG", "BEGIN", "BETWEEN", "BIGINT",
    "BIT_LENGTH", "BLOB", "BOOLEAN", "BOTH", "BY", "CASE", "CAST", "CHAR", "CHARACTER", "CHARACTER_LENGTH",
    "CHAR_LENGTH", "CHECK", "CLOSE", "COLLATE", "COLUMN", "COMMIT", "CONNECT", "CONSTRAINT", "CORR", "COUNT",
    "COVAR_POP", "COVAR_SAMP", "CREATE", "CROSS", "CURRENT", "CURRENT_CONNECTION", "CURRENT_DATE",
    "CURRENT_ROLE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_TRANSACTION", "CURRENT_USER", "CURSOR",
    "DATE", "DAY", "DEC", "DECIMAL", "DECLARE", "DEFAULT", "DELETE", "DELETING", "DETERMINISTIC", "DISCONNECT",
    "DISTINCT", "DOUBLE", "DROP", "ELSE", "END", "ESCAPE", "EXECUTE", "EXISTS", "EXTERNAL", "EXTRACT", "FALSE",
    "FETCH", "FILTER", "FLOAT", "FOR", "FOREIGN", "FROM", "FULL", "FUNCTION", "GDSCODE", "GLOBAL", "GRANT",
    "GROUP", "HAVING", "HOUR", "IN", "INDEX", "INNER", "INSENSITIVE", "INSERT", "INSERTING", "INT", "INTEGER",
    "INTO", "IS", "JOIN", "LEADING", "LEFT", "LIKE", "LOCALTIME", "LOCALTIMESTAMP", "LONG", "LOWER", "MAX",
    "MERGE", "MIN", "MINUTE", "MONTH", "NATIONAL", "NATURAL", "NCHAR", "NO", "NOT", "NULL", "NUMERIC",
    "OCTET_LENGTH", "OF", "OFFSET", "ON", "ONLY", "OPEN", "OR", "ORDER", "OUTER", "OVER", "PARAMETER", "PLAN",
    "POSITION", "POST_EVENT", "PRECISION", "PRIMARY", "PROCEDURE", "RDB$DB_KEY", "RDB$RECORD_VERSION", "REAL",
    "RECORD_VERSION", "RECREATE", "RECURSIVE", "REFERENCES", "REGR_AVGX", "REGR_AVGY", "REGR_COUNT",
    "REGR_INTERCEPT", "REGR_R2", "REGR_SLOPE", "REGR_SXX", "REGR_SXY", "REGR_SYY", "RELEASE", "RETURN",
    "RETURNING_VALUES", "RETURNS", "REVOKE", "RIGHT", "ROLLBACK", "ROW", "ROWS", "ROW_COUNT", "SAVEPOINT",
    "SCROLL", "SECOND", "SELECT", "SENSITIVE", "SET", "SIMILAR", "SMALLINT", "SOME", "SQLCODE", "SQLSTATE",
    "START", "STDDEV_POP", "STDDEV_SAMP", "SUM", "TABLE", "THEN", "TIME", "TIMESTAMP", "TO", "TRAILING",
    "TRIGGER", "TRIM", "TRUE", "UNION", "UNIQUE", "UNKNOWN", "UPDATE", "UPDATING", "UPPER", "USER", "USING",
    "VALUE", "VALUES", "VARCHAR", "VARIABLE", "VARYING", "VAR_POP", "VAR_SAMP", "VIEW", "WHEN", "WHERE",
    "WHILE", "WITH", "YEAR",
};

}  // namespace

// A binary search over the table, comparing bytes as string_view does, so it works only while the
// table stays in that byte order ("CHARACTER_LENGTH" before "CHAR_LENGTH", since 'A' sorts before
// '_'). Case must match exactly: "YEAR" is found, "year" is not.
bool IsReservedWord(std::string_view name) {
  return std::binary_search(std::begin(kReservedWords), std::end(kReservedWords), name,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

std::string SqlName(std::string_view name, int dialect) {
  // Any dialect below 3, 0 included, takes this branch: there is no quoting, so the name must
  // already be a valid unquoted identifier that is not reserved.
  if (dialect < 3) {
    RequirePlainIdentifier(name);
    if (IsReservedWord(name)) {
      throw Error("'" + std::string(name) +
                  "' is a reserved word and cannot be used in a statement of SQL dialect 1");
    }
    return std::string(name);
  }
  // Quoted form, for dialect 3 and above: the name My"Col becomes "My""Col". The reserve covers
  // the two outer quotes, and grows further only when a quote is doubled.
  std::string result;
  result.reserve(name.size() + 2);
  result += '"';
  for (const char c : name) {
    result += c;
    if (c == '"') result += '"';
  }
  result += '"';
  return result;
}

// Only a dialect below 3 is ever raised, and only to 3; 3 or more comes back unchanged. For
// example, (1, {"ORDERS", "YEAR"}) gives 3, while (1, {"ORDERS"}) gives 1.
int NamingDialect(int dialect, std::initializer_list<std::string_view> names) {
  if (dialect >= 3) return dialect;
  return std::any_of(names.begin(), names.end(), IsReservedWord) ? 3 : dialect;
}

// The same rule for a vector; the lambda passes each std::string on as a string_view.
int NamingDialect(int dialect, const std::vector<std::string>& names) {
  if (dialect >= 3) return dialect;
  return std::any_of(names.begin(), names.end(), [](const std::string& name) { return IsReservedWord(name); })
             ? 3
             : dialect;
}

// At most 31 bytes, and the first byte must be an upper-case ASCII letter, so "_X", "1A" and
// "name" all fail. "RDB$DB_KEY" passes here, though SqlName then rejects it as reserved in dialect
// 1.
bool IsPlainIdentifier(std::string_view name) {
  if (name.empty() || name.size() > 31 || name[0] < 'A' || name[0] > 'Z') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
  });
}

void RequirePlainIdentifier(std::string_view name) {
  if (!IsPlainIdentifier(name)) {
    throw Error("'" + std::string(name) + "' is not a plain identifier and cannot be used in a statement");
  }
}

// Lengths must match first. Each byte is then folded by std::toupper under the current C locale,
// which in the default "C" locale folds only ASCII letters.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

}  // namespace db
