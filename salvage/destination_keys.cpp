#include "salvage/destination_keys.h"

#include "db/database.h"
#include "db/error.h"
#include "db/query.h"
#include "db/transaction.h"
#include "db/sql_name.h"
#include "salvage/refused_row.h"

#include <ibase.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <tuple>
#include <utility>

namespace salvage {

namespace {

using Kind = DestinationKey::Kind;

// The keys behind constraints, with their indices and, for foreign keys, the master's index and the rules.
const char* const kConstraintsSQL =
    "select C.RDB$CONSTRAINT_NAME, C.RDB$CONSTRAINT_TYPE, C.RDB$RELATION_NAME, C.RDB$INDEX_NAME, "
    "cast(coalesce(I.RDB$INDEX_TYPE, 0) as varchar(5)), coalesce(I.RDB$FOREIGN_KEY, ''), "
    "coalesce(R.RDB$DELETE_RULE, ''), coalesce(R.RDB$UPDATE_RULE, ''), cast(I.RDB$INDEX_ID as varchar(5)) "
    "from RDB$RELATION_CONSTRAINTS C join RDB$INDICES I on I.RDB$INDEX_NAME = C.RDB$INDEX_NAME "
    "left join RDB$REF_CONSTRAINTS R on R.RDB$CONSTRAINT_NAME = C.RDB$CONSTRAINT_NAME "
    "where C.RDB$CONSTRAINT_TYPE in ('PRIMARY KEY', 'UNIQUE', 'FOREIGN KEY')";

// Active unique indices of the user's that no constraint stands behind, on columns.
const char* const kUniqueIndicesSQL =
    "select I.RDB$INDEX_NAME, I.RDB$RELATION_NAME, cast(coalesce(I.RDB$INDEX_TYPE, 0) as varchar(5)), "
    "cast(I.RDB$INDEX_ID as varchar(5)) "
    "from RDB$INDICES I where coalesce(I.RDB$SYSTEM_FLAG, 0) = 0 and I.RDB$UNIQUE_FLAG = 1 "
    "and coalesce(I.RDB$INDEX_INACTIVE, 0) = 0 and I.RDB$EXPRESSION_BLR is null "
    "and not exists (select 1 from RDB$RELATION_CONSTRAINTS C where C.RDB$INDEX_NAME = I.RDB$INDEX_NAME)";

const char* const kSegmentsSQL =
    "select RDB$FIELD_NAME from RDB$INDEX_SEGMENTS where RDB$INDEX_NAME = :NAME order by RDB$FIELD_POSITION";
const char* const kIndexTableSQL = "select RDB$RELATION_NAME from RDB$INDICES where RDB$INDEX_NAME = :NAME";
const char* const kConstraintThereSQL =
    "select 'there' from RDB$RELATION_CONSTRAINTS where RDB$CONSTRAINT_NAME = :NAME and RDB$RELATION_NAME = :TABLE";
const char* const kIndexThereSQL =
    "select 'there' from RDB$INDICES where RDB$INDEX_NAME = :NAME and RDB$RELATION_NAME = :TABLE";
const char* const kIndexActiveSQL =
    "select 'there' from RDB$INDICES where RDB$INDEX_NAME = :NAME and RDB$RELATION_NAME = :TABLE "
    "and coalesce(RDB$INDEX_INACTIVE, 0) = 0";
const char* const kPrimaryKeySQL =
    "select S.RDB$FIELD_NAME from RDB$RELATION_CONSTRAINTS C join RDB$INDEX_SEGMENTS S "
    "on S.RDB$INDEX_NAME = C.RDB$INDEX_NAME where C.RDB$RELATION_NAME = :NAME "
    "and C.RDB$CONSTRAINT_TYPE = 'PRIMARY KEY' order by S.RDB$FIELD_POSITION";
const char* const kColumnTypesSQL =
    "select RF.RDB$FIELD_NAME, cast(F.RDB$FIELD_TYPE as varchar(5)) from RDB$RELATION_FIELDS RF "
    "join RDB$FIELDS F on F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE where RF.RDB$RELATION_NAME = :NAME";

// The rows of texts a query gives, with its parameters :NAME and :TABLE when given, on the given transaction.
std::vector<std::vector<std::string>> TextRows(db::Database& database, db::Transaction& transaction,
                                               const std::string& sql, const std::string* name = nullptr,
                                               const std::string* table = nullptr) {
  db::Query query(database, transaction, "ToDatabase.Keys");
  query.SetSQL(sql);
  if (name) query.SetParam("NAME", db::Value::Text(*name));
  if (table) query.SetParam("TABLE", db::Value::Text(*table));
  std::vector<std::vector<std::string>> rows;
  for (query.Open(); !query.Eof(); query.Next()) {
    std::vector<std::string>& row = rows.emplace_back();
    for (std::size_t i = 0; i < query.FieldCount(); ++i) row.push_back(db::NameFromEngine(query.Field(i).AsText()));
  }
  query.Close();
  return rows;
}

std::vector<std::string> Segments(db::Database& database, db::Transaction& transaction, const std::string& index) {
  std::vector<std::string> columns;
  for (auto& row : TextRows(database, transaction, kSegmentsSQL, &index)) columns.push_back(std::move(row.at(0)));
  return columns;
}

int Rank(const DestinationKey& key) { return key.kind == Kind::Foreign ? 1 : 0; }

const std::string& Name(const DestinationKey& key) { return key.constraint.empty() ? key.index : key.constraint; }

bool Fatal(const db::Error& error) {
  return error.kind() == db::ErrorKind::ConnectionLost || error.kind() == db::ErrorKind::Bugcheck ||
         error.kind() == db::ErrorKind::LibraryMissing;
}

std::string Columns(const std::vector<std::string>& columns, int dialect) {
  std::string text;
  for (const auto& column : columns) text += (text.empty() ? "" : ", ") + db::SqlName(column, dialect);
  return text;
}

// Strings go as their length and their bytes.
void Put(std::ostream& out, const std::string& text) { out << ' ' << text.size() << ':' << text; }

bool Get(std::istream& in, std::string& text) {
  std::size_t size = 0;
  if (in.get() != ' ' || !(in >> size) || in.get() != ':') return false;
  text.assign(size, '\0');
  return size == 0 || static_cast<bool>(in.read(text.data(), static_cast<std::streamsize>(size)));
}

void PutList(std::ostream& out, const std::vector<std::string>& list) {
  out << ' ' << list.size();
  for (const auto& item : list) Put(out, item);
}

bool GetList(std::istream& in, std::vector<std::string>& list) {
  std::size_t count = 0;
  if (in.get() != ' ' || !(in >> count) || count > 1000) return false;
  list.resize(count);
  for (auto& item : list)
    if (!Get(in, item)) return false;
  return true;
}

bool Exists(db::Database& database, const DestinationKey& key) {
  db::Transaction transaction(database, "ToDatabase.Keys");
  const char* sql = key.kind == Kind::UniqueIndex  ? kIndexThereSQL
                    : key.kind == Kind::PlainIndex ? kIndexActiveSQL
                                                   : kConstraintThereSQL;
  const bool there =
      !TextRows(database, transaction, sql, key.constraint.empty() ? &key.index : &key.constraint, &key.table).empty();
  if (transaction.InTransaction()) transaction.Commit();
  return there;
}

// Field types whose values the engine's messages write in quotes: texts, dates and times.
bool QuotedType(int type) {
  return type == 14 || type == 37 || type == 40 || type == 12 || type == 13 || type == 35 || type == 28 || type == 29;
}
bool TextType(int type) { return type == 14 || type == 37 || type == 40; }

// Finding the rows that break a key, removing them and handing each on.
class RowRemoval {
 public:
  // keys: those being added back, whose primary keys name the rows removed.
  RowRemoval(db::Database& database, const std::vector<DestinationKey>& keys, const KeyRepairSink& repaired)
      : database_(database), keys_(keys), repaired_(repaired) {}

