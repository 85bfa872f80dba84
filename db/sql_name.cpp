#include "db/sql_name.h"

#include "db/database.h"

namespace db {

std::string SqlName(std::string_view name, int dialect) {
  if (dialect < 3) {
    RequirePlainIdentifier(name);
    return std::string(name);
  }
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

}  // namespace db
