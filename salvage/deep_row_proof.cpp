/*
 * Decides whether a row that the engine read from a damaged record may be copied, and if not, says
 * where and why. Check takes the row's last column as the record key, which gives the relation and
 * the record number, and keeps copies of the other values. When the file's own record formats are
 * known for that relation, the data page holding the record is decoded and compared with what the
 * engine read; otherwise the values get plausibility checks. A row that passes is then looked up
 * by primary key in the destination through CopiedKeys. The relation, its layouts and the last
 * page read are kept between calls, so rows walked in order on one page read that page only once.
 */
#include "salvage/deep_row_proof.h"

#include "db/sql_name.h"
#include "pages/record_keys.h"

#include <algorithm>
#include <cmath>

namespace salvage {

namespace {

constexpr std::uint32_t kTicksPerDay = 24u * 3600u * 10000u;

bool DateInRange(std::int32_t days) {
  // Both bounds are computed once, on the first call; the range runs from 1-01-01 to 9999-12-31.
  static const std::int32_t first = db::MakeDateTime(1, 1, 1).days, last = db::MakeDateTime(9999, 12, 31).days;
  return days >= first && days <= last;
}

}  // namespace

DeepRowProof::DeepRowProof(pages::PageSource& pages, std::vector<pages::ColumnType> columns,
                           std::unique_ptr<CopiedKeys> keys, std::vector<std::string> keyColumns)
    : pages_(pages), columns_(std::move(columns)), keys_(std::move(keys)), keyColumns_(std::move(keyColumns)) {}

std::optional<DeepRowProof::Refusal> DeepRowProof::Check(db::Query& row) {
  const std::size_t n = row.FieldCount();
  if (n == 0) return Refusal{{}, "the row has no record key"};
  const db::Value& keyValue = row.Field(n - 1);
  // Only a text key can give a record number; any other kind of value is refused as having no key.
  const std::optional<std::uint64_t> record =
      keyValue.kind() == db::Value::Kind::Text ? RecordNumberOfKey(keyValue.AsText()) : std::nullopt;
  if (!record) return Refusal{{}, "the row has no record key"};
  const std::string& key = keyValue.AsText();
  // The key's first two bytes, low byte first, give the relation id.
  const auto relation = static_cast<std::uint16_t>(static_cast<std::uint8_t>(key[0]) |
                                                   static_cast<std::uint8_t>(key[1]) << 8);
  Refusal refusal{RecordKeyText(key), {}};

  // The engine's values by column name; a value it cannot hand over (a BLOB it cannot read) is left out here
  // and lost, logged, by the copy.
  const std::vector<std::string> names = row.FieldNames();
  // The copies are sized once and never grow, so the pointers that values holds into them stay
  // valid.
  std::vector<db::Value> copies(n - 1);
  std::vector<std::pair<std::string, const db::Value*>> values;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    try {
      copies[i] = row.Field(i);
      values.emplace_back(names.at(i), &copies[i]);
    } catch (const std::exception&) {
      values.emplace_back(names.at(i), nullptr);
    }
  }

  // A row of another table drops the layouts and the cached page, so neither is used for a
  // relation it does not describe.
  if (relation_ != relation) {
    relation_ = relation;
    layouts_.reset();
    page_ = Page{};
    if (pages_.Reader() != nullptr && !columns_.empty()) {
      auto layouts = std::make_unique<pages::TableLayouts>(pages_.Formats(), relation, columns_);
      // Only the file's own description of its records makes the pages a proof; a layout taken from the
      // destination's columns is not proven here.
      if (layouts->FromFile()) layouts_ = std::move(layouts);
    }
  }

  bool proven = false;
  if (layouts_) {
    const std::uint32_t perPage = RecordsPerDataPage(pages_.Reader()->PageSize());
    const std::uint64_t sequence = *record / perPage;
    if (page_.sequence != sequence) LoadPage(relation, sequence);
    if (page_.known) {
      // A number of 0 means no image or loss named the page, and where stays as the key's text.
      if (page_.number != 0)
        refusal.where = "page " + std::to_string(page_.number) + ", line " + std::to_string(*record % perPage);
      if (const auto image = page_.records.find(*record); image != page_.records.end()) {
        refusal.why = AgainstPages(relation, image->second, values);
      } else if (const auto loss = page_.losses.find(*record); loss != page_.losses.end()) {
        refusal.why = "the file's pages cannot give the record: " + loss->second;
      } else {
        refusal.why = "the file's pages hold no committed row under the record's number";
      }
      // An empty reason means the page's record matched the engine's values, so the value checks
      // are skipped.
      if (!refusal.why.empty()) return refusal;
      proven = true;
    }
  }
  // Without the file's layouts, or when the page is unknown, only the value checks stand.
  if (!proven) {
    refusal.why = ValueChecks(values);
    if (!refusal.why.empty()) return refusal;
  }