  // Every row but the first stored of each set of rows with the same key (no segment NULL). Returns how many
  // were removed.
  std::size_t Duplicates(const DestinationKey& key) {
    const int dialect = Dialect(key);
    std::string partition, notNull;
    for (const auto& column : key.columns) {
      partition += (partition.empty() ? "" : ", ") + ("A." + db::SqlName(column, dialect));
      notNull += " and A." + db::SqlName(column, dialect) + " is not null";
    }
    // Record numbers in the order stored: RDB$DB_KEY holds the record number's bytes from the lowest.
    std::string stored;
    const char* weights[] = {"4294967296", "16777216", "65536", "256", "1"};
    const int bytes[] = {4, 8, 7, 6, 5};
    for (int i = 0; i < 5; ++i)
      stored += std::string(i ? " + " : "") + "ascii_val(substring(A.RDB$DB_KEY from " + std::to_string(bytes[i]) +
                " for 1)) * " + weights[i];
    const std::string sql = "select K" + Aliases(key) + " from (select A.RDB$DB_KEY K" + Values(key, dialect) +
                            Naming(key, dialect) + ", row_number() over (partition by " + partition + " order by " + stored +
                            ") N from " + db::SqlName(key.table, dialect) + " A where 1 = 1" + notNull +
                            ") where N > 1";
    const std::string message = key.kind == Kind::UniqueIndex
                              ? "attempt to store duplicate value (visible to active transactions) in unique index \"" +
                                    key.index + "\""
                              : "violation of PRIMARY or UNIQUE KEY constraint \"" + key.constraint +
                                    "\" on table \"" + key.table + "\"";
    return Remove(key, dialect, sql, message, key.kind == Kind::UniqueIndex ? isc_no_dup : isc_unique_key_violation);
  }

