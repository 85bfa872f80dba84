#pragma once
// A source and a destination database built per test, both connected, with the engine between them.

#include "db/database.h"
#include "salvage/engine.h"
#include "tests/salvage/recording_reporter.h"
#include "tests/support/temp_database.h"

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// Rows as "a|b|c" lines, NULL as "NULL", for readable comparisons.
inline std::vector<std::string> Flat(const std::vector<testsupport::Row>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) line += '|';
      const db::Value& v = row[i];
      switch (v.kind()) {
        case db::Value::Kind::Null: line += "NULL"; break;
        case db::Value::Kind::Integer: line += std::to_string(v.AsInteger()); break;
        case db::Value::Kind::Text: line += v.AsText(); break;
        case db::Value::Kind::Blob: line += v.AsBlob().bytes; break;
        default: line += testsupport::Describe(v);
      }
    }
    out.push_back(line);
  }
  return out;
}

// A source and a destination database, both connected, and the engine between them.
struct Pair {
  Pair(const std::vector<std::string>& sourceDdl, const std::vector<std::string>& destinationDdl,
       std::vector<std::string> exclusions = {}, bool deep = false, int destinationDialect = 1,
       int sourceDialect = 1)
      : source(sourceDdl, "source.fdb", sourceDialect),
        destination(destinationDdl, "destination.fdb", destinationDialect) {
    source.Configure(from);
    destination.Configure(to);
    from.Connect();
    to.Connect();
    salvage::EngineOptions options;
    options.deep = deep;
    if (!exclusions.empty()) {
      options.exclusionFile = destination.PathOf("DoNotTransfer.ini");
      std::ofstream file(options.exclusionFile, std::ios::binary);
      for (const auto& line : exclusions) file << line << "\r\n";
    }
    engine = std::make_unique<salvage::Engine>(from, to, reporter, options);
  }
  // Runs the whole salvage and ends as the program does: open work committed, connections closed.
  salvage::RunEnd Run() {
    auto end = engine->TransferData();
    engine->CommitDestination();
    engine.reset();
    from.Disconnect();
    to.Disconnect();
    return end;
  }
  TempDatabase source, destination;
  db::Database from{"FromDatabase"}, to{"ToDatabase"};
  RecordingReporter reporter;
  std::unique_ptr<salvage::Engine> engine;
};

}  // namespace testsupport
