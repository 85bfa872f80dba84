#pragma once
// What the tests of whole runs on damaged copies share: the run's settings and a table's figures.

#include "process/run.h"
#include "report/run_summary.h"
#include "tests/salvage/recording_reporter.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <string>

namespace testsupport {

// A whole run of the copy `source` into `destination`, with a watchdog short enough for tests.
inline salvage::RunSettings WholeRunSettings(const std::string& source, const TempDatabase& destination,
                                             bool deep = false) {
  salvage::RunSettings settings;
  settings.source = source;
  settings.destination = destination.path();
  settings.credentials = {kUser, kPassword};
  settings.watchdogSeconds = 120;
  settings.deep = deep;
  return settings;
}

// A table's figures as the run reported them (added up over the workers that worked on it).
inline report::TableFigures FiguresOf(const RecordingReporter& reporter, const std::string& table) {
  report::RunSummary summary;
  for (const auto& f : reporter.figures) summary.Add(f);
  for (const auto& f : summary.tables())
    if (f.table == table) return f;
  ADD_FAILURE() << "no figures for table " << table;
  return {};
}

}  // namespace testsupport