  // The rows of the foreign key's table whose master row is missing (no segment NULL).
  std::size_t Orphans(const DestinationKey& key) {
    const int dialect = Dialect(key);
    std::string notNull, match;
    for (std::size_t i = 0; i < key.columns.size(); ++i) {
      notNull += " and A." + db::SqlName(key.columns[i], dialect) + " is not null";
      match += std::string(i ? " and " : "") + "B." + db::SqlName(key.referencedColumns.at(i), dialect) + " = A." +
               db::SqlName(key.columns[i], dialect);
    }
    const std::string sql = "select A.RDB$DB_KEY K" + Values(key, dialect) + Naming(key, dialect) + " from " +
                            db::SqlName(key.table, dialect) + " A where 1 = 1" + notNull + " and not exists (select 1 from " +
                            db::SqlName(key.referencedTable, dialect) + " B where " + match + ")";
    return Remove(key, dialect, sql,
                  "violation of FOREIGN KEY constraint \"" + key.constraint + "\" on table \"" + key.table +
                      "\"\r\nForeign key reference target does not exist",
                  isc_foreign_key);
  }

 private:
  int Dialect(const DestinationKey& key) {
    std::vector<std::string> names = key.columns;
    names.insert(names.end(), key.referencedColumns.begin(), key.referencedColumns.end());
    const auto& naming = NamingColumns(key);
    names.insert(names.end(), naming.begin(), naming.end());
    names.push_back(key.table);
    if (!key.referencedTable.empty()) names.push_back(key.referencedTable);
    return db::NamingDialect(database_.SqlDialect(), names);
  }

  const std::map<std::string, int>& Types(const std::string& table) {
    auto known = types_.find(table);
    if (known != types_.end()) return known->second;
    std::map<std::string, int> types;
    db::Transaction transaction(database_, "ToDatabase.Keys");
    for (const auto& row : TextRows(database_, transaction, kColumnTypesSQL, &table)) types[row.at(0)] = std::stoi(row.at(1));
    if (transaction.InTransaction()) transaction.Commit();
    return types_.emplace(table, std::move(types)).first->second;
  }

  int Type(const DestinationKey& key, const std::string& column) {
    const auto& types = Types(key.table);
    auto found = types.find(column);
    return found == types.end() ? 0 : found->second;
  }

