#pragma once
// How a name (table, column, generator) is written into a statement's text.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace db {

// The name as a statement of the given SQL dialect must spell it to mean exactly that name. Dialect 3 quotes
// every name (a '"' inside it doubled), so mixed case, blanks and reserved words keep their meaning. Dialect 1
// cannot quote: the name goes in unquoted, and one that is not a plain identifier throws Error "'<name>' is not
// a plain identifier and cannot be used in a statement", one that is a reserved word (IsReservedWord) Error
// "'<name>' is a reserved word and cannot be used in a statement of SQL dialect 1".
std::string SqlName(std::string_view name, int dialect);

// A name as the engine's system tables give it (a CHAR column, padded with blanks), without that padding.
// Only trailing blanks go: a quoted name may begin with a blank, and keeps it.
// Inline, so that the page reader (pages/), which reads the same padded names from the file, shares it
// without the database layer.
inline std::string NameFromEngine(std::string padded) {
  padded.erase(padded.find_last_not_of(' ') + 1);
  return padded;
}

// Whether the name, exactly as given, is a reserved word of the engine's SQL (as YEAR, POSITION or ROWS are).
bool IsReservedWord(std::string_view name);

// The dialect to write a statement in that names the given tables, columns and generators, on a database
// whose statements are written in the given dialect (Database::SqlDialect): that one, unless it is dialect 1
// and a name is a reserved word; then 3, which quotes it. A dialect-3 statement runs on a dialect-1 database
// as long as it changes no metadata, and reads and writes rows as a dialect-1 one does.
int NamingDialect(int dialect, std::initializer_list<std::string_view> names);
int NamingDialect(int dialect, const std::vector<std::string>& names);

// Name rules for text pasted into SQL (dialect 1 cannot quote identifiers): upper-case letters, digits, '_'
// and '$', starting with a letter. Returns false for anything else.
bool IsPlainIdentifier(std::string_view name);
// Throws Error "'<name>' is not a plain identifier and cannot be used in a statement" otherwise.
void RequirePlainIdentifier(std::string_view name);
// Whole-name comparison without regard to letter case (8-bit text), as the server matches names.
bool SameName(std::string_view a, std::string_view b);

}  // namespace db
