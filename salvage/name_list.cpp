/*
 * Finds a name's first position by a linear scan with db::SameName, or nullopt when absent.
 */
#include "salvage/name_list.h"

#include "db/sql_name.h"

namespace salvage {

std::optional<std::size_t> NameList::IndexOf(std::string_view name) const {
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (db::SameName(names_[i], name)) return i;
  return std::nullopt;
}

}  // namespace salvage