  // The key's columns as the query selects them: a text as it is, any other value as the engine writes it.
  std::string Values(const DestinationKey& key, int dialect) {
    std::string values;
    for (std::size_t i = 0; i < key.columns.size(); ++i) {
      const std::string column = "A." + db::SqlName(key.columns[i], dialect);
      values += ", " + (TextType(Type(key, key.columns[i])) ? column : "cast(" + column + " as varchar(64))") + " V" +
                std::to_string(i);
    }
    return values;
  }

  // The columns that name a removed row in the log and the rejects file, as a refused row is named: its table's
  // primary key (the one being added back, else the one in force), or the key's own columns in a table without
  // one.
  const std::vector<std::string>& NamingColumns(const DestinationKey& key) {
    for (const auto& other : keys_)
      if (other.kind == Kind::Primary && other.table == key.table) return other.columns;
    auto known = primaryKeys_.find(key.table);
    if (known == primaryKeys_.end()) {
      std::vector<std::string> columns;
      db::Transaction transaction(database_, "ToDatabase.Keys");
      for (auto& row : TextRows(database_, transaction, kPrimaryKeySQL, &key.table)) columns.push_back(std::move(row.at(0)));
      if (transaction.InTransaction()) transaction.Commit();
      known = primaryKeys_.emplace(key.table, std::move(columns)).first;
    }
    return known->second.empty() ? key.columns : known->second;
  }

  // The naming columns as they are, after the key's values.
  std::string Naming(const DestinationKey& key, int dialect) {
    std::string values;
    const auto& columns = NamingColumns(key);
    for (std::size_t i = 0; i < columns.size(); ++i)
      values += ", A." + db::SqlName(columns[i], dialect) + " P" + std::to_string(i);
    return values;
  }

  std::string Aliases(const DestinationKey& key) {
    std::string aliases;
    for (std::size_t i = 0; i < key.columns.size(); ++i) aliases += ", V" + std::to_string(i);
    for (std::size_t i = 0; i < NamingColumns(key).size(); ++i) aliases += ", P" + std::to_string(i);
    return aliases;
  }

  // Runs the query that finds the rows (their RDB$DB_KEY, the key's values, then the naming columns'), removes
  // each and, once that is committed, hands each on with the message and code the engine gives for such a row.
  std::size_t Remove(const DestinationKey& key, int dialect, const std::string& sql, const std::string& message,
                     long code) {
    struct Found {
      db::Value dbKey;
      std::vector<db::Value> values, names;
    };
    const auto& naming = NamingColumns(key);
    std::vector<Found> found;
    db::Transaction transaction(database_, "ToDatabase.Keys");
    transaction.StartTransaction();
    {
      db::Query query(database_, transaction, "ToDatabase.Keys");
      query.SetSQL(sql);
      query.SetSQLDialect(dialect);
      for (query.Open(); !query.Eof(); query.Next()) {
        Found& row = found.emplace_back();
        row.dbKey = query.Field(0);
        for (std::size_t i = 0; i < key.columns.size(); ++i) row.values.push_back(query.Field(1 + i));
        for (std::size_t i = 0; i < naming.size(); ++i) row.names.push_back(query.Field(1 + key.columns.size() + i));
      }
      query.Close();
    }
    std::vector<KeyRepair> removed;
    db::Query remove(database_, transaction, "ToDatabase.Keys");
    remove.SetSQL("delete from " + db::SqlName(key.table, dialect) + " where RDB$DB_KEY = :K");
    remove.SetSQLDialect(dialect);
    for (const auto& row : found) {
      remove.SetParam("K", row.dbKey);
      try {
        remove.ExecSQL();
      } catch (const db::Error& error) {
        if (Fatal(error)) throw;
        continue;  // a key in force refuses it: it stays, and its key cannot be added
      }
      KeyRepair repair;
      repair.table = key.table;
      repair.code = code;
      std::string problem;
      for (std::size_t i = 0; i < key.columns.size(); ++i) {
        const db::Value& value = row.values.at(i);
        const bool quoted = QuotedType(Type(key, key.columns[i]));
        std::string shown = value.IsNull() ? "NULL" : value.AsText();
        if (!value.IsNull() && quoted) {
          // The engine's message leaves out the blanks that pad a text.
          if (TextType(Type(key, key.columns[i]))) shown.erase(shown.find_last_not_of(' ') + 1);
          shown = "'" + shown + "'";
        }
        problem += (i ? ", \"" : "\"") + key.columns[i] + "\" = " + shown;
      }
      for (std::size_t i = 0; i < naming.size(); ++i)
        repair.key += (i ? ", " : "") + naming[i] + "=" + KeyLiteral(row.names.at(i));
      repair.message = message + "\r\nProblematic key value is (" + problem + ")";
      removed.push_back(std::move(repair));
    }
    remove.Close();
    transaction.Commit();
    for (const auto& repair : removed) repaired_(repair);
    return removed.size();
  }

