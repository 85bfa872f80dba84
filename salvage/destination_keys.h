#pragma once
// The primary, unique and foreign keys of destination tables, dropped for the copy and added back after it, so
// that the engine builds each key's index once from the copied rows instead of keeping it up row by row.
// A key is described with everything that rebuilds it exactly: its constraint's name, its index's name and
// direction, its columns in order and, for a foreign key, the table and columns it references and its rules.
// The description has a text form for the run's note on disk (settings_journal.h), so that a run that ends
// without adding the keys back leaves them to the next one.
//
// Adding a key back that the copied rows break: the engine finds the rows that break it (every row but the
// first stored of those with the same key; the rows whose master row is missing, again and again, since
// removing a row may leave its own details without their master), they are removed and handed to the caller
// one by one with the message the engine gives for such a row, and the key is added then.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace db {
class Database;
}

namespace salvage {

struct DestinationKey {
  // PlainIndex: not a key, but a plain index switched off (inactive) for the copy, which AddKeys switches back
  // on in its turn among the keys of its table, so that it too gets its number again.
  enum class Kind { Primary, Unique, Foreign, UniqueIndex, PlainIndex };
  Kind kind = Kind::Primary;
  std::string table{};
  std::string constraint{};  // empty for a unique index that no constraint stands behind
  std::string index{};
  // The index's number in its table (RDB$INDEX_ID). The engine numbers a new index with the lowest number free
  // in its table: adding a table's keys back in the order of their numbers gives each its number again.
  int indexId = 0;
  bool descending = false;
  std::vector<std::string> columns{};  // in the order of the index's segments
  // A foreign key's master: its table and the columns it references, and its rules as the engine notes them
  // ("RESTRICT", the default, "NO ACTION", "CASCADE", "SET NULL", "SET DEFAULT").
  std::string referencedTable{};
  std::vector<std::string> referencedColumns{};
  std::string onDelete{};
  std::string onUpdate{};
  bool operator==(const DestinationKey&) const = default;
};

// The keys of the given tables (names as the engine holds them), and the foreign keys of other tables that
// reference them: primary keys, unique constraints, foreign keys, and the active unique indices that no
// constraint stands behind (not those on an expression). Ordered as AddKeys adds them back: primary and
// unique keys and unique indices, then foreign keys; by table and name within each. Throws the engine's
// db::Error.
std::vector<DestinationKey> ReadDestinationKeys(db::Database& database, const std::vector<std::string>& tables);

// A text that KeyFromText reads back exactly, whatever the names hold: each name goes as its length and its
// bytes, so the text holds a line break only where a name does.
std::string KeyText(const DestinationKey& key);
// nullopt for a text that is not one KeyText writes.
std::optional<DestinationKey> KeyFromText(const std::string& text);

// The statements, with every name written for the given dialect (db::SqlName): dropping the key, and adding
// it back with its constraint's name, its index's name and direction, and its rules (for a plain index:
// switching it off and on). Throw db::Error for a
// name that dialect 1 cannot write.
std::string DropKeyStatement(const DestinationKey& key, int dialect);
std::string AddKeyStatement(const DestinationKey& key, int dialect);

// Drops the keys, each in a transaction of its own: foreign keys first, then primary and unique keys and unique
// indices. Returns those dropped; a key that cannot be (its name cannot be written, the engine refuses) stays.
std::vector<DestinationKey> DropKeys(db::Database& database, const std::vector<DestinationKey>& keys);

// The keys of the list that are not in the database now: no constraint of the key's name on its table (for a
// unique index, no index of its name). Throws the engine's db::Error.
std::vector<DestinationKey> MissingKeys(db::Database& database, const std::vector<DestinationKey>& keys);

// The keys in the order AddKeys adds them when no row breaks any: each table's in the order of their numbers, a
// foreign key after the key it references; the statements run by hand in this order put each key back with its
// number.
std::vector<DestinationKey> AddingOrder(const std::vector<DestinationKey>& keys);

// What adding keys back did that the caller logs.
struct KeyRepair {
  enum class Kind {
    RowRemoved,  // a row broke the key and was removed: message is the engine's for an insert of it
    KeyNotAdded  // the key could not be added even then: message is the engine's, statement adds it by hand
  };
  Kind kind = Kind::RowRemoved;
  std::string table;
  std::string message;    // lines joined by "\r\n", as the engine's messages are read
  long code = 0;          // RowRemoved: the engine's error code for an insert of the row
  // RowRemoved: the row's key line as a refused row's (refused_row.h): COLUMN=value, ... of its table's primary
  // key (or of the key's own columns in a table without one), values written as SQL literals (KeyLiteral).
  std::string key;
  std::string statement;  // KeyNotAdded: the statement that adds the key
};
using KeyRepairSink = std::function<void(const KeyRepair&)>;

// Adds the keys back, each in a transaction of its own, the keys of each table in the order of their numbers
// (so that each index gets its number again; plain indices among them are switched on in their turn), a
// foreign key once the key it references is there; a key that is there already (an earlier attempt added it)
// is left as it is. When the rows break a primary or unique key, its duplicates are removed and each handed
// to repaired, then the key is added. The rows foreign keys refuse are removed once no other key can be
// added, for all those foreign keys at once, again and again until none goes; the table of such a key waits
// meanwhile, so that its later keys keep their numbers. A key that still cannot be added is handed to
// repaired with its statement. Removing rows first drops again the foreign keys this call added that could act
// on it, so that no rule of a key in force deletes or changes a row as a side effect; they come back in their
// turn. Before rows are removed the database is attached anew (Disconnect, Connect): an attachment that failed
// to add a foreign key goes on acting on its rules. Returns whether every key is in place. Never throws: a
// lost connection ends it with false.
bool AddKeys(db::Database& database, const std::vector<DestinationKey>& keys, const KeyRepairSink& repaired);

// Runs one statement of the destination's settings or keys in a transaction of its own and commits it (a
// trigger's or an index's switch happens at the commit). Throws the engine's error; the transaction is then
// rolled back.
void RunCommitted(db::Database& database, const std::string& sql);

}  // namespace salvage
