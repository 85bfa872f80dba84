#pragma once
// The database engine's own example database, EMPLOYEE, as a salvage pair: the source built from the script the
// engine's packages ship (ten tables, 265 rows, a foreign-key cycle between DEPARTMENT and EMPLOYEE, a
// self-reference, CHECK constraints, BLOBs, an ARRAY column, generators, triggers), and a destination with the
// same structure and no rows. Also the comparison of every row of every table between two databases, for the
// tests of every layer that copy it.

#include "tests/support/temp_database.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// The example's script (Debian package firebird3.0-examples).
inline constexpr const char* kEmployeeScript = "/usr/share/doc/firebird3.0-common-doc/examples/employee.sql.gz";
// Rows of the example's ten tables.
inline constexpr std::int64_t kEmployeeRows = 265;

// Runs a program found on PATH (isql-fb, gbak, gfix) with its standard output and error in outputPath; throws
// std::runtime_error with that output when it cannot start or does not exit with 0.
void RunTool(const std::vector<std::string>& args, const std::string& outputPath);

// The example pair in the given SQL dialect (3, as the script is written, or 1: the same script run as dialect 1).
// Each database lives in a temporary folder of its own. Throws std::runtime_error, with the tool's output, when the
// script or a tool (isql-fb, gbak) is missing or fails.
struct EmployeePair {
  explicit EmployeePair(int dialect = 3);
  TempDatabase source;       // every row of the example
  TempDatabase destination;  // the source's structure (backed up without data, restored), no rows
};

// Fills the example's two ARRAY columns, which its script leaves NULL: every JOB's LANGUAGE_REQ
// (VARCHAR(15)[5]) and every PROJ_DEPT_BUDGET's QUART_HEAD_CNT (INTEGER[4]), some elements at their edges.
void FillEmployeeArrays(const TempDatabase& database);

// Every row of every table of a database (views, system tables and computed columns aside), per table
// name, each row as one line of described values; sorted, so two databases compare regardless of stored order.
std::map<std::string, std::vector<std::string>> AllRows(const TempDatabase& database);

// How one table's rows differ between a source and a destination: rows the destination lacks, rows it has that
// the source does not (each as AllRows writes it).
struct TableDifference {
  std::string table;
  std::vector<std::string> missing, extra;
};

// The tables whose rows differ, in name order; empty when every row of every table of either database is in the
// other one as often.
std::vector<TableDifference> CompareAllRows(const TempDatabase& source, const TempDatabase& destination);

// Differences for a failure message.
std::string Describe(const std::vector<TableDifference>& differences);

// The number of rows in every table together (views aside).
std::int64_t TotalRows(const TempDatabase& database);

}  // namespace testsupport
