#pragma once
// One whole salvage between two test databases, ended as the program ends it (open work committed).

#include "db/database.h"
#include "salvage/engine.h"
#include "tests/salvage/recording_reporter.h"
#include "tests/support/temp_database.h"

namespace testsupport {

inline salvage::RunEnd RunEngine(const TempDatabase& source, const TempDatabase& destination,
                                 RecordingReporter& reporter, salvage::EngineOptions options = {}) {
  db::Database from("FromDatabase"), to("ToDatabase");
  source.Configure(from);
  destination.Configure(to);
  from.Connect();
  to.Connect();
  salvage::Engine engine(from, to, reporter, std::move(options));
  const salvage::RunEnd end = engine.TransferData();
  engine.CommitDestination();
  return end;
}

}  // namespace testsupport
