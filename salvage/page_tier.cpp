#include "salvage/page_tier.h"

namespace salvage::pages {

namespace {

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

int IntOf(const db::Value& v) { return v.IsNull() ? 0 : static_cast<int>(v.AsInteger()); }

}  // namespace

std::vector<ColumnType> ReadColumnTypes(db::Database& database, db::Transaction& transaction,
                                        const std::string& tableName) {
  db::Query q(database, transaction, "qryColumnTypes", /*forwardOnly=*/false);
  q.SetSQL(
      "Select rf.RDB$FIELD_NAME, rf.RDB$FIELD_ID, f.RDB$FIELD_TYPE, f.RDB$FIELD_LENGTH, f.RDB$FIELD_SCALE, "
      "f.RDB$FIELD_SUB_TYPE, f.RDB$CHARACTER_SET_ID, rf.RDB$NULL_FLAG, f.RDB$NULL_FLAG, "
      "case when f.RDB$COMPUTED_BLR is null then 0 else 1 end "
      "from RDB$RELATION_FIELDS rf join RDB$FIELDS f on f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE "
      "where rf.RDB$RELATION_NAME = :Name order by rf.RDB$FIELD_ID");
  q.SetParam("Name", db::Value::Text(tableName));
  std::vector<ColumnType> columns;
  for (q.Open(); !q.Eof(); q.Next()) {
    ColumnType c;
    c.name = TrimRight(q.Field(0).AsText());
    c.fieldId = IntOf(q.Field(1));
    c.blrType = IntOf(q.Field(2));
    c.length = IntOf(q.Field(3));
    c.scale = IntOf(q.Field(4));
    c.subType = IntOf(q.Field(5));
    c.charset = IntOf(q.Field(6));
    c.notNull = IntOf(q.Field(7)) != 0 || IntOf(q.Field(8)) != 0;
    c.computed = IntOf(q.Field(9)) != 0;
    columns.push_back(std::move(c));
  }
  q.Close();
  return columns;
}

FileFormats FileFormats::Read(const PageReader& reader) {
  FileFormats result;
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
  auto it = formats.lower_bound({relation, 0});
  return it != formats.end() && it->first.first == relation;
}

TableLayouts::TableLayouts(const FileFormats& file, std::uint16_t relation, const std::vector<ColumnType>& columns)
    : destination_(LayoutOf(columns)) {
  for (auto it = file.formats.lower_bound({relation, 0}); it != file.formats.end() && it->first.first == relation; ++it)
    if (it->first.second <= 255) own_[static_cast<std::uint8_t>(it->first.second)] = it->second;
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
  const BlobSource blobs = [&](Bytes id) { return reader.ReadBlob(relation, id); };
  ReadCounts counts = reader.ReadRecords(
      relation,
      [&](RecordImage& image) {
        const RecordFormat* format = layouts.For(image.format);
        std::string why;
        if (format == nullptr) {
          why = "the record's format " + std::to_string(image.format) + " is not known";
        } else if (DecodeRecord(image.data, *format, columns, blobs, row.row, why)) {
          row.at = image.at;
          row.assumed = image.assumed;
          row.otherPages = image.otherPages;
          return onRow(row);
        }
        onLoss({image.at, why});
        return true;
      },
      onLoss);
  return counts;
}

}  // namespace salvage::pages
