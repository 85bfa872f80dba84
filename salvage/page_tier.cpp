/*
 * Gives a table's rows back from the database file's pages. ReadColumnTypes takes the destination
 * table's columns from the system tables; FileFormats holds the record formats parsed from the
 * file, keyed by relation and format number, and TableLayouts picks for each format number the
 * file's own layout or the destination's. PageSource opens the PageReader at most once and caches
 * the formats and generator values read from it. FindRelation picks the single relation of the
 * file laid out like the table, and ReadMissingRows reads that relation's records the engine did
 * not deliver, only once ProveRelation has accepted the layout.
 */
#include "salvage/page_tier.h"

#include "db/query.h"
#include "db/sql_name.h"
#include "salvage/page_proof.h"

#include <algorithm>
#include <iterator>

namespace salvage::pages {

namespace {

// NULL reads as 0, so an absent flag means false and absent dimensions mean no array.
int IntOf(const db::Value& v) { return v.IsNull() ? 0 : static_cast<int>(v.AsInteger()); }

}  // namespace

std::vector<ColumnType> ReadColumnTypes(db::Database& database, db::Transaction& transaction,
                                        const std::string& tableName) {
  db::Query q(database, transaction, "qryColumnTypes", /*forwardOnly=*/false);
  // The select list fixes the Field(i) indexes below; columns come in RDB$FIELD_ID order.
  q.SetSQL(
      "Select rf.RDB$FIELD_NAME, rf.RDB$FIELD_ID, f.RDB$FIELD_TYPE, f.RDB$FIELD_LENGTH, f.RDB$FIELD_SCALE, "
      "f.RDB$FIELD_SUB_TYPE, f.RDB$CHARACTER_SET_ID, rf.RDB$NULL_FLAG, f.RDB$NULL_FLAG, "
      "case when f.RDB$COMPUTED_BLR is null then 0 else 1 end, f.RDB$DIMENSIONS, f.RDB$CHARACTER_LENGTH "
      "from RDB$RELATION_FIELDS rf join RDB$FIELDS f on f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE "
      "where rf.RDB$RELATION_NAME = :Name order by rf.RDB$FIELD_ID");
  q.SetParam("Name", db::Value::Text(tableName));
  std::vector<ColumnType> columns;
  for (q.Open(); !q.Eof(); q.Next()) {
    ColumnType c;
    c.name = db::NameFromEngine(q.Field(0).AsText());
    c.fieldId = IntOf(q.Field(1));
    c.blrType = IntOf(q.Field(2));
    c.length = IntOf(q.Field(3));
    c.scale = IntOf(q.Field(4));
    c.subType = IntOf(q.Field(5));
    c.charset = IntOf(q.Field(6));
    // Not null when either the column or its domain carries the flag.
    c.notNull = IntOf(q.Field(7)) != 0 || IntOf(q.Field(8)) != 0;
    c.computed = IntOf(q.Field(9)) != 0;
    c.array = IntOf(q.Field(10)) > 0;
    c.characterLength = IntOf(q.Field(11));
    columns.push_back(std::move(c));
  }
  q.Close();
  return columns;
}

FileFormats FileFormats::Read(const PageReader& reader) {
  FileFormats result;
  // Descriptors the reader cannot give are counted into unreadable by FormatDescriptors itself;
  // those that fail to parse are added below.
  for (const auto& [key, descriptors] : reader.FormatDescriptors(&result.unreadable)) {
    RecordFormat format;
    if (ParseDescriptors(Bytes(reinterpret_cast<const std::uint8_t*>(descriptors.data()), descriptors.size()), format))
      result.formats.emplace(key, std::move(format));
    else
      ++result.unreadable;
  }
  return result;
}

bool FileFormats::HasRelation(std::uint16_t relation) const {
  // Keys are (relation, format number) pairs in order, so the first key not below {relation, 0} is
  // the relation's lowest format if it has any.
  auto it = formats.lower_bound({relation, 0});
  return it != formats.end() && it->first.first == relation;
}

const RecordFormat* FileFormats::Newest(std::uint16_t relation) const {
  // The element before the first key past {relation, 0xFFFF} is the relation's highest-numbered
  // format, provided it belongs to that relation.
  auto it = formats.upper_bound({relation, 0xFFFF});
  if (it == formats.begin() || std::prev(it)->first.first != relation) return nullptr;
  return &std::prev(it)->second;
}

TableLayouts::TableLayouts(const FileFormats& file, std::uint16_t relation, const std::vector<ColumnType>& columns)
    : destination_(LayoutOf(columns)) {
  // Only format numbers up to 255 are kept, as records carry their format as one byte.
  for (auto it = file.formats.lower_bound({relation, 0}); it != file.formats.end() && it->first.first == relation; ++it)
    if (it->first.second <= 255) own_[static_cast<std::uint8_t>(it->first.second)] = it->second;
  // The destination's layout stands in for unknown formats only when the file has none of its own
  // or its newest matches the destination.
  destinationFits_ = own_.empty() || SameLayout(own_.rbegin()->second, destination_);
}

const RecordFormat* TableLayouts::For(std::uint8_t formatNumber) const {
  if (auto it = own_.find(formatNumber); it != own_.end()) return &it->second;
  return destinationFits_ ? &destination_ : nullptr;
}

ReadCounts ReadTableRows(const PageReader& reader, std::uint16_t relation, const std::vector<ColumnType>& columns,
                         const TableLayouts& layouts, const std::function<bool(PageRow&)>& onRow,
                         const std::function<void(const RecordLoss&)>& onLoss) {
  PageRow row;
  // The row is reused for every record; BLOB reads add the pages they touch to its otherPages.
  const BlobSource blobs = [&](Bytes id) { return reader.ReadBlob(relation, id, &row.otherPages); };
  ReadCounts counts = reader.ReadRecords(
      relation,
      [&](RecordImage& image) {
        const RecordFormat* format = layouts.For(image.format);
        std::string why;
        // Reset before decoding, so the BLOB pages added are this record's only.
        row.otherPages = image.otherPages;
        if (format == nullptr) {
          why = "the record's format " + std::to_string(image.format) + " is not known";
        } else if (DecodeRecord(image.data, *format, columns, blobs, row.row, why, relation)) {
          row.at = image.at;
          row.format = image.format;
          // onRow's answer goes back to ReadRecords; FindRelation stops its sampling this way.
          return onRow(row);
        }
        onLoss({image.at, why});
        return true;
      },
      onLoss,
      [&](std::uint8_t formatNumber) -> std::optional<std::size_t> {
        const RecordFormat* format = layouts.For(formatNumber);
        if (format == nullptr) return std::nullopt;
        return format->length;
      });
  return counts;
}

// Opening is tried once: on failure the exception's text stays in why_ and every later call
// returns null without retrying.
const PageReader* PageSource::Reader() {
  if (!tried_) {
    tried_ = true;
    try {
      reader_ = std::make_unique<PageReader>(path_);
    } catch (const std::exception& e) {
      why_ = e.what();
    }
  }
  return reader_.get();
}

const FileFormats& PageSource::Formats() {
  // Cached on first use; empty when the file could not be opened.
  if (!formats_) formats_ = Reader() ? FileFormats::Read(*reader_) : FileFormats{};
  return *formats_;
}

std::optional<std::int64_t> PageSource::GeneratorValue(const std::string& name) {
  if (!generators_) generators_ = Reader() ? reader_->GeneratorValues() : std::map<std::string, std::int64_t>{};
  const auto it = generators_->find(name);
  if (it == generators_->end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint16_t> PageSource::FindRelation(const std::vector<ColumnType>& columns,
                                                       const std::vector<std::vector<ColumnType>>& otherTables,
                                                       std::string& why) {
  const PageReader* reader = Reader();
  if (reader == nullptr) {
    why = why_;
    return std::nullopt;
  }
  const RecordFormat layout = LayoutOf(columns);
  // Another table of the destination laid out alike (an empty one too) could be the relation's as well.
  const auto twins = std::count_if(otherTables.begin(), otherTables.end(),
                                   [&](const std::vector<ColumnType>& other) { return SameLayout(LayoutOf(other), layout); });
  if (twins > 0) {
    why = std::to_string(twins + 1) + " tables of the destination have the same record layout: which relation of "
          "the file holds this one cannot be proven";
    return std::nullopt;
  }
  std::vector<std::uint16_t> matches;
  // Relations numbered below this are skipped.
  constexpr std::uint16_t kFirstUserRelation = 128;
  // Relations with a format in the file, whether or not they have data pages.
  std::vector<std::uint16_t> relations = reader->Relations();
  // Joined with the relations that have data pages, then sorted and deduplicated so each is tried
  // once.
  for (const auto& [key, format] : Formats().formats) relations.push_back(key.first);
  std::sort(relations.begin(), relations.end());
  relations.erase(std::unique(relations.begin(), relations.end()), relations.end());
  for (std::uint16_t relation : relations) {
    if (relation < kFirstUserRelation) continue;
    // A relation with formats in the file is judged by its newest one alone, without reading
    // records.
    if (const RecordFormat* newest = Formats().Newest(relation)) {
      // The newest of the file's formats for the relation is the columns' layout.
      if (SameLayout(*newest, layout)) matches.push_back(relation);
      continue;
    }
    // No format in the file: the relation whose first records all decode with the columns' layout.
    const TableLayouts layouts(Formats(), relation, columns);
    int good = 0, bad = 0;
    ReadTableRows(
        *reader, relation, columns, layouts,
        [&](PageRow&) { return ++good + bad < 20; },
        [&](const RecordLoss&) { ++bad; });
    if (good > 0 && bad == 0) matches.push_back(relation);
  }
  // Only a single match is taken; none or several leave why set and give nullopt.
  if (matches.size() == 1) return matches.front();
  why = matches.empty() ? "no relation of the file has records of the table's layout"
                        : std::to_string(matches.size()) + " relations of the file have records of the table's layout";
  return std::nullopt;
}

PageSource::TableResult PageSource::ReadMissingRows(std::uint16_t relation, const std::vector<ColumnType>& columns,
                                                    const std::vector<std::uint64_t>& alreadyRead,
                                                    const std::vector<EngineRow>& engineRows, bool engineRefused,
                                                    const std::function<void(const PageRow&)>& insert,
                                                    const std::function<void(const RecordLoss&)>& onLoss) {
  TableResult result;
  const PageReader* reader = Reader();
  if (reader == nullptr) return result;
  // alreadyRead must be sorted in ascending order for binary_search.
  auto known = [&](std::uint64_t number) { return std::binary_search(alreadyRead.begin(), alreadyRead.end(), number); };
  if (!engineRefused) {
    // The engine read the table to its end: the pages are read only when they hold records it did not give.
    bool more = false;
    reader->ReadRecords(
        relation,
        [&](RecordImage& image) {
          more = more || !known(image.at.number);
          // Reading stops at the first record the engine did not deliver.
          return !more;
        },
        // A record it did not give that the pages cannot give either is a loss to report.
        [&](const RecordLoss& loss) { more = more || !known(loss.at.number); });
    // Nothing new on the pages: read stays false and held 0.
    if (!more) return result;
  }
  const TableLayouts layouts(Formats(), relation, columns);
  const RelationProof proof = ProveRelation(*reader, relation, columns, layouts, engineRows);
  // held is reported even when the proof refuses the relation.
  result.held = proof.held;
  if (!proof.proven) {
    result.refused = proof.why;
    return result;
  }
  result.read = true;
  ReadTableRows(
      *reader, relation, columns, layouts,
      [&](PageRow& row) {
        // Records the engine delivered are skipped; those of refused formats are logged as losses
        // with the shared reason.
        if (known(row.at.number)) return true;
        if (proof.refusedFormats.count(row.format)) {
          ++result.losses;
          onLoss({row.at, proof.refusedWhy});
          return true;
        }
        ++result.rows;
        insert(row);
        return true;
      },
      [&](const RecordLoss& loss) {
        // Losses of records the engine delivered are not counted.
        if (known(loss.at.number)) return;
        ++result.losses;
        onLoss(loss);
      });
  return result;
}

}  // namespace salvage::pages