  db::Database& database_;
  const std::vector<DestinationKey>& keys_;
  const KeyRepairSink& repaired_;
  std::map<std::string, std::map<std::string, int>> types_;
  std::map<std::string, std::vector<std::string>> primaryKeys_;  // in force, by table; empty for none
};

// Adds the key; false with the engine's message when it cannot.
bool TryAdd(db::Database& database, const DestinationKey& key, std::string& failure) {
  try {
    RunCommitted(database, AddKeyStatement(key, database.SqlDialect()));
    return true;
  } catch (const db::Error& error) {
    if (Fatal(error)) throw;
    failure = error.what();
    return false;
  }
}

// A fresh attachment before rows are removed: one whose attempt to add a foreign key failed goes on acting on
// the key's ON DELETE rule (it deletes or changes the detail rows of a row deleted), though the key is not
// there.
void Reattach(db::Database& database) {
  database.Disconnect();
  database.Connect();
}

void ReportNotAdded(db::Database& database, const DestinationKey& key, const std::string& failure,
                    const KeyRepairSink& repaired) {
  KeyRepair repair;
  repair.kind = KeyRepair::Kind::KeyNotAdded;
  repair.table = key.table;
  repair.message = failure;
  try {
    repair.statement = AddKeyStatement(key, database.SqlDialect());
  } catch (const std::exception&) {
  }
  repaired(repair);
}

}  // namespace

std::vector<DestinationKey> ReadDestinationKeys(db::Database& database, const std::vector<std::string>& tables) {
  const std::set<std::string> wanted(tables.begin(), tables.end());
  std::vector<DestinationKey> keys;
  db::Transaction transaction(database, "ToDatabase.Keys");
  for (const auto& row : TextRows(database, transaction, kConstraintsSQL)) {
    DestinationKey key;
    const std::string& type = row.at(1);
    key.kind = type == "PRIMARY KEY" ? Kind::Primary : type == "UNIQUE" ? Kind::Unique : Kind::Foreign;
    key.constraint = row.at(0);
    key.table = row.at(2);
    key.index = row.at(3);
    key.descending = row.at(4) == "1";
    key.indexId = std::stoi(row.at(8));
    if (key.kind == Kind::Foreign) {
      const std::string& masterIndex = row.at(5);
      const auto master = TextRows(database, transaction, kIndexTableSQL, &masterIndex);
      if (master.empty()) continue;
      key.referencedTable = master.at(0).at(0);
      key.referencedColumns = Segments(database, transaction, masterIndex);
      key.onDelete = row.at(6);
      key.onUpdate = row.at(7);
    }
    if (!wanted.count(key.table) && !(key.kind == Kind::Foreign && wanted.count(key.referencedTable))) continue;
    key.columns = Segments(database, transaction, key.index);
    keys.push_back(std::move(key));
  }
  for (const auto& row : TextRows(database, transaction, kUniqueIndicesSQL)) {
    if (!wanted.count(row.at(1))) continue;
    DestinationKey key;
    key.kind = Kind::UniqueIndex;
    key.index = row.at(0);
    key.table = row.at(1);
    key.descending = row.at(2) == "1";
    key.indexId = std::stoi(row.at(3));
    key.columns = Segments(database, transaction, key.index);
    keys.push_back(std::move(key));
  }
  if (transaction.InTransaction()) transaction.Commit();
  std::stable_sort(keys.begin(), keys.end(), [](const DestinationKey& a, const DestinationKey& b) {
    return std::make_tuple(Rank(a), a.table, Name(a)) < std::make_tuple(Rank(b), b.table, Name(b));
  });
  return keys;
}

std::string KeyText(const DestinationKey& key) {
  std::ostringstream out;
  out << "PUFIX"[static_cast<int>(key.kind)] << ' ' << (key.descending ? 1 : 0) << ' ' << key.indexId;
  Put(out, key.table);
  Put(out, key.constraint);
  Put(out, key.index);
  PutList(out, key.columns);
  Put(out, key.referencedTable);
  PutList(out, key.referencedColumns);
  Put(out, key.onDelete);
  Put(out, key.onUpdate);
  return out.str();
}

std::optional<DestinationKey> KeyFromText(const std::string& text) {
  std::istringstream in(text);
  DestinationKey key;
  const auto kind = std::string("PUFIX").find(static_cast<char>(in.get()));
  if (kind == std::string::npos || in.get() != ' ') return std::nullopt;
  key.kind = static_cast<Kind>(kind);
  const int descending = in.get();
  if (descending != '0' && descending != '1') return std::nullopt;
  key.descending = descending == '1';
  if (in.get() != ' ' || !(in >> key.indexId) || key.indexId < 0) return std::nullopt;
  if (!Get(in, key.table) || !Get(in, key.constraint) || !Get(in, key.index) || !GetList(in, key.columns) ||
      !Get(in, key.referencedTable) || !GetList(in, key.referencedColumns) || !Get(in, key.onDelete) ||
      !Get(in, key.onUpdate) || in.peek() != std::char_traits<char>::eof())
    return std::nullopt;
  return key;
}

std::string DropKeyStatement(const DestinationKey& key, int dialect) {
  if (key.kind == Kind::UniqueIndex) return "drop index " + db::SqlName(key.index, dialect);
  if (key.kind == Kind::PlainIndex) return "ALTER INDEX " + db::SqlName(key.index, dialect) + " INACTIVE";
  return "alter table " + db::SqlName(key.table, dialect) + " drop constraint " + db::SqlName(key.constraint, dialect);
}

std::string AddKeyStatement(const DestinationKey& key, int dialect) {
  if (key.kind == Kind::PlainIndex) return "ALTER INDEX " + db::SqlName(key.index, dialect) + " ACTIVE";
  const std::string columns = "(" + Columns(key.columns, dialect) + ")";
  if (key.kind == Kind::UniqueIndex)
    return "create unique " + std::string(key.descending ? "descending " : "") + "index " +
           db::SqlName(key.index, dialect) + " on " + db::SqlName(key.table, dialect) + " " + columns;
  std::string sql = "alter table " + db::SqlName(key.table, dialect) + " add constraint " +
                    db::SqlName(key.constraint, dialect) +
                    (key.kind == Kind::Primary ? " primary key " : key.kind == Kind::Unique ? " unique " : " foreign key ") +
                    columns;
  if (key.kind == Kind::Foreign) {
    sql += " references " + db::SqlName(key.referencedTable, dialect) + " (" + Columns(key.referencedColumns, dialect) + ")";
    // RESTRICT is what the engine notes when no rule is given.
    if (!key.onDelete.empty() && key.onDelete != "RESTRICT") sql += " on delete " + key.onDelete;
    if (!key.onUpdate.empty() && key.onUpdate != "RESTRICT") sql += " on update " + key.onUpdate;
  }
  return sql + " using " + (key.descending ? "descending" : "ascending") + " index " + db::SqlName(key.index, dialect);
}

std::vector<DestinationKey> DropKeys(db::Database& database, const std::vector<DestinationKey>& keys) {
  std::vector<DestinationKey> dropped;
  for (int rank : {1, 0}) {
    for (const auto& key : keys) {
      if (Rank(key) != rank) continue;
      try {
        RunCommitted(database, DropKeyStatement(key, database.SqlDialect()));
        dropped.push_back(key);
      } catch (const db::Error& error) {
        if (Fatal(error)) throw;
      }
    }
  }
  return dropped;
}

std::vector<DestinationKey> MissingKeys(db::Database& database, const std::vector<DestinationKey>& keys) {
  std::vector<DestinationKey> missing;
  for (const auto& key : keys)
    if (!Exists(database, key)) missing.push_back(key);
  return missing;
}

namespace {

// By table, then by number.
void ByNumber(std::vector<const DestinationKey*>& keys) {
  std::stable_sort(keys.begin(), keys.end(), [](const DestinationKey* a, const DestinationKey* b) {
    return std::tie(a->table, a->indexId) < std::tie(b->table, b->indexId);
  });
}

// Whether the key is a foreign key whose referenced key is among those still to be added.
bool Waits(const DestinationKey& key, const std::vector<const DestinationKey*>& pending) {
  if (key.kind != Kind::Foreign) return false;
  return std::any_of(pending.begin(), pending.end(), [&](const DestinationKey* other) {
    return other->kind != Kind::Foreign && other->kind != Kind::PlainIndex && other->table == key.referencedTable &&
           other->columns == key.referencedColumns;
  });
}

// The first key of each table in a list ordered ByNumber.
std::vector<const DestinationKey*> Heads(const std::vector<const DestinationKey*>& pending) {
  std::vector<const DestinationKey*> heads;
  for (std::size_t i = 0; i < pending.size(); ++i)
    if (i == 0 || pending[i]->table != pending[i - 1]->table) heads.push_back(pending[i]);
  return heads;
}

// Adding keys back, each table's in the order of their numbers. A table's next key waits while it is a foreign
// key whose referenced key is still to come. Rows that break a key are found and removed when adding it
// fails: the duplicates of a primary or unique key at once; the rows a foreign key refuses once no other key
// can be added, for all such foreign keys together, again and again, since removing a row may leave its own
// details without their master.
class KeyAdding {
 public:
  KeyAdding(db::Database& database, const std::vector<DestinationKey>& keys, const KeyRepairSink& repaired)
      : database_(database), removal_(database, keys, repaired), repaired_(repaired) {
    for (const auto& key : keys)
      if (!Exists(database, key)) pending_.push_back(&key);
    Order();
  }

