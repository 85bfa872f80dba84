// Checks that two databases hold the same rows in the same tables, BLOBs included, one row at a time, and
// the same generator values. Prints the row count of each table; exits 1 at the first difference.
// Usage: bench-compare FIRST SECOND   (user SYSDBA; password from ISC_PASSWORD, default empty)

#include "db/query.h"
#include "db/sql_name.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The members are built in declaration order, database first, which the initializer list needs.
// The constructor connects as SYSDBA with the password from the environment.
struct Side {
  explicit Side(const char* path) : database("Database"), transaction(database, "Transaction"),
                                    query(database, transaction, "Query") {
    const char* password = std::getenv("ISC_PASSWORD");
    database.SetDatabaseName(path);
    database.SetCredentials("SYSDBA", password != nullptr ? password : "");
    database.Connect();
  }
  db::Database database;
  db::Transaction transaction;
  db::Query query;
};

// "order by" over every column that is not a BLOB, so both sides list the rows in the same order.
std::string OrderBy(Side& side, const std::string& table) {
  // The table name goes straight into the literal, so the caller checks it with
  // RequirePlainIdentifier first.
  side.query.SetSQL("select f.rdb$field_type from rdb$relation_fields r join rdb$fields f on f.rdb$field_name = "
                    "r.rdb$field_source where r.rdb$relation_name = '" + table + "' order by r.rdb$field_position");
  std::string order;
  int position = 0;
  for (side.query.Open(); !side.query.Eof(); side.query.Next()) {
    ++position;
    // Type 261 is the BLOB type that the comment above says is left out of the ordering. Its
    // position is still counted, so later column numbers match the select list.
    if (side.query.Field(0).AsInteger() == 261) continue;
    // Positions are 1-based. For a table whose columns are INTEGER, BLOB, VARCHAR, this builds "
    // order by 1, 3".
    order += (order.empty() ? " order by " : ", ") + std::to_string(position);
  }
  side.query.Close();
  return order;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench-compare FIRST SECOND\n");
    return 2;
  }
  try {
    Side first(argv[1]), second(argv[2]);
    // The lists are compared as a whole, order included.
    const auto tables = first.database.TableNames();
    if (tables != second.database.TableNames()) {
      std::printf("the databases have different tables\n");
      return 1;
    }
    long long total = 0;
    for (const auto& table : tables) {
      db::RequirePlainIdentifier(table);
      const std::string sql = "select * from " + table + OrderBy(first, table);
      first.query.SetSQL(sql);
      second.query.SetSQL(sql);
      first.query.Open();
      second.query.Open();
      long long rows = 0;
      // The loop stops when either side runs out; the test after it tells a shorter side from an
      // equal end.
      for (; !first.query.Eof() && !second.query.Eof(); first.query.Next(), second.query.Next(), ++rows) {
        for (std::size_t i = 0; i < first.query.FieldCount(); ++i) {
          if (!(first.query.Field(i) == second.query.Field(i))) {
            // rows counts from zero, so the row number printed is 1-based.
            std::printf("%s: row %lld differs in column %s\n", table.c_str(), rows + 1,
                        first.query.FieldNames()[i].c_str());
            return 1;
          }
        }
      }
      if (!first.query.Eof() || !second.query.Eof()) {
        std::printf("%s: the row counts differ\n", table.c_str());
        return 1;
      }
      first.query.Close();
      second.query.Close();
      std::printf("  %-12s %10lld rows\n", table.c_str(), rows);
      total += rows;
    }
    const std::string generators = "select rdb$generator_name from rdb$generators where rdb$system_flag = 0 "
                                   "or rdb$system_flag is null order by 1";
    first.query.SetSQL(generators);
    std::vector<std::string> names;
    for (first.query.Open(); !first.query.Eof(); first.query.Next()) names.push_back(first.query.Field(0).AsText());
    first.query.Close();
    for (auto name : names) {
      // Each name is passed through NameFromEngine and checked before it is pasted into SQL.
      name = db::NameFromEngine(std::move(name));
      db::RequirePlainIdentifier(name);
      const std::string sql = "select gen_id(" + name + ", 0) from rdb$database";
      first.query.SetSQL(sql);
      second.query.SetSQL(sql);
      first.query.Open();
      second.query.Open();
      // A generator that the second database lacks makes its Open throw, which is reported through
      // the catch below with status 2.
      if (!(first.query.Field(0) == second.query.Field(0))) {
        std::printf("generator %s differs\n", name.c_str());
        return 1;
      }
      first.query.Close();
      second.query.Close();
    }
    std::printf("  %-12s %10lld rows, %zu generators alike\n", "all", total, names.size());
  } catch (const std::exception& e) {
    std::printf("compare failed: %s\n", e.what());
    return 2;
  }
  return 0;
}
