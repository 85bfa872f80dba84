/*
 * Handled finds the latest entry of the name, searching from the innermost end, and erases it
 * along with every later one.
 */
#include "process/tables_in_progress.h"

#include <iterator>

namespace salvage {

void TablesInProgress::Handled(const std::string& table) {
  for (auto it = tables_.rbegin(); it != tables_.rend(); ++it) {
    if (*it == table) {
      tables_.erase(std::next(it).base(), tables_.end());
      return;
    }
  }
}

}  // namespace salvage
