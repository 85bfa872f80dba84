#pragma once
// The generators of the destination, each set from the source: the user generators by name, then the
// generators of the identity columns (which the engine names in each database on its own) by their column.
// The source is only read: a generator's value is read without advancing it.

#include "db/database.h"
#include "db/query.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace salvage {

inline constexpr const char* kGeneratorProgress = "Setting the generators to the correct values";

// The value a generator gets when its source value cannot be read.
inline constexpr std::int64_t kUnreadGeneratorValue = 1000000;

// What the generators' copy needs of the run: its care of the source after errors, its log, and the file's
// own generator page (deep option).
struct GeneratorHost {
  std::function<void()> reattachSourceIfNeeded;
  std::function<void(const std::exception&)> noteError;
  std::function<void(db::Query&)> closeSourceQuietly;
  std::function<void(const std::string&)> log;
  // The generator's current value as the file's pages hold it; nullopt when it cannot be read so (or is not
  // to be).
  std::function<std::optional<std::int64_t>(const std::string& name)> valueFromPages;
};

class Generators {
 public:
  // The queries run on the source's and the destination's connections, in the run's transactions.
  Generators(db::Database& from, db::Transaction& fromTransaction, db::Database& to, db::Transaction& toTransaction,
             GeneratorHost host);

  // The user generators, then the generators of the identity columns, each set from the source's generator of
  // the same name (or column); one that cannot be read is set to 1000000, one that cannot be set is logged.
  void Transfer();
  // The source generator's value plus one (the value its next use would give); 1000000 when it cannot be read.
  std::int64_t SourceValue(const std::string& generatorName);

 private:
  void TransferIdentityColumns();
  GeneratorHost host_;
  db::Query qryGetGenerators;
  db::Query qryGetGenoratorValue;
  db::Query qryUpdateGenerator;
  db::Query qryIdentityColumns;
  db::Query qrySourceIdentity;
};

// Sets the destination generator to exactly value (see the function for how each dialect takes it).
void SetGenerator(db::Query& query, const std::string& name, std::int64_t value);

}  // namespace salvage
