#pragma once
// How a name (table, column, generator) is written into a statement's text.

#include <string>
#include <string_view>

namespace db {

// The name as a statement of the given SQL dialect must spell it to mean exactly that name. Dialect 3 quotes
// every name (a '"' inside it doubled), so mixed case, blanks and reserved words keep their meaning. Dialect 1
// cannot quote: the name goes in unquoted, and one that is not a plain identifier throws Error "'<name>' is not
// a plain identifier and cannot be used in a statement".
std::string SqlName(std::string_view name, int dialect);

}  // namespace db
