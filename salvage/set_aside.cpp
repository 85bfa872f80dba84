#include "salvage/set_aside.h"

#include "db/error.h"
#include "db/query.h"
#include "db/sql_name.h"

#include <ibase.h>

#include <algorithm>
#include <set>
#include <stdexcept>

namespace salvage {

namespace {

// Long passes look at stop requests (and show progress) every so many rows.
constexpr std::uint64_t kRowsBetweenChecks = 256;

bool AllPlain(const std::vector<std::string>& names) {
  return std::all_of(names.begin(), names.end(), [](const std::string& n) { return db::IsPlainIdentifier(n); });
}

}  // namespace

bool IsForeignKeyRefusal(const std::exception& e) {
  auto* error = dynamic_cast<const db::Error*>(&e);
  return error != nullptr && error->code() == isc_foreign_key;
}

ReferenceGraph::ReferenceGraph(std::vector<ForeignKey> keys, std::map<std::string, std::vector<std::string>> rowKeys,
                               bool quotedNames)
    : keys_(std::move(keys)), rowKeys_(std::move(rowKeys)), quotedNames_(quotedNames) {}

ReferenceGraph ReferenceGraph::Read(db::Query& query, bool quotedNames) {
  // Per foreign-key column: its constraint, both tables, whether the column (or its domain) is NOT NULL, and
  // the types of both sides' columns.
  query.SetSQL(
      "select rc.RDB$RELATION_NAME, rc.RDB$CONSTRAINT_NAME, mc.RDB$RELATION_NAME, seg.RDB$FIELD_NAME, "
      "coalesce(rf.RDB$NULL_FLAG, 0) + coalesce(f.RDB$NULL_FLAG, 0), mseg.RDB$FIELD_NAME, "
      "f.RDB$FIELD_TYPE, coalesce(f.RDB$FIELD_SCALE, 0), mf.RDB$FIELD_TYPE, coalesce(mf.RDB$FIELD_SCALE, 0) "
      "from RDB$RELATION_CONSTRAINTS rc "
      "join RDB$REF_CONSTRAINTS ref on ref.RDB$CONSTRAINT_NAME = rc.RDB$CONSTRAINT_NAME "
      "join RDB$RELATION_CONSTRAINTS mc on mc.RDB$CONSTRAINT_NAME = ref.RDB$CONST_NAME_UQ "
      "join RDB$INDEX_SEGMENTS seg on seg.RDB$INDEX_NAME = rc.RDB$INDEX_NAME "
      "join RDB$INDEX_SEGMENTS mseg on mseg.RDB$INDEX_NAME = mc.RDB$INDEX_NAME "
      "and mseg.RDB$FIELD_POSITION = seg.RDB$FIELD_POSITION "
      "join RDB$RELATION_FIELDS rf on rf.RDB$RELATION_NAME = rc.RDB$RELATION_NAME "
      "and rf.RDB$FIELD_NAME = seg.RDB$FIELD_NAME "
      "join RDB$FIELDS f on f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE "
      "join RDB$RELATION_FIELDS mrf on mrf.RDB$RELATION_NAME = mc.RDB$RELATION_NAME "
      "and mrf.RDB$FIELD_NAME = mseg.RDB$FIELD_NAME "
      "join RDB$FIELDS mf on mf.RDB$FIELD_NAME = mrf.RDB$FIELD_SOURCE "
      "where rc.RDB$CONSTRAINT_TYPE = 'FOREIGN KEY' "
      "order by rc.RDB$RELATION_NAME, rc.RDB$CONSTRAINT_NAME, seg.RDB$FIELD_POSITION");
  std::vector<ForeignKey> keys;
  std::string constraint;
  std::vector<bool> integers;  // per key
  auto isInteger = [&](std::size_t type, std::size_t scale) {
    const db::Value& t = query.Field(type);
    const db::Value& s = query.Field(scale);
    const std::int64_t code = t.IsNull() ? 0 : t.AsInteger();
    return (code == 7 || code == 8 || code == 16) && !s.IsNull() && s.AsInteger() == 0;
  };
  for (query.Open(); !query.Eof(); query.Next()) {
    const std::string detail = db::NameFromEngine(query.Field(0).AsText());
    const std::string name = db::NameFromEngine(query.Field(1).AsText());
    if (keys.empty() || name != constraint || keys.back().detail != detail) {
      keys.push_back({detail, db::NameFromEngine(query.Field(2).AsText()), {}, {}, true, name, {}});
      integers.push_back(true);
      constraint = name;
    }
    keys.back().columns.push_back(db::NameFromEngine(query.Field(3).AsText()));
    keys.back().masterColumns.push_back(db::NameFromEngine(query.Field(5).AsText()));
    if (query.Field(4).AsInteger() != 0) keys.back().nullable = false;
    if (isInteger(6, 7) && isInteger(8, 9))
      keys.back().integerTypes.push_back(static_cast<short>(query.Field(6).AsInteger()));
    else
      integers.back() = false;
  }
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (!integers[i]) keys[i].integerTypes.clear();
  // What finds a row again: the primary key, or else a unique constraint whose columns are all NOT NULL (it
  // then names one row at most, and every row has a value for it).
  query.SetSQL(
      "select rc.RDB$RELATION_NAME, rc.RDB$CONSTRAINT_TYPE, rc.RDB$CONSTRAINT_NAME, seg.RDB$FIELD_NAME, "
      "coalesce(rf.RDB$NULL_FLAG, 0) + coalesce(f.RDB$NULL_FLAG, 0) from RDB$RELATION_CONSTRAINTS rc "
      "join RDB$INDEX_SEGMENTS seg on seg.RDB$INDEX_NAME = rc.RDB$INDEX_NAME "
      "join RDB$RELATION_FIELDS rf on rf.RDB$RELATION_NAME = rc.RDB$RELATION_NAME "
      "and rf.RDB$FIELD_NAME = seg.RDB$FIELD_NAME "
      "join RDB$FIELDS f on f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE "
      "where rc.RDB$CONSTRAINT_TYPE in ('PRIMARY KEY', 'UNIQUE') "
      "order by rc.RDB$RELATION_NAME, rc.RDB$CONSTRAINT_TYPE, rc.RDB$CONSTRAINT_NAME, seg.RDB$FIELD_POSITION");
  std::map<std::string, std::vector<std::string>> rowKeys;
  std::string table;
  constraint.clear();
  std::vector<std::string> columns;
  bool usable = true;
  auto take = [&] {
    if (!table.empty() && usable && !columns.empty() && rowKeys.count(table) == 0) rowKeys[table] = columns;
  };
  for (query.Open(); !query.Eof(); query.Next()) {
    const std::string t = db::NameFromEngine(query.Field(0).AsText());
    const std::string name = db::NameFromEngine(query.Field(2).AsText());
    if (t != table || name != constraint) {
      take();
      table = t;
      constraint = name;
      columns.clear();
      usable = true;
    }
    columns.push_back(db::NameFromEngine(query.Field(3).AsText()));
    if (db::NameFromEngine(query.Field(1).AsText()) != "PRIMARY KEY" && query.Field(4).AsInteger() == 0)
      usable = false;
  }
  take();
  query.Close();
  return ReferenceGraph(std::move(keys), std::move(rowKeys), quotedNames);
}

std::vector<std::string> ReferenceGraph::Masters(const std::string& table) const {
  std::vector<std::string> masters;
  for (const auto& key : keys_)
    if (key.detail == table && std::find(masters.begin(), masters.end(), key.master) == masters.end())
      masters.push_back(key.master);
  return masters;
}

bool ReferenceGraph::ReferencesItself(const std::string& table) const {
  return std::any_of(keys_.begin(), keys_.end(),
                     [&](const ForeignKey& key) { return key.detail == table && key.master == table; });
}

bool ReferenceGraph::Reaches(const std::string& from, const std::string& to) const {
  std::set<std::string> seen{from};
  std::vector<std::string> open{from};
  while (!open.empty()) {
    const std::string table = open.back();
    open.pop_back();
    if (table == to) return true;
    for (const auto& key : keys_)
      if (key.detail == table && seen.insert(key.master).second) open.push_back(key.master);
  }
  return false;
}

const std::vector<std::string>& ReferenceGraph::RowKeyColumns(const std::string& table) const {
  static const std::vector<std::string> none;
  auto it = rowKeys_.find(table);
  return it == rowKeys_.end() ? none : it->second;
}

std::vector<const ForeignKey*> ReferenceGraph::CycleClosingKeys(const std::string& table) const {
  const auto& primaryKey = RowKeyColumns(table);
  // Dialect 1 cannot quote: there a name that is not a plain identifier can never be written into the
  // statements that look up a master row and set the columns afterwards.
  auto writable = [&](const std::vector<std::string>& names) { return quotedNames_ || AllPlain(names); };
  if (primaryKey.empty() || !writable({table}) || !writable(primaryKey)) return {};
  std::vector<const ForeignKey*> keys;
  for (const auto& key : keys_)
    if (key.detail == table && key.nullable && writable({key.master}) && writable(key.columns) &&
        writable(key.masterColumns) && Reaches(key.master, table))
      keys.push_back(&key);
  return keys;
}

std::vector<std::string> ReferenceGraph::CycleClosingColumns(const std::string& table) const {
  const auto& primaryKey = RowKeyColumns(table);
  std::vector<std::string> columns;
  for (const ForeignKey* key : CycleClosingKeys(table)) {
    for (const auto& column : key->columns)
      if (std::find(primaryKey.begin(), primaryKey.end(), column) == primaryKey.end() &&
          std::find(columns.begin(), columns.end(), column) == columns.end())
        columns.push_back(column);
  }
  return columns;
}

struct SetAside::Group {
  std::string table;
  std::unique_ptr<KeySpill> waiting;
  // Rows that got in with their cycle-closing columns NULL, to be set afterwards.
  std::unique_ptr<KeySpill> nulled;
  std::uint64_t nulledLeft = WaitingEntry::kToTheEnd;  // of them, those still to be set (a stop came between)
  // Rows a pass refused for good, kept for the list of waiting rows (see RefuseForGood).
  std::unique_ptr<KeySpill> refused;
  // The masters' row count when the waiting rows were last tried: no new master row, no new try.
  std::int64_t lastStamp = -1;
};

SetAside::SetAside(ReferenceGraph graph, db::Query& update, db::Database& source, db::Transaction& sourceTransaction,
                   SetAsideHooks hooks, std::unique_ptr<WaitingRecord> record)
    : graph_(std::move(graph)),
      update_(update),
      source_(source),
      sourceTransaction_(sourceTransaction),
      hooks_(std::move(hooks)),
      record_(std::move(record)) {}

SetAside::~SetAside() = default;

std::unique_ptr<KeySpill> SetAside::NewSpill() {
  return record_ ? record_->NewSpill() : std::make_unique<KeySpill>();
}

void SetAside::Retire(std::unique_ptr<KeySpill> spill) {
  if (record_) record_->Retire(std::move(spill));
}

void SetAside::Checkpoint() {
  if (!record_) return;
  std::vector<WaitingEntry> entries;
  for (const auto& group : groups_) {
    if (group.get() == retrying_) {
      // Mid-pass: the keys not tried yet, and those that wait again. A row put in since the last commit is
      // among the first; one that waits again since then is among both, and counts once from the first.
      entries.push_back({group->table, WaitingEntry::Waiting, group->waiting->path(), 0, untried_, {}});
      if (stillWaiting_)
        entries.push_back({group->table, WaitingEntry::Waiting, stillWaiting_->path(), 0, stillWaiting_->size(), {}});
    } else {
      // Between passes rows are only added (their table's copy sets them aside): every key of the file waits.
      entries.push_back({group->table, WaitingEntry::Waiting, group->waiting->path(), 0, WaitingEntry::kToTheEnd, {}});
    }
    if (group->nulled) {
      std::string columns;
      for (const auto& column : graph_.CycleClosingColumns(group->table))
        columns += (columns.empty() ? "" : ", ") + column;
      entries.push_back({group->table, WaitingEntry::Nulled, group->nulled->path(), 0,
                         std::min(group->nulled->size(), group->nulledLeft), columns});
    }
    if (group->refused)
      entries.push_back(
          {group->table, WaitingEntry::Refused, group->refused->path(), group->refused->size(), WaitingEntry::kToTheEnd, {}});
  }
  record_->Write(entries);
}

std::uint64_t SetAside::TakeOver(const std::function<bool(const std::string& table)>& handled) {
  if (!record_) return 0;
  std::uint64_t taken = 0;
  std::string lastTable;
  Group* group = nullptr;
  ForEachRowLeft(record_->folder(), record_->owner(), [&](const RowLeft& row) {
    if (!handled(row.table)) return;
    if (row.table != lastTable) {
      group = &GroupOf(row.table);
      group->lastStamp = -1;  // tried at the next Settle
      lastTable = row.table;
    }
    if (row.nulledColumns.empty()) {
      group->waiting->Add(row.key);
    } else {
      if (!group->nulled) group->nulled = NewSpill();
      group->nulled->Add(row.key);
    }
    ++taken;
  });
  // Listed here first, and only then gone from the earlier lists.
  Checkpoint();
  record_->RemoveOthers();
  return taken;
}

bool SetAside::MayWait(const std::string& table, const std::function<bool(const std::string&)>& copied) const {
  for (const auto& master : graph_.Masters(table)) {
    if (master == table || !copied(master)) return true;
    for (const auto& group : groups_)
      if (group->table == master && !group->waiting->empty()) return true;
  }
  return false;
}

SetAside::Group& SetAside::GroupOf(const std::string& table) {
  for (auto& group : groups_)
    if (group->table == table) return *group;
  auto group = std::make_unique<Group>();
  group->table = table;
  group->lastStamp = Stamp(table);
  group->waiting = NewSpill();
  groups_.push_back(std::move(group));
  // The new file is on the list before its first key, so that no key of it can be left off.
  Checkpoint();
  return *groups_.back();
}

void SetAside::Add(const std::string& table, const std::string& key) { GroupOf(table).waiting->Add(key); }

void SetAside::Inserted(const std::string& table, std::int64_t rows) { inserted_[table] += rows; }

std::uint64_t SetAside::Waiting() const {
  std::uint64_t n = 0;
  for (const auto& group : groups_) n += group->waiting->size();
  return n;
}

bool SetAside::Pending() const {
  return std::any_of(groups_.begin(), groups_.end(),
                     [](const auto& group) { return !group->waiting->empty() || group->nulled; });
}

std::int64_t SetAside::Stamp(const std::string& table) const {
  std::int64_t stamp = 0;
  for (const auto& master : graph_.Masters(table))
    if (auto it = inserted_.find(master); it != inserted_.end()) stamp += it->second;
  return stamp;
}

std::int64_t SetAside::Retry(Group& group, const std::vector<std::string>& nullColumns, bool last) {
  std::unique_ptr<KeySpill> stillWaiting = NewSpill();
  std::int64_t in = 0;
  std::uint64_t tried = 0;
  retrying_ = &group;
  untried_ = group.waiting->size();
  stillWaiting_ = stillWaiting.get();
  struct PassEnd {
    SetAside& self;
    ~PassEnd() { self.retrying_ = nullptr, self.stillWaiting_ = nullptr, self.untried_ = 0; }
  } passEnd{*this};
  group.waiting->ForEachLastFirst([&](const std::string& key) {
    if (!stopped_ && ++tried % kRowsBetweenChecks == 0 && hooks_.stopRequested()) stopped_ = true;
    if (stopped_) {
      stillWaiting->Add(key);
      --untried_;
      return;
    }
    bool posted = false;
    try {
      db::Query& row = hooks_.fetch(group.table, key);
      if (row.Eof()) {
        hooks_.log("Unable to read a record of table " + group.table + " again from the source database");
        NoteRefused(group, key);
      } else {
        PostOutcome outcome;
        if (!nullColumns.empty() && !ReferencedRowsInSource(group.table, row)) {
          outcome = {PostOutcome::WaitsForMaster, {}, 0};
        } else {
          outcome = hooks_.post(group.table, row, nullColumns);
          posted = true;
        }
        Sort(group, key, row, outcome, nullColumns, last, *stillWaiting, in);
      }
    } catch (const std::exception& e) {
      hooks_.log("Unable to read a record of table " + group.table + " again from the source database: " +
                 e.what());
      NoteRefused(group, key);
    }
    --untried_;
    // A commit makes the rows put in so far durable: the list says so from now on.
    if (posted && hooks_.rowDone && hooks_.rowDone(group.table)) Checkpoint();
  });
  Retire(std::move(group.waiting));
  group.waiting = std::move(stillWaiting);
  inserted_[group.table] += in;
  return in;
}

void SetAside::NoteRefused(Group& group, const std::string& key) {
  if (!record_) return;
  if (!group.refused) {
    group.refused = NewSpill();
    Checkpoint();
  }
  group.refused->Add(key);
}

void SetAside::RefuseForGood(Group& group, const std::string& key, db::Query& row, const PostOutcome& outcome) {
  // Logged first: a worker that dies in between logs the row again, rather than not at all.
  hooks_.refuse(group.table, row, outcome);
  NoteRefused(group, key);
}

void SetAside::Sort(Group& group, const std::string& key, db::Query& row, const PostOutcome& outcome,
                    const std::vector<std::string>& nullColumns, bool last, KeySpill& stillWaiting,
                    std::int64_t& in) {
  if (outcome.result == PostOutcome::Posted) {
    ++in;
    if (!nullColumns.empty()) {
      if (!group.nulled) group.nulled = NewSpill();
      group.nulled->Add(key);
    }
  } else if (!last && (outcome.result == PostOutcome::WaitsForMaster || !nullColumns.empty())) {
    // With the cycle's columns NULL a row may still fail on another constraint; it waits for its last try.
    stillWaiting.Add(key);
  } else {
    RefuseForGood(group, key, row, outcome);
  }
}

void SetAside::Settle() {
  for (bool progress = true; progress && !stopped_;) {
    progress = false;
    for (auto& group : groups_) {
      if (stopped_ || group->waiting->empty()) continue;
      const std::int64_t stamp = Stamp(group->table);
      if (stamp == group->lastStamp) continue;
      group->lastStamp = stamp;
      if (Retry(*group, {}, false) > 0) progress = true;
    }
  }
}

void SetAside::Finish() {
  Settle();
  // Rows that still wait on a cycle: one table's rows go in with the columns that close the cycle NULL, which
  // lets the rows waiting for them in; then the next table, if rows of it still wait.
  for (auto& group : groups_) {
    if (stopped_) return;
    if (group->waiting->empty()) continue;
    const auto columns = graph_.CycleClosingColumns(group->table);
    if (columns.empty()) continue;
    if (Retry(*group, columns, false) > 0) Settle();
  }
  for (auto& group : groups_) {
    if (stopped_) return;
    if (group->nulled) SetCycleColumns(*group);
  }
  for (auto& group : groups_) {
    if (stopped_) return;
    if (!group->waiting->empty()) Retry(*group, {}, true);
  }
}

bool SetAside::ReferencedRowsInSource(const std::string& table, db::Query& row) {
  for (const ForeignKey* key : graph_.CycleClosingKeys(table)) {
    std::vector<db::Value> values;
    for (const auto& column : key->columns) {
      const int at = row.FieldIndex(column);
      if (at < 0) break;
      values.push_back(row.Field(static_cast<std::size_t>(at)));
      if (values.back().IsNull()) break;
    }
    // A key with a NULL column refers to nothing.
    if (values.size() < key->columns.size() || values.back().IsNull()) continue;
    std::vector<std::string> names = key->masterColumns;
    names.push_back(key->master);
    const int dialect = db::NamingDialect(source_.SqlDialect(), names);
    std::string sql = "Select count(*) from " + db::SqlName(key->master, dialect);
    for (std::size_t i = 0; i < key->masterColumns.size(); ++i)
      sql += (i ? " and " : " where ") + db::SqlName(key->masterColumns[i], dialect) + " = :V" + std::to_string(i);
    db::Query* lookup = nullptr;
    for (auto& query : lookups_)
      if (query->SQL() == sql) lookup = query.get();
    if (lookup == nullptr) {
      lookups_.push_back(std::make_unique<db::Query>(source_, sourceTransaction_, "qryReferencedRow"));
      lookup = lookups_.back().get();
      lookup->SetSQLDialect(dialect);
      lookup->SetSQL(sql);
    }
    for (std::size_t i = 0; i < values.size(); ++i) lookup->SetParam("V" + std::to_string(i), values[i]);
    lookup->Open();
    const bool found = lookup->Field(0).AsInteger() > 0;
    lookup->Close();
    if (!found) return false;
  }
  return true;
}

void SetAside::SetCycleColumns(Group& group) {
  const auto columns = graph_.CycleClosingColumns(group.table);
  const auto& primaryKey = graph_.RowKeyColumns(group.table);
  std::vector<std::string> names = primaryKey;
  names.insert(names.end(), columns.begin(), columns.end());
  names.push_back(group.table);
  const int dialect = db::NamingDialect(update_.Connection().SqlDialect(), names);
  auto where = [&] {
    std::string text;
    for (std::size_t i = 0; i < primaryKey.size(); ++i)
      text += (i ? " and " : " where ") + db::SqlName(primaryKey[i], dialect) + " = :K" + std::to_string(i);
    return text;
  };
  std::string set;
  for (std::size_t i = 0; i < columns.size(); ++i)
    set += (i ? ", " : "") + db::SqlName(columns[i], dialect) + " = :S" + std::to_string(i);
  const std::string updateSql = "Update " + db::SqlName(group.table, dialect) + " set " + set + where();
  const std::string deleteSql = "Delete from " + db::SqlName(group.table, dialect) + where();
  auto setKey = [&](db::Query& row) {
    for (std::size_t i = 0; i < primaryKey.size(); ++i)
      update_.SetParam("K" + std::to_string(i), row.FieldByName(primaryKey[i]));
  };
  std::uint64_t done = 0, setRows = 0;
  // The file stays on the list until the run's next commit makes the updates durable.
  group.nulled->ForEachLastFirst([&](const std::string& key) {
    if (!stopped_ && ++done % kRowsBetweenChecks == 0 && hooks_.stopRequested()) stopped_ = true;
    if (stopped_) return;
    ++setRows;
    try {
      db::Query& row = hooks_.fetch(group.table, key);
      if (row.Eof()) return;
      if (update_.SQL() != updateSql) {
        update_.SetSQLDialect(dialect);
        update_.SetSQL(updateSql);
      }
      for (std::size_t i = 0; i < columns.size(); ++i) {
        const int at = row.FieldIndex(columns[i]);
        update_.SetParam("S" + std::to_string(i), at >= 0 ? row.Field(static_cast<std::size_t>(at)) : db::Value());
      }
      setKey(row);
      try {
        update_.ExecSQL();
      } catch (const std::exception& e) {
        // The row it references is truly missing: the row goes, as its insert would have been refused.
        auto* error = dynamic_cast<const db::Error*>(&e);
        const PostOutcome outcome{PostOutcome::Refused, e.what(), error != nullptr ? error->code() : 0};
        try {
          update_.SetSQLDialect(dialect);
          update_.SetSQL(deleteSql);
          setKey(row);
          update_.ExecSQL();
          RefuseForGood(group, key, row, outcome);
        } catch (const std::exception&) {
          std::string names;
          for (const auto& column : columns) names += (names.empty() ? "" : ", ") + column;
          hooks_.log("Unable to assign value for field " + names + " table " + group.table);
        }
      }
    } catch (const std::exception& e) {
      hooks_.log(e.what());
    }
  });
  if (stopped_)
    group.nulledLeft = group.nulled->size() - setRows;  // the first ones, read last
  else
    Retire(std::move(group.nulled));
}

}  // namespace salvage
