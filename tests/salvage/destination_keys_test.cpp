// The destination's keys dropped and added back exactly as they were, and the rows that break a key when it
// comes back found by the engine, removed and handed on once each, after which the key is in force.

#include "salvage/destination_keys.h"
#include "tests/support/keys_and_indices.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <ostream>
#include <tuple>
#include <string>
#include <vector>

namespace {

using salvage::DestinationKey;
using salvage::KeyRepair;
using testsupport::TempDatabase;
using Kind = DestinationKey::Kind;

// Names that need quoting, a descending key, a composite foreign key with rules, a table that references
// itself, two tables that reference each other, and a table outside the set that references one inside it.
const std::vector<std::string> kSchema = {
    "create table \"Master Table\" (\"Id\" integer not null, CODE varchar(10), "
    "constraint \"pk \"\"master\"\"\" primary key (\"Id\") using descending index \"master ix\", "
    "constraint MASTER_CODE unique (CODE))",
    "create table ORDERS (A integer not null, B integer not null, NOTE varchar(20), "
    "constraint ORDERS_PK primary key (A, B))",
    "create table LINES (ID integer not null primary key, OA integer, OB integer, PARENT integer, MASTER integer, "
    "LABEL varchar(10), "
    "constraint LINES_ORDER foreign key (OA, OB) references ORDERS (A, B) on delete cascade on update set null, "
    "constraint LINES_PARENT foreign key (PARENT) references LINES (ID), "
    "constraint LINES_MASTER foreign key (MASTER) references \"Master Table\" (\"Id\") on delete no action "
    "using descending index \"lines master\")",
    "create unique descending index LINES_LABEL on LINES (LABEL)",
    "create table CYC_A (ID integer not null constraint CYC_A_PK primary key, B_ID integer)",
    "create table CYC_B (ID integer not null constraint CYC_B_PK primary key, "
    "A_ID integer constraint B_TO_A references CYC_A (ID) on update cascade)",
    "alter table CYC_A add constraint A_TO_B foreign key (B_ID) references CYC_B (ID) on delete set null",
    "create table NOTES (ID integer not null constraint NOTES_PK primary key, "
    "MASTER integer constraint NOTES_MASTER references \"Master Table\" (\"Id\"))",
    "create index NOTES_PLAIN on NOTES (MASTER)",
};

const std::vector<std::string> kTables = {"Master Table", "ORDERS", "LINES", "CYC_A", "CYC_B"};

}  // namespace

namespace salvage {
// A key in failure messages: its text.
void PrintTo(const DestinationKey& key, std::ostream* out) { *out << KeyText(key); }
}  // namespace salvage