  bool Run() {
    // Each round adds a key or removes rows or gives a key up; the bound only guards against a fault.
    for (std::size_t round = 0; !pending_.empty() && round < 100000; ++round) {
      if (Pass()) continue;
      if (!blocked_.empty()) {
        RemoveOrphans();
      } else if (const DestinationKey* key = FirstWaiting()) {
        Add(key);  // what it waits for may never come: adding it says why
      }
    }
    for (const DestinationKey* key : std::vector<const DestinationKey*>(pending_)) GiveUp(key, failure_);
    return allIn_;
  }

 private:
  void Order() { ByNumber(pending_); }

  // Tries the next key of each table that may be added now: the one of the lowest number, which the engine
  // then gives the number it had. False when none was added or given up and the list kept its order.
  bool Pass() {
    bool progress = false;
    for (const DestinationKey* key : Heads(pending_)) {
      if (blocked_.count(key->table) || Waits(*key, pending_)) continue;
      const std::size_t before = pending_.size();
      const Outcome outcome = Add(key);
      progress |= pending_.size() < before;
      // Foreign keys went back to the list: the other tables' next keys may have changed.
      if (outcome == Outcome::Reordered) return true;
    }
    return progress;
  }

  const DestinationKey* FirstWaiting() const {
    for (const DestinationKey* key : pending_)
      if (!blocked_.count(key->table)) return key;
    return nullptr;
  }