  if (keys_) {
    std::vector<db::Value> key;
    for (const std::string& column : keyColumns_) {
      const auto value = std::find_if(values.begin(), values.end(),
                                      [&](const auto& v) { return db::SameName(v.first, column); });
      // A key column that is missing or unreadable gives NULL, for which Contains answers false.
      key.push_back(value != values.end() && value->second ? *value->second : db::Value());
    }
    try {
      if (keys_->Contains(key)) {
        refusal.why = "it has the primary key of a row the destination already holds";
        return refusal;
      }
    } catch (const std::exception&) {
      // The destination cannot say: its own key decides when the row is inserted.
    }
  }
  // No refusal: the row goes on to be copied.
  return std::nullopt;
}

void DeepRowProof::LoadPage(std::uint16_t relation, std::uint64_t sequence) {
  page_ = Page{};
  page_.sequence = sequence;
  // A sequence beyond 32 bits leaves the page unknown, so Check falls back to the value checks.
  if (sequence > 0xFFFFFFFFu) return;
  std::uint32_t lossPage = 0;
  const pages::ReadCounts counts = pages_.Reader()->ReadPageRecords(
      relation, static_cast<std::uint32_t>(sequence),
      [&](pages::RecordImage& image) {
        page_.number = image.at.page;
        page_.records.emplace(image.at.number, image);
        return true;
      },
      [&](const pages::RecordLoss& loss) {
        lossPage = loss.at.page;
        page_.losses.emplace(loss.at.number, loss.reason);
      });
  // The page number of a loss is used only when no record image gave one.
  if (page_.number == 0) page_.number = lossPage;
  // A page on which the reader met nothing at all is unknown, rather than empty.
  page_.known = counts.records + counts.invisible + counts.losses > 0;
}

// Decodes the image with the format it names and compares each engine value with the decoded
// column of the same name, skipping computed columns, columns not listed, and values the engine
// could not hand over. An empty result means they agree.
std::string DeepRowProof::AgainstPages(std::uint16_t relation, const pages::RecordImage& image,
                                       const std::vector<std::pair<std::string, const db::Value*>>& values) {
  const pages::RecordFormat* format = layouts_->For(image.format);
  if (format == nullptr) return "the record's format on the file's pages is not known";
  const pages::PageReader& reader = *pages_.Reader();
  const pages::BlobSource blobs = [&](pages::Bytes id) { return reader.ReadBlob(relation, id); };
  pages::DecodedRow decoded;
  std::string why;
  if (!pages::DecodeRecord(image.data, *format, columns_, blobs, decoded, why, relation))
    return "the record on the file's pages fails the checks: " + why;
  for (const auto& [name, value] : values) {
    if (value == nullptr) continue;
    const auto column = std::find_if(columns_.begin(), columns_.end(),
                                     [&](const pages::ColumnType& c) { return db::SameName(c.name, name); });
    if (column == columns_.end() || column->computed) continue;
    // decoded.values lines up with columns_ by position.
    const db::Value& read = decoded.values[static_cast<std::size_t>(column - columns_.begin())];
    // A BLOB the pages could not give is a lost value, not a different one.
    if (read.IsNull() && !value->IsNull() && !decoded.blobLosses.empty()) continue;
    if (!(read == *value)) return "the record on the file's pages holds another " + column->name + " than the database engine read";
  }
  return {};
}

// Returns the first reason found to doubt the row, or an empty string when none is found.
std::string DeepRowProof::ValueChecks(const std::vector<std::pair<std::string, const db::Value*>>& values) const {
  bool anyValue = false;
  for (const auto& [name, value] : values) {
    const auto column = std::find_if(columns_.begin(), columns_.end(),
                                     [&](const pages::ColumnType& c) { return db::SameName(c.name, name); });
    if (column != columns_.end() && column->computed) continue;
    if (value == nullptr) {
      anyValue = true;  // a BLOB the engine holds but cannot hand over
      continue;
    }
    if (value->IsNull()) {
      if (column != columns_.end() && column->notNull) return "its column " + column->name + " is NULL, which the column does not allow";
      continue;
    }
    anyValue = true;
    switch (value->kind()) {
      case db::Value::Kind::Double:
        if (!std::isfinite(value->AsDouble())) return "its column " + name + " holds a number that is not finite";
        break;
      case db::Value::Kind::DateTime:
        // A fraction of 864,000,000 ticks, a full day, is already out of range.
        if (!DateInRange(value->AsDateTime().days) || value->AsDateTime().fraction >= kTicksPerDay)
          return "its column " + name + " holds a date or time out of range";
        break;
      case db::Value::Kind::Time:
        if (value->AsTime().fraction >= kTicksPerDay) return "its column " + name + " holds a time out of range";
        break;
      case db::Value::Kind::Text:
        if (column != columns_.end() && !pages::ValidText(value->AsText(), column->charset))
          return "its column " + column->name + " holds text that is not valid in the column's character set";
        break;
      default: break;
    }
  }
  // A row of NULLs is what a null bitmap turned to ones reads as: without the pages it is not proven.
  if (!anyValue) return "every value of the row is NULL, and the file's pages cannot prove it";
  return {};
}

}  // namespace salvage