namespace {

std::vector<std::string> Lines(const TempDatabase& database, const std::string& select) {
  std::vector<std::string> lines;
  for (const auto& row : database.Rows(select)) lines.push_back(testsupport::FlatRow(row));
  return lines;
}

// What the engine's system tables hold of every constraint and user index, index numbers included.
std::string KeysAsTheEngineHoldsThem(const TempDatabase& database) { return testsupport::KeysAndIndices(database.path()); }

std::vector<DestinationKey> ReadKeys(const TempDatabase& database) {
  db::Database connection;
  database.Configure(connection);
  connection.Connect();
  return salvage::ReadDestinationKeys(connection, kTables);
}

std::vector<DestinationKey> Drop(const TempDatabase& database, const std::vector<DestinationKey>& keys) {
  db::Database connection;
  database.Configure(connection);
  connection.Connect();
  return salvage::DropKeys(connection, keys);
}

struct Added {
  bool allIn = false;
  std::vector<KeyRepair> repairs;
};

Added Add(const TempDatabase& database, const std::vector<DestinationKey>& keys) {
  db::Database connection;
  database.Configure(connection);
  connection.Connect();
  Added added;
  added.allIn = salvage::AddKeys(connection, keys, [&](const KeyRepair& repair) { added.repairs.push_back(repair); });
  return added;
}

// The keys' texts in order, to compare them as sets.
std::vector<std::string> Texts(const std::vector<DestinationKey>& keys) {
  std::vector<std::string> texts;
  for (const auto& key : keys) texts.push_back(salvage::KeyText(key));
  std::sort(texts.begin(), texts.end());
  return texts;
}

const DestinationKey* Find(const std::vector<DestinationKey>& keys, const std::string& constraintOrIndex) {
  for (const auto& key : keys)
    if ((key.constraint.empty() ? key.index : key.constraint) == constraintOrIndex) return &key;
  return nullptr;
}

TEST(DestinationKeys, AreReadWholeAndComeBackExactlyAfterBeingDropped) {
  TempDatabase database(kSchema, "keys.fdb", 3);
  database.Execute({"insert into \"Master Table\" values (1, 'one')", "insert into ORDERS values (1, 2, 'x')",
                    "insert into LINES values (1, 1, 2, null, 1, 'a')", "insert into LINES values (2, 1, 2, 1, 1, 'b')",
                    "insert into NOTES values (1, 1)"});
  const auto before = KeysAsTheEngineHoldsThem(database);
  const auto keys = ReadKeys(database);

  // Each kind read with what rebuilds it; the outside table's foreign key is there, its own key is not.
  std::vector<std::string> names;
  for (const auto& key : keys) names.push_back(key.constraint.empty() ? key.index : key.constraint);
  const DestinationKey* linesPk = nullptr;
  for (const auto& key : keys)
    if (key.kind == Kind::Primary && key.table == "LINES") linesPk = &key;
  ASSERT_NE(linesPk, nullptr);
  EXPECT_EQ(names, (std::vector<std::string>{"CYC_A_PK", "CYC_B_PK", linesPk->constraint, "LINES_LABEL", "MASTER_CODE",
                                             "pk \"master\"", "ORDERS_PK", "A_TO_B", "B_TO_A", "LINES_MASTER",
                                             "LINES_ORDER", "LINES_PARENT", "NOTES_MASTER"}));
  EXPECT_EQ(*Find(keys, "pk \"master\""),
            (DestinationKey{.kind = Kind::Primary, .table = "Master Table", .constraint = "pk \"master\"",
                            .index = "master ix", .indexId = 1, .descending = true, .columns = {"Id"}}));
  EXPECT_EQ(*Find(keys, "LINES_ORDER"),
            (DestinationKey{.kind = Kind::Foreign, .table = "LINES", .constraint = "LINES_ORDER",
                            .index = "LINES_ORDER", .indexId = 2, .columns = {"OA", "OB"}, .referencedTable = "ORDERS",
                            .referencedColumns = {"A", "B"}, .onDelete = "CASCADE", .onUpdate = "SET NULL"}));
  EXPECT_EQ(*Find(keys, "LINES_LABEL"),
            (DestinationKey{.kind = Kind::UniqueIndex, .table = "LINES", .index = "LINES_LABEL", .indexId = 5,
                            .descending = true, .columns = {"LABEL"}}));
  EXPECT_EQ(Find(keys, "LINES_MASTER")->index, "lines master");
  EXPECT_TRUE(Find(keys, "LINES_MASTER")->descending);
  EXPECT_EQ(Find(keys, "LINES_MASTER")->onDelete, "NO ACTION");
  EXPECT_EQ(Find(keys, "LINES_PARENT")->referencedTable, "LINES");

  for (const auto& key : keys) {
    const auto text = salvage::KeyText(key);
    EXPECT_EQ(salvage::KeyFromText(text), key) << text;
  }

  EXPECT_EQ(Texts(Drop(database, keys)), Texts(keys));
  EXPECT_TRUE(ReadKeys(database).empty());
  // Without its keys, a table takes any row.
  database.Execute({"insert into LINES values (3, 9, 9, 77, 88, 'a')", "delete from LINES where ID = 3"});

  const Added added = Add(database, keys);
  EXPECT_TRUE(added.allIn);
  EXPECT_TRUE(added.repairs.empty());
  EXPECT_EQ(KeysAsTheEngineHoldsThem(database), before);
  EXPECT_EQ(ReadKeys(database), keys);
  // Added twice: the second time finds them there.
  EXPECT_TRUE(Add(database, keys).allIn);
  EXPECT_EQ(KeysAsTheEngineHoldsThem(database), before);
}

TEST(DestinationKeys, TextsThatAreNoKeyAreRefused) {
  const DestinationKey key{.kind = Kind::Unique, .table = "T", .constraint = "C", .index = "I", .columns = {"A"}};
  const std::string text = salvage::KeyText(key);
  for (const std::string& bad : {std::string(), std::string("Y") + text.substr(1), text.substr(0, text.size() - 1),
                                 text + " ", std::string("P 2 1:T 1:C 1:I 0 0: 0 0: 0:")})
    EXPECT_FALSE(salvage::KeyFromText(bad)) << bad;
}

struct Removed {
  std::string table;
  std::string key;
  bool operator<(const Removed& other) const { return std::tie(table, key) < std::tie(other.table, other.key); }
  bool operator==(const Removed&) const = default;
};

void PrintTo(const Removed& removed, std::ostream* out) { *out << removed.table << ": " << removed.key; }

TEST(DestinationKeys, RowsThatBreakAKeyAreRemovedAndHandedOnOnceEachThenTheKeyIsInForce) {
  TempDatabase database(kSchema, "repairs.fdb", 3);
  const auto before = KeysAsTheEngineHoldsThem(database);
  const auto keys = ReadKeys(database);
  ASSERT_EQ(Drop(database, keys).size(), keys.size());

  // The first stored of two rows with the same key stays, even where the bytes of RDB$DB_KEY would sort the
  // later one first.
  const auto fill = [](int first) {
    return "execute block as declare i integer = 0; begin while (i < 300) do begin "
           "insert into \"Master Table\" values (" + std::to_string(first) + " + :i, null); i = i + 1; end end";
  };
  std::vector<std::string> rows = {"insert into \"Master Table\" values (1, 'kept')", fill(100),
                                   "insert into \"Master Table\" values (2, 'two')", fill(1000)};
  rows.insert(rows.end(), {
      "insert into \"Master Table\" values (2, 'later')",  // same key as 2: goes
      "insert into \"Master Table\" values (3, 'two')",    // same CODE as 2: goes
      "insert into ORDERS values (1, 1, 'kept')",
      "insert into ORDERS values (1, 2, 'kept')",
      "insert into ORDERS values (1, 1, 'later')",  // goes
      "insert into LINES values (1, 1, 1, null, 2, 'l1')",
      "insert into LINES values (2, null, 7, null, null, null)",  // a NULL segment: no orphan
      "insert into LINES values (3, 7, 7, null, null, null)",     // no order (7, 7): goes
      "insert into LINES values (10, null, null, 99, null, null)",  // no line 99: goes, and its chain with it
      "insert into LINES values (11, null, null, 10, null, null)",
      "insert into LINES values (12, null, null, 11, null, 'l1')",  // same LABEL as line 1 too: goes once
      "insert into LINES values (13, null, null, 1, 3, null)",      // its master 3 goes: it goes
      "insert into LINES values (14, null, null, null, null, null)",
      "insert into CYC_A values (1, 1)",
      "insert into CYC_B values (1, 1)",
      "insert into CYC_A values (2, 2)",
      "insert into CYC_B values (2, 3)",  // no CYC_A 3: goes, then CYC_A 2 with it
  });
  database.Execute(rows);
  {
    // The setup above does what it says: row 2 'two' is stored before 2 'later', with a key whose bytes sort after.
    const auto dbKeys = database.Rows("select RDB$DB_KEY from \"Master Table\" where \"Id\" = 2 order by CODE desc");
    ASSERT_EQ(dbKeys.size(), 2u);
    EXPECT_GT(std::memcmp(dbKeys[0][0].AsText().data(), dbKeys[1][0].AsText().data(), 8), 0);
  }

  const Added added = Add(database, keys);
  EXPECT_TRUE(added.allIn);
  std::vector<Removed> removed;
  for (const auto& repair : added.repairs) {
    EXPECT_EQ(repair.kind, KeyRepair::Kind::RowRemoved) << repair.message;
    removed.push_back({repair.table, repair.key});
  }
  std::sort(removed.begin(), removed.end());
  // Each row named by its table's primary key, as a refused row is. Line 12, a duplicate label too, goes once,
  // as an orphan: the label's key comes after the foreign keys of LINES, in the order of their numbers.
  EXPECT_EQ(removed, (std::vector<Removed>{{"CYC_A", "ID=2"},
                                           {"CYC_B", "ID=2"},
                                           {"LINES", "ID=10"},
                                           {"LINES", "ID=11"},
                                           {"LINES", "ID=12"},
                                           {"LINES", "ID=13"},
                                           {"LINES", "ID=3"},
                                           {"Master Table", "Id=2"},
                                           {"Master Table", "Id=3"},
                                           {"ORDERS", "A=1, B=1"}}));
  EXPECT_EQ(KeysAsTheEngineHoldsThem(database), before);
  EXPECT_EQ(Lines(database, "select \"Id\", CODE from \"Master Table\" where \"Id\" < 100 order by 1"),
            Lines(database, "select 1, cast('kept' as varchar(10)) from RDB$DATABASE union all "
                            "select 2, cast('two' as varchar(10)) from RDB$DATABASE"));
  EXPECT_EQ(Lines(database, "select ID from LINES order by 1"),
            Lines(database, "select 1 from RDB$DATABASE union all select 2 from RDB$DATABASE union all "
                            "select 14 from RDB$DATABASE"));
  EXPECT_EQ(Lines(database, "select NOTE from ORDERS order by A, B"),
            Lines(database, "select cast('kept' as varchar(20)) from RDB$DATABASE union all "
                            "select cast('kept' as varchar(20)) from RDB$DATABASE"));
  EXPECT_EQ(database.Count("CYC_A"), 1);
  EXPECT_EQ(database.Count("CYC_B"), 1);

  // Each message and code is the engine's own for a row that breaks the key, now in force.
  const std::map<Removed, std::string> inserts = {
      {{"Master Table", "Id=2"}, "insert into \"Master Table\" values (2, 'again')"},
      {{"Master Table", "Id=3"}, "insert into \"Master Table\" values (4, 'two')"},
      {{"ORDERS", "A=1, B=1"}, "insert into ORDERS values (1, 1, 'again')"},
      {{"LINES", "ID=3"}, "insert into LINES values (50, 7, 7, null, null, null)"},
      {{"LINES", "ID=10"}, "insert into LINES values (50, null, null, 99, null, null)"},
      {{"LINES", "ID=12"}, "insert into LINES values (50, null, null, 11, null, null)"},
      {{"LINES", "ID=13"}, "insert into LINES values (50, null, null, null, 3, null)"},
  };
  for (const auto& repair : added.repairs) {
    const auto insert = inserts.find({repair.table, repair.key});
    if (insert == inserts.end()) continue;
    const db::Error error = testsupport::Thrown([&] { database.Execute({insert->second}); });
    EXPECT_EQ(repair.message, error.what()) << repair.key;
    EXPECT_EQ(repair.code, error.code()) << repair.key;
  }
}

TEST(DestinationKeys, AKeyThatStillCannotBeAddedIsHandedOnWithItsStatement) {
  TempDatabase database(kSchema, "stuck.fdb", 3);
  const auto keys = ReadKeys(database);
  ASSERT_EQ(Drop(database, keys).size(), keys.size());
  // Its index's name is taken meanwhile.
  database.Execute({"create index LINES_LABEL on ORDERS (NOTE)", "insert into LINES values (1, null, null, null, null, 'x')",
                    "insert into LINES values (2, null, null, null, null, 'x')"});
  const Added added = Add(database, keys);
  EXPECT_FALSE(added.allIn);
  ASSERT_EQ(added.repairs.size(), 2u);
  EXPECT_EQ(added.repairs[0].kind, KeyRepair::Kind::RowRemoved);
  EXPECT_EQ(added.repairs[0].key, "ID=2");
  EXPECT_EQ(added.repairs[1].kind, KeyRepair::Kind::KeyNotAdded);
  EXPECT_EQ(added.repairs[1].table, "LINES");
  EXPECT_NE(added.repairs[1].message.find("LINES_LABEL"), std::string::npos) << added.repairs[1].message;
  EXPECT_EQ(added.repairs[1].statement,
            "create unique descending index \"LINES_LABEL\" on \"LINES\" (\"LABEL\")");
  // Every other key is in force (the index that took a number of ORDERS meanwhile moves ORDERS_PK to another).
  const auto withoutNumbers = [](std::vector<DestinationKey> list) {
    for (auto& key : list) key.indexId = 0;
    return list;
  };
  auto rest = keys;
  rest.erase(std::remove_if(rest.begin(), rest.end(), [](const DestinationKey& key) { return key.index == "LINES_LABEL"; }),
             rest.end());
  EXPECT_EQ(withoutNumbers(ReadKeys(database)), withoutNumbers(rest));
}

}  // namespace