  enum class Outcome { Added, GivenUp, Blocked, Reordered };

  Outcome Add(const DestinationKey* key) {
    if (TryAdd(database_, *key, failure_)) {
      Done(key);
      if (key->kind == Kind::Foreign) addedForeign_.push_back(key);
      return Outcome::Added;
    }
    if (key->kind == Kind::PlainIndex) {
      GiveUp(key, failure_);  // no row can break it: nothing to remove
      return Outcome::GivenUp;
    }
    if (key->kind == Kind::Foreign) {
      // Its rows are looked for once no other key can be added; after a search, only when rows have gone since.
      if (!orphansSought_ || removedSince_ > 0) {
        blocked_.insert(key->table);
        return Outcome::Blocked;
      }
      GiveUp(key, failure_);
      return Outcome::GivenUp;
    }
    if (deduplicated_.count(key)) {
      GiveUp(key, failure_);
      return Outcome::GivenUp;
    }
    Reattach(database_);
    // Rows are to go: no foreign key this call added may act on their removal.
    const bool reordered = DropAddedForeign(key->table);
    try {
      removedSince_ += removal_.Duplicates(*key);
    } catch (const db::Error& error) {
      if (Fatal(error)) throw;
    }
    deduplicated_.insert(key);
    // A foreign key dropped again may come before it in its table: it then waits for its turn.
    if (reordered) return Outcome::Reordered;
    if (TryAdd(database_, *key, failure_)) {
      Done(key);
    } else {
      GiveUp(key, failure_);
    }
    return Outcome::Added;
  }

