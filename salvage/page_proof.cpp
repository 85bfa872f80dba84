/*
 * Decides whether a relation's records may be read with the given layouts, reading them all once
 * through the PageReader. Each record that decodes and whose number the engine delivered is
 * compared column by column, and the first difference stops the reading and refuses the whole
 * relation. The other records are only counted as fitting or failing for their format number.
 * Those per-format tallies then decide which formats are refused and whether any format passes at
 * all.
 */
#include "salvage/page_proof.h"

#include "db/sql_name.h"

#include <algorithm>
#include <map>

namespace salvage::pages {

namespace {

std::string Plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

RelationProof ProveRelation(const PageReader& reader, std::uint16_t relation, const std::vector<ColumnType>& columns,
                            const TableLayouts& layouts, const std::vector<EngineRow>& engineRows) {
  RelationProof proof;
  // Engine rows by record number; emplace keeps the first row when two share a number.
  std::map<std::uint64_t, const EngineRow*> byNumber;
  for (const EngineRow& row : engineRows) byNumber.emplace(row.number, &row);
  std::string mismatch;
  struct Tally {
    std::uint64_t fitting = 0, failing = 0;
    std::string firstFailure;
  };
  std::map<std::uint8_t, Tally> byFormat;
  DecodedRow decoded;
  // Set for each record before it is decoded, so the BLOB source reads contents only for records
  // the engine also delivered.
  bool wantBlobs = false;
  // BLOB contents are read only to compare with the engine's rows; for the others their ids are checked.
  const BlobSource blobs = [&](Bytes id) { return wantBlobs ? reader.ReadBlob(relation, id) : std::string(); };
  reader.ReadRecords(
      relation,
      [&](RecordImage& image) {
        ++proof.held;
        Tally& tally = byFormat[image.format];
        const RecordFormat* format = layouts.For(image.format);
        const auto engine = byNumber.find(image.at.number);
        wantBlobs = engine != byNumber.end();
        std::string why;
        if (format == nullptr) {
          // A record of an unknown format counts as failing, so a relation of only such records is
          // refused below.
          why = "its format " + std::to_string(image.format) + " is not known";
        } else if (DecodeRecord(image.data, *format, columns, blobs, decoded, why, relation)) {
          ++proof.fitting;
          ++tally.fitting;
          if (engine == byNumber.end()) return true;
          ++proof.compared;
          for (const auto& [name, value] : engine->second->values) {
            const auto column = std::find_if(columns.begin(), columns.end(),
                                             [&](const ColumnType& c) { return db::SameName(c.name, name); });
            // Engine columns the table's columns lack, and computed ones, are not compared.
            if (column == columns.end() || column->computed) continue;
            const db::Value& read = decoded.values[static_cast<std::size_t>(column - columns.begin())];
            // A BLOB the pages could not give is a lost value, not a different one.
            if (read.IsNull() && !value.IsNull() && !decoded.blobLosses.empty()) continue;
            if (!(read == value)) {
              mismatch = "the record " + std::to_string(image.at.number) + " read from the pages holds another " +
                         column->name + " than the database engine read";
              // False stops ReadRecords; one mismatch refuses the relation whatever the tallies
              // say.
              return false;
            }
          }
          return true;
        }
        ++proof.failing;
        ++tally.failing;
        if (tally.firstFailure.empty()) tally.firstFailure = why;
        return true;
      },
      [](const RecordLoss&) {});
  if (!mismatch.empty()) {
    proof.why = mismatch + ": the table's columns do not decode its records";
    return proof;
  }
  bool anyFits = false;
  std::string firstFailure;
  for (const auto& [number, tally] : byFormat) {
    const std::uint64_t whole = tally.fitting + tally.failing;
    // Passes with at most one failing in kFailingShare: 95 fitting and 5 failing give
    // 5*20=100<=100 and pass; 94 and 6 give 120>100 and are refused. A format with no fitting
    // record is always refused.
    if (tally.fitting > 0 && tally.failing * kFailingShare <= whole) {
      anyFits = true;
      continue;
    }
    proof.refusedFormats.insert(number);
    if (firstFailure.empty()) firstFailure = tally.firstFailure;
  }
  // No record read whole: nothing can be inserted, and the records the reader could not read are its losses.
  if (!anyFits && proof.fitting + proof.failing > 0) {
    proof.why = Plural(proof.failing, "record", "records") + " of " + std::to_string(proof.fitting + proof.failing) +
                " do not fit the table's columns (the first: " + firstFailure +
                "): the table's layout in the file is not the one known, and no record is read";
    return proof;
  }
  // Refused formats share the first failure among them as their reason.
  if (!proof.refusedFormats.empty())
    proof.refusedWhy = "the records of its format do not fit the table's columns (" + firstFailure +
                       "): none of them is read";
  proof.proven = true;
  return proof;
}

}  // namespace salvage::pages