namespace {

// Dialect 1 writes the names as they are; values of other types than texts and numbers read in the messages
// as the engine writes them.
TEST(DestinationKeys, WorkInDialect1WithKeysOfEveryKindOfValue) {
  TempDatabase database({"create table ITEMS (ID integer not null constraint ITEMS_PK primary key, "
                         "PARENT integer constraint ITEMS_PARENT references ITEMS (ID) on delete cascade, "
                         "D double precision, DT date, C char(5), N numeric(9, 2), "
                         "constraint ITEMS_VALUES unique (D, DT, C, N))"},
                        "dialect1.fdb", 1);
  const auto before = KeysAsTheEngineHoldsThem(database);
  db::Database connection;
  database.Configure(connection);
  connection.Connect();
  const auto keys = salvage::ReadDestinationKeys(connection, {"ITEMS"});
  ASSERT_EQ(keys.size(), 3u);
  ASSERT_EQ(salvage::DropKeys(connection, keys).size(), 3u);
  connection.Disconnect();
  database.Execute({"insert into ITEMS values (1, null, 1.5, '2001-02-03', 'ab', 3.25)",
                    "insert into ITEMS values (2, 1, 1.5, '2001-02-03', 'ab', 3.25)",  // same values: goes
                    "insert into ITEMS values (3, 2, null, '2001-02-03', 'ab', 3.25)",  // a NULL: stays, then orphan
                    "insert into ITEMS values (3, 1, 2.5, null, null, null)",           // same ID: goes
                    "insert into ITEMS values (4, 3, 2.5, null, null, null)"});         // detail of 3: stays

  const Added added = Add(database, keys);
  EXPECT_TRUE(added.allIn);
  std::vector<std::string> removed;
  for (const auto& repair : added.repairs) removed.push_back(repair.key);
  // Row 4 is left without its master once both rows 3 are gone; the rule ON DELETE CASCADE of the key that
  // failed to come back does not remove it unseen.
  // Named by the primary key: the duplicate row 3, the row 2 of the same values, then the other row 3 and
  // row 4 as orphans.
  EXPECT_EQ(removed, (std::vector<std::string>{"ID=3", "ID=2", "ID=3", "ID=4"}));
  EXPECT_EQ(KeysAsTheEngineHoldsThem(database), before);
  EXPECT_EQ(Lines(database, "select ID, PARENT from ITEMS order by ID"),
            Lines(database, "select 1, cast(null as integer) from RDB$DATABASE"));
  ASSERT_EQ(added.repairs.size(), 4u);
  const db::Error duplicate = testsupport::Thrown(
      [&] { database.Execute({"insert into ITEMS values (9, null, 1.5, '2001-02-03', 'ab', 3.25)"}); });
  EXPECT_EQ(added.repairs[1].message, duplicate.what());
  EXPECT_EQ(added.repairs[1].code, duplicate.code());
}

}  // namespace