  // Drops the foreign keys this call added that reference the table (all of them for an empty name), and lists
  // them to be added again. True when there were any.
  bool DropAddedForeign(const std::string& referenced) {
    bool any = false;
    std::erase_if(addedForeign_, [&](const DestinationKey* key) {
      if (!referenced.empty() && key->referencedTable != referenced) return false;
      try {
        RunCommitted(database_, DropKeyStatement(*key, database_.SqlDialect()));
      } catch (const db::Error& error) {
        if (Fatal(error)) throw;
        return false;  // still in force, and still there
      }
      pending_.push_back(key);
      any = true;
      return true;
    });
    if (any) Order();
    return any;
  }

  void RemoveOrphans() {
    Reattach(database_);
    DropAddedForeign("");
    for (bool again = true; again;) {
      again = false;
      for (const DestinationKey* key : std::vector<const DestinationKey*>(pending_)) {
        if (key->kind != Kind::Foreign) continue;
        try {
          again |= removal_.Orphans(*key) > 0;
        } catch (const db::Error& error) {
          if (Fatal(error)) throw;
        }
      }
    }
    orphansSought_ = true;
    removedSince_ = 0;
    blocked_.clear();
  }

  void Done(const DestinationKey* key) { std::erase(pending_, key); }

  void GiveUp(const DestinationKey* key, const std::string& failure) {
    Done(key);
    ReportNotAdded(database_, *key, failure, repaired_);
    allIn_ = false;
  }

  db::Database& database_;
  RowRemoval removal_;
  const KeyRepairSink& repaired_;
  std::vector<const DestinationKey*> pending_;
  std::vector<const DestinationKey*> addedForeign_;  // in force, added here
  std::set<std::string> blocked_;  // tables whose next key is a foreign key that rows break
  std::set<const DestinationKey*> deduplicated_;  // keys whose duplicates are gone
  bool orphansSought_ = false;
  std::size_t removedSince_ = 0;  // duplicates removed since the last search for orphans
  bool allIn_ = true;
  std::string failure_;
};

}  // namespace

std::vector<DestinationKey> AddingOrder(const std::vector<DestinationKey>& keys) {
  std::vector<const DestinationKey*> pending;
  for (const auto& key : keys) pending.push_back(&key);
  ByNumber(pending);
  std::vector<DestinationKey> ordered;
  while (!pending.empty()) {
    std::vector<const DestinationKey*> next;
    for (const DestinationKey* key : Heads(pending))
      if (!Waits(*key, pending)) next.push_back(key);
    if (next.empty()) next.push_back(pending.front());  // keys that wait for each other: one goes first
    for (const DestinationKey* key : next) {
      ordered.push_back(*key);
      std::erase(pending, key);
    }
  }
  return ordered;
}

void RunCommitted(db::Database& database, const std::string& sql) {
  db::Transaction transaction(database, "ToDatabase.Settings");
  db::Query query(database, transaction, "ToDatabase.Settings");
  transaction.StartTransaction();
  query.SetSQL(sql);
  query.ExecSQL();
  transaction.Commit();
}

bool AddKeys(db::Database& database, const std::vector<DestinationKey>& keys, const KeyRepairSink& repaired) {
  try {
    return KeyAdding(database, keys, repaired).Run();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace salvage
