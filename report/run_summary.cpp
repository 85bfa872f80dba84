/*
 * Collects per-table figures and lays them out as an aligned text table with a totals row,
 * followed by one note for each table that needs one. Add merges repeated figures for a table into
 * its first entry. Removed moves rows from copied to refused. Lines builds the columns and then
 * the notes from Note and AllRecovered.
 */
#include "report/run_summary.h"

#include "report/error_log.h"

#include <algorithm>
#include <iterator>

namespace report {

namespace {

}  // namespace

// A comma goes before each group of three digits counted from the right: 1234567 gives "1,234,567"
// and -1500 gives "-1,500".
std::string GroupedNumber(std::int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

namespace {

// A message of several lines on one line.
std::string OneLine(const std::string& message) {
  std::string text;
  for (const auto& line : ErrorLog::SplitLines(message)) {
    // Empty lines are dropped, so "a\n\nb" becomes "a b".
    if (line.empty()) continue;
    if (!text.empty()) text += " ";
    text += line;
  }
  return text;
}

// Adds the row counts of one set of figures to another (names and reasons are left alone).
void AddCounts(TableFigures& into, const TableFigures& from) {
  into.read += from.read;
  into.copied += from.copied;
  into.refused += from.refused;
  into.values += from.values;
  into.recovered += from.recovered;
  into.damagedRecords += from.damagedRecords;
  into.damagedPages += from.damagedPages;
  into.fromPages += from.fromPages;
}

}  // namespace

void RunSummary::Add(const TableFigures& figures) {
  // A table already listed is merged in place: counts add, the more frequent top reason wins, a
  // later read failure replaces the earlier one together with its readInFull, and stopped stays
  // set once set.
  for (TableFigures& t : tables_) {
    if (t.table != figures.table) continue;
    AddCounts(t, figures);
    if (figures.topReasonCount > t.topReasonCount) {
      t.topReason = figures.topReason;
      t.topReasonCount = figures.topReasonCount;
    }
    if (!figures.readFailure.empty()) {
      t.readFailure = figures.readFailure;
      t.readInFull = figures.readInFull;
    }
    t.stopped = t.stopped || figures.stopped;
    if (!figures.notCopied.empty()) t.notCopied = figures.notCopied;
    return;
  }
  tables_.push_back(figures);
}

void RunSummary::Removed(const TableFigures& removed) {
  // A table not yet listed gets an empty entry, so the removal still shows in the summary.
  auto t = std::find_if(tables_.begin(), tables_.end(), [&](const TableFigures& f) { return f.table == removed.table; });
  if (t == tables_.end()) {
    tables_.push_back({});
    t = std::prev(tables_.end());
    t->table = removed.table;
  }
  // Copied never drops below zero: 5 copied with 8 removed leaves 0, while refused still grows by
  // 8.
  t->copied = std::max<std::int64_t>(0, t->copied - removed.refused);
  t->refused += removed.refused;
  // The same reason adds its count; a different reason replaces the top reason only when it is
  // more frequent.
  if (removed.topReason == t->topReason) {
    t->topReasonCount += removed.topReasonCount;
  } else if (removed.topReasonCount > t->topReasonCount) {
    t->topReason = removed.topReason;
    t->topReasonCount = removed.topReasonCount;
  }
}

TableFigures RunSummary::Totals() const {
  TableFigures total;
  total.table = "All tables";
  for (const TableFigures& t : tables_) {
    // Only the counts are summed; the totals row carries no reason or failure.
    AddCounts(total, t);
  }
  return total;
}

std::vector<std::string> RunSummary::ColumnTitles() {
  return {"Table", "Read", "Copied", "Refused", "Values lost", "Recovered", "Damaged records", "Damaged pages"};
}

std::vector<std::string> RunSummary::Cells(const TableFigures& f) {
  return {f.table,           GroupedNumber(f.read),      GroupedNumber(f.copied),         GroupedNumber(f.refused),
          GroupedNumber(f.values), GroupedNumber(f.recovered), GroupedNumber(f.damagedRecords), GroupedNumber(f.damagedPages)};
}

std::string RunSummary::Note(const TableFigures& f) {
  std::string note;
  // A stopped table with nothing copied, refused or lost reads as not copied; otherwise the note
  // names the last row read.
  if (f.stopped) {
    note = f.copied == 0 && f.refused == 0 && f.values == 0
               ? "not copied: the salvage was stopped"
               : "copied only in part: the salvage was stopped after row " + GroupedNumber(f.read);
  }
  // A table left out on purpose replaces the stop note rather than adding to it.
  if (!f.notCopied.empty()) note = "not copied: " + OneLine(f.notCopied);
  // These are the rows the engine gave before its failure: read 100, recovered 30 and fromPages 20
  // give 50.
  const std::int64_t beforeDamage = f.read - f.recovered - f.fromPages;
  if (!f.readFailure.empty() && f.readInFull) {
    // Nothing was lost in reading: that comes first, the engine's failure after it.
    if (!note.empty()) note += "; ";
    note += AllRecovered(f) + " (the database engine " +
            (beforeDamage == 0 ? std::string("could not read it: ")
                               : "stopped at row " + GroupedNumber(beforeDamage) + ": ") +
            OneLine(f.readFailure) + ")";
  } else if (!f.readFailure.empty()) {
    if (!note.empty()) note += "; ";
    // With nothing read before the damage and nothing recovered, the table reads as unreadable;
    // otherwise the note gives beforeDamage as the row where reading stopped.
    note += beforeDamage == 0 && f.recovered == 0
               ? "could not be read: " + OneLine(f.readFailure)
               : "was read up to row " + GroupedNumber(beforeDamage) + ": " + OneLine(f.readFailure);
  }
  // Rows read from pages are named here only when the read-in-full note above has not already
  // counted them.
  if (f.fromPages > 0 && !(f.readInFull && !f.readFailure.empty())) {
    if (!note.empty()) note += "; ";
    note += GroupedNumber(f.fromPages) + (f.fromPages == 1 ? " row" : " rows") +
            " read from the file's pages, without the database engine";
  }
  // A top reason is named only when there are refusals and a known reason: 3 refused, 2 of them
  // for one reason, gives "3 rows refused, most often (2): ...".
  if (f.refused > 0 && !f.topReason.empty()) {
    if (!note.empty()) note += "; ";
    note += GroupedNumber(f.refused) + (f.refused == 1 ? " row" : " rows") + " refused, most often (" +
            GroupedNumber(f.topReasonCount) + "): " + f.topReason;
  }
  return note;
}

std::string RunSummary::AllRecovered(const TableFigures& f) {
  // A table with no rows read gets the nothing-lost wording before any split is worked out.
  if (f.read == 0) return "nothing lost: the file's pages hold no row of it";
  const std::int64_t beforeDamage = f.read - f.recovered - f.fromPages;
  const std::string all = f.read == 1 ? "its 1 row recovered" : "all " + GroupedNumber(f.read) + " rows recovered";
  // A single source gets a short form; otherwise the parts are listed: read 10, recovered 4 and
  // fromPages 0 give "all 10 rows recovered: 6 read before the damage, 4 past it record by
  // record".
  if (beforeDamage == 0 && f.recovered == 0) return all + " from the file's pages";
  if (beforeDamage == 0 && f.fromPages == 0) return all + " past the damage, record by record";
  std::vector<std::string> parts;
  if (beforeDamage > 0) parts.push_back(GroupedNumber(beforeDamage) + " read before the damage");
  if (f.recovered > 0)
    parts.push_back(GroupedNumber(f.recovered) + (beforeDamage > 0 ? " past it" : " past the damage") +
                    " record by record");
  if (f.fromPages > 0) parts.push_back(GroupedNumber(f.fromPages) + " from the file's pages");
  std::string line = all + ": ";
  for (std::size_t i = 0; i < parts.size(); ++i) line += (i == 0 ? "" : ", ") + parts[i];
  return line;
}

std::string RunSummary::StoppedLine() const {
  std::int64_t notCopied = 0, inPart = 0;
  for (const TableFigures& t : tables_) {
    if (!t.stopped) continue;
    // Counted the same way as in Note: a stopped table with nothing copied, refused or lost was
    // not copied, and any other stopped table was copied in part.
    if (t.copied == 0 && t.refused == 0 && t.values == 0)
      ++notCopied;
    else
      ++inPart;
  }
  std::vector<std::string> parts;
  if (notCopied > 0)
    parts.push_back(GroupedNumber(notCopied) + (notCopied == 1 ? " table was" : " tables were") + " not copied");
  if (inPart > 0)
    parts.push_back(GroupedNumber(inPart) + (inPart == 1 ? " table was" : " tables were") + " copied only in part");
  // The generators part is always added, so the line is never left without a part.
  parts.push_back("the generators were not set");
  std::string line = "The salvage was stopped: ";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Parts are joined with commas and a final "and": 1 table not copied and 2 copied in part give
    // "1 table was not copied, 2 tables were copied only in part and the generators were not set".
    if (i > 0) line += i + 1 == parts.size() ? " and " : ", ";
    line += parts[i];
  }
  return line;
}

std::vector<std::string> RunSummary::Lines() const {
  std::vector<std::vector<std::string>> rows;
  rows.push_back(ColumnTitles());
  for (const TableFigures& t : tables_) rows.push_back(Cells(t));
  rows.push_back(Cells(Totals()));
  // Each column is as wide as its longest cell, counting the titles and the totals.
  std::vector<std::size_t> width(rows.front().size(), 0);
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());

  std::vector<std::string> lines{"Summary per table:"};
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      const std::string pad(width[i] - row[i].size(), ' ');
      // The names to the left, the numbers to the right.
      line += i == 0 ? row[i] + pad : "  " + pad + row[i];
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  // The notes come after the table, one for each table that has one; the totals row gets none.
  for (const TableFigures& t : tables_) {
    const std::string note = Note(t);
    if (!note.empty()) lines.push_back("Table " + t.table + " " + note);
  }
  return lines;
}

}  // namespace report
