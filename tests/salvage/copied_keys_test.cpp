// Whether a destination table already holds a row with a given key: asked of the destination through its
// key's index, or, for a table whose keys are off for the copy (no index), from the keys read once and
// those asked since, the destination having the last word on a key met again.

#include "db/query.h"
#include "db/value.h"
#include "salvage/copied_keys.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testsupport::TempDatabase;

std::vector<db::Value> Key(std::int64_t id, const std::string& code) {
  return {db::Value::Integer(id), db::Value::Text(code)};
}

class CopiedKeysTest : public ::testing::TestWithParam<bool> {};

// The same questions, with the key's index in place and without it: the answers must be the same, and true
// only for a key the table holds.
TEST_P(CopiedKeysTest, AnswersAsTheTableHoldsWithOrWithoutAnIndex) {
  const bool indexed = GetParam();
  TempDatabase temp({indexed ? "create table T (ID integer not null, CODE char(4) not null, NOTE varchar(10), "
                               "primary key (ID, CODE))"
                             : "create table T (ID integer not null, CODE char(4) not null, NOTE varchar(10))",
                     "insert into T values (1, 'A', 'one')", "insert into T values (2, 'BB', 'two')"});
  testsupport::Connection to(temp);
  salvage::CopiedKeys keys(to.database, to.transaction, "T", {"ID", "CODE"}, indexed);

  struct Case {
    const char* what;
    std::vector<db::Value> key;
    bool held;
  };
  const std::vector<Case> cases = {
      {"held at the start", Key(1, "A"), true},
      {"held, its CHAR padding left off", Key(2, "BB"), true},
      {"held, asked again", Key(2, "BB  "), true},
      {"same number, other text", Key(1, "B"), false},
      {"not held", Key(3, "C"), false},
      {"not held, asked again without its row going in", Key(3, "C"), false},
      {"a NULL value matches nothing", {db::Value::Integer(1), db::Value()}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(keys.Contains(c.key), c.held) << c.what;

  // A row that went in after its key was first asked of, in the copy's transaction, is held from then on.
  db::Query insert(to.database, to.transaction, "qryInsert");
  insert.SetSQL("insert into T values (3, 'C', 'three')");
  insert.ExecSQL();
  EXPECT_TRUE(keys.Contains(Key(3, "C")));
  EXPECT_FALSE(keys.Contains(Key(5, "E")));
}

INSTANTIATE_TEST_SUITE_P(IndexedOrNot, CopiedKeysTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Indexed" : "KeysOff"; });

}  // namespace
