#include "salvage/missing_master.h"

#include "db/query.h"
#include "db/sql_name.h"
#include "report/error_log.h"

#include <ibase.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>

namespace salvage {

namespace {

// The key values whose look-up is remembered, per key.
constexpr std::size_t kMostRemembered = 100000;

// The constraint a foreign-key refusal names: violation of FOREIGN KEY constraint "NAME" on table "T".
std::string ConstraintOf(const std::string& message) {
  const std::string lead = "FOREIGN KEY constraint \"";
  const auto at = message.find(lead);
  if (at == std::string::npos) return {};
  const auto begin = at + lead.size();
  const auto end = message.find("\" on table", begin);
  return end == std::string::npos ? std::string() : message.substr(begin, end - begin);
}

// Whether value fits a whole-number column of the given type (RDB$FIELD_TYPE): a value that does not is
// lost on assignment, and the row then goes in without it, whatever the master holds.
bool Fits(std::int64_t value, short type) {
  switch (type) {
    case 7: return value >= std::numeric_limits<std::int16_t>::min() && value <= std::numeric_limits<std::int16_t>::max();
    case 8: return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
    default: return true;
  }
}

}  // namespace

struct MissingMasterCheck::Checked {
  const ForeignKey* key;
  std::unique_ptr<db::Query> lookup;
  std::string message;  // the engine's message for it, up to the key value
  // What the look-ups found, by key value: the master table gains no rows while this table is copied, so a
  // key value is looked up once (up to kMostRemembered of them).
  std::unordered_map<std::string, bool> found;
};

MissingMasterCheck::MissingMasterCheck(const ReferenceGraph& graph, const std::string& table,
                                       db::Database& destination, db::Transaction& transaction)
    : destination_(destination), transaction_(transaction) {
  for (const auto& key : graph.Keys())
    if (key.detail == table && key.master != table && !key.integerTypes.empty() &&
        key.integerTypes.size() == key.columns.size())
      keys_.push_back(key);
  refusals_.assign(keys_.size(), 0);
}

MissingMasterCheck::~MissingMasterCheck() = default;

void MissingMasterCheck::Refused(const std::string& message, long code) {
  if (code != isc_foreign_key) return;
  const std::string constraint = ConstraintOf(message);
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i].name != constraint || ++refusals_[i] != kRefusalsBeforeChecking) continue;
    auto checked = std::make_unique<Checked>();
    checked->key = &keys_[i];
    for (const auto& line : report::ErrorLog::SplitLines(message)) {
      if (line.empty() || line.rfind("Problematic key value", 0) == 0) continue;
      checked->message += (checked->message.empty() ? "" : "\r\n") + line;
    }
    std::vector<std::string> names = keys_[i].masterColumns;
    names.push_back(keys_[i].master);
    const int dialect = db::NamingDialect(destination_.SqlDialect(), names);
    std::string sql = "select count(*) from " + db::SqlName(keys_[i].master, dialect);
    for (std::size_t c = 0; c < keys_[i].masterColumns.size(); ++c)
      sql += (c ? " and " : " where ") + db::SqlName(keys_[i].masterColumns[c], dialect) + " = :V" + std::to_string(c);
    checked->lookup = std::make_unique<db::Query>(destination_, transaction_, "qryMissingMaster");
    checked->lookup->SetSQLDialect(dialect);
    checked->lookup->SetSQL(sql);
    checked_.push_back(std::move(checked));
  }
}

std::optional<db::Error> MissingMasterCheck::Refusal(
    const std::function<const db::Value*(const std::string& column)>& valueOf) {
  for (const auto& checked : checked_) {
    const ForeignKey& key = *checked->key;
    std::string shown;
    bool complete = true;
    for (std::size_t c = 0; c < key.columns.size() && complete; ++c) {
      const db::Value* value = valueOf(key.columns[c]);
      // A NULL column satisfies the key; any other kind of value is left to the engine.
      if (value == nullptr || value->kind() != db::Value::Kind::Integer || !Fits(value->AsInteger(), key.integerTypes[c]))
        complete = false;
      else
        shown += (c ? ", \"" : "\"") + key.columns[c] + "\" = " + std::to_string(value->AsInteger());
    }
    if (!complete) continue;
    bool there = false;
    if (const auto known = checked->found.find(shown); known != checked->found.end()) {
      there = known->second;
    } else {
      db::Query& lookup = *checked->lookup;
      for (std::size_t c = 0; c < key.columns.size(); ++c)
        lookup.SetParam("V" + std::to_string(c), db::Value::Integer(valueOf(key.columns[c])->AsInteger()));
      lookup.Open();
      there = lookup.Field(0).AsInteger() > 0;
      lookup.Close();
      if (checked->found.size() < kMostRemembered) checked->found.emplace(shown, there);
    }
    if (!there)
      return db::Error(checked->message + "\r\nProblematic key value is (" + shown + ")", db::ErrorKind::Constraint,
                       isc_foreign_key);
  }
  return std::nullopt;
}

}  // namespace salvage
