#include "db/table.h"

#include "db/charset.h"
#include "db/client.h"
#include "db/conversion.h"
#include "db/error.h"
#include "db/sql_name.h"
#include "db/statement.h"

#include <algorithm>
#include <string_view>


namespace db {

struct Table::Column : ColumnType {
  bool notNull = false;
  bool computed = false;
};

namespace {
// A batch statement's limits, well inside what the database takes: its text, the bytes of its parameters,
// and its parameter count. Rows beyond kMostBatchRows save nothing measurable.
constexpr std::size_t kMostBatchRows = 32;
constexpr std::size_t kBatchTextBytes = 60000;
constexpr std::size_t kBatchMessageBytes = 32768;
constexpr std::size_t kBatchParams = 4000;

// The bytes a parameter of the column takes in a statement's message, its NULL flag and alignment included.
std::size_t MessageBytes(const ColumnType& column) {
  switch (column.type) {
    case kChar:
    case kVarchar:
      return static_cast<std::size_t>(column.length) * static_cast<std::size_t>(MaxBytesPerCharacter(column.charset)) +
             12;
    default:
      return 16;
  }
}
}  // namespace

struct Table::Prepared {
  std::string tableName;
  std::vector<std::string> columnNames;
  std::vector<std::size_t> fieldOfParam;
  std::string sql;  // one ? parameter per written column, in column order
  // The dialect the INSERT and its batches are written in: the database's, or 3 on a dialect-1 database where
  // a name is a reserved word (NamingDialect).
  int dialect = 1;
  std::unique_ptr<Statement> statement;
  // Batches: the most rows per statement (0: none), and the statements prepared so far, by their row count.
  std::size_t mostBatchRows = 0;
  std::vector<std::unique_ptr<Statement>> batches;
};

Table::Table(Database& database, Transaction& transaction, std::string componentName)
    : Dataset(database, transaction, std::move(componentName)) {}

Table::~Table() {
  try {
    Close();
  } catch (...) {
    // A destructor never throws.
  }
  prepared_.reset();
}

void Table::SetTableName(std::string tableName) {
  RequireClosed();
  tableName_ = std::move(tableName);
}

void Table::ReadColumns() {
  // The column list, in column order.
  Statement statement(database_.handle(), transaction_.handle(),
                      "select rf.RDB$FIELD_NAME, f.RDB$FIELD_TYPE, f.RDB$FIELD_SUB_TYPE, f.RDB$FIELD_SCALE, "
                      "f.RDB$FIELD_LENGTH, f.RDB$CHARACTER_LENGTH, rf.RDB$NULL_FLAG, f.RDB$NULL_FLAG, "
                      "case when f.RDB$COMPUTED_BLR is null then 0 else 1 end, f.RDB$DIMENSIONS, "
                      "f.RDB$CHARACTER_SET_ID "
                      "from RDB$RELATION_FIELDS rf join RDB$FIELDS f on f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE "
                      "where rf.RDB$RELATION_NAME = ? order by rf.RDB$FIELD_POSITION, rf.RDB$FIELD_NAME",
                      database_.SqlDialect());
  const Value name = Value::Text(tableName_);
  statement.Bind(0, name, transaction_.handle());
  statement.Execute(transaction_.handle());
  std::vector<Column> columns;
  std::vector<Value> values(11);
  ISC_QUAD unused{};
  auto integer = [&](std::size_t i) { return values[i].IsNull() ? 0 : values[i].AsInteger(); };
  while (statement.Fetch()) {
    for (std::size_t i = 0; i < values.size(); ++i) statement.Read(i, values[i], unused);
    Column column;
    if (integer(9) > 0) column.array.emplace();  // its element type and bounds are looked up below
    column.name = NameFromEngine(values[0].AsText());
    column.type = static_cast<short>(integer(1));
    column.subType = static_cast<short>(integer(2));
    column.scale = static_cast<short>(integer(3));
    column.length = static_cast<int>(values[5].IsNull() ? integer(4) : integer(5));
    column.notNull = integer(6) == 1 || integer(7) == 1;
    column.computed = integer(8) == 1;
    column.charset = static_cast<int>(integer(10));
    columns.push_back(std::move(column));
  }
  statement.CloseCursor();
  for (Column& column : columns) {
    if (column.array) column.array = LookupArray(database_.handle(), transaction_.handle(), tableName_, column.name);
  }
  if (columns.empty()) {
    // Let the server say what is wrong with the name (usually "Table unknown").
    const int dialect = NamingDialect(database_.SqlDialect(), {tableName_});
    Statement probe(database_.handle(), transaction_.handle(), "select * from " + SqlName(tableName_, dialect),
                    dialect);
    throw Error(name_ + ": Table " + tableName_ + " has no columns");
  }
  columns_ = std::move(columns);
  columnsOf_ = tableName_;
  if (prepared_) {
    std::vector<std::string> written;
    for (const Column& column : columns_) {
      if (!column.computed) written.push_back(column.name);
    }
    if (prepared_->tableName != tableName_ || prepared_->columnNames != written) prepared_.reset();
  }
  row_.assign(columns_.size(), Value());
  written_.assign(columns_.size(), 0);
  staged_.clear();
  DropStaged();
}

void Table::Open() {
  if (active_) return;
  // A dialect-1 table's name must be a plain identifier.
  SqlName(tableName_, NamingDialect(database_.SqlDialect(), {tableName_}));
  BeginOpen();
  try {
    if (columnsOf_ != tableName_) ReadColumns();
    active_ = true;
    editing_ = false;
  } catch (...) {
    AbortOpen();
    throw;
  }
}

void Table::Insert() {
  RequireOpen();
  std::fill(written_.begin(), written_.end(), 0);
  editing_ = true;
}

std::size_t Table::FieldCount() const { return columnsOf_ == tableName_ ? columns_.size() : 0; }

const std::string& Table::FieldName(std::size_t index) const { return columns_.at(index).name; }

void Table::SetFieldValue(std::size_t index, const Value& value) {
  RequireOpen();
  if (!editing_) throw Error(name_ + ": Dataset not in edit or insert mode");
  const Column& column = columns_.at(index);
  written_[index] = 0;  // a NULL, and a value that fails, leave the field NULL (the value keeps its buffer)
  if (value.IsNull()) return;
  if (column.computed) {
    row_[index] = value;  // a computed column takes any value; it is never written
  } else {
    ConvertToColumn(value, column, row_[index]);
  }
  written_[index] = 1;
}

void Table::ClearField(std::size_t index) {
  RequireOpen();
  if (!editing_) throw Error(name_ + ": Dataset not in edit or insert mode");
  columns_.at(index);
  written_[index] = 0;
}

const Value& Table::WrittenValue(const std::vector<Value>& values, const std::vector<char>& written,
                                 std::size_t index) const {
  static const Value kNull;
  return written[index] != 0 ? values[index] : kNull;
}

const Value& Table::PendingValue(std::size_t index) const {
  columns_.at(index);
  return WrittenValue(row_, written_, index);
}

const Table::Column* Table::MissingValue() const {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const Column& column = columns_[i];
    if (column.notNull && !column.computed && WrittenValue(row_, written_, i).IsNull()) return &column;
  }
  return nullptr;
}

void Table::Post() {
  RequireOpen();
  if (!editing_) throw Error(name_ + ": Dataset not in edit or insert mode");
  if (const Column* missing = MissingValue()) {
    throw Error("Field '" + missing->name + "' must have a value", ErrorKind::Constraint);
  }

  Prepared& prepared = PreparedInsert();
  Statement& statement = *prepared.statement;
  for (std::size_t p = 0; p < prepared.fieldOfParam.size(); ++p) {
    const std::size_t field = prepared.fieldOfParam[p];
    const Value& value = WrittenValue(row_, written_, field);
    if (value.kind() == Value::Kind::Array) {
      // An array is written slice-wise as a new array of the column, then bound by its id.
      statement.BindArray(p, WriteArray(database_.handle(), transaction_.handle(), tableName_, columns_[field].name,
                                        value.AsArray()));
    } else {
      statement.Bind(p, value, transaction_.handle());
    }
  }
  statement.Execute(transaction_.handle());
  editing_ = false;
}

Table::Prepared& Table::PreparedInsert() {
  if (!prepared_ || prepared_->tableName != tableName_) {
    prepared_.reset();
    auto prepared = std::make_unique<Prepared>();
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (columns_[i].computed) continue;
      prepared->columnNames.push_back(columns_[i].name);
      prepared->fieldOfParam.push_back(i);
    }
    if (prepared->columnNames.empty()) {
      throw Error(name_ + ": Table " + tableName_ + " has no column that can be written");
    }
    std::vector<std::string> names = prepared->columnNames;
    names.push_back(tableName_);
    const int dialect = NamingDialect(database_.SqlDialect(), names);
    prepared->dialect = dialect;
    // In dialect 1 a column name that is not a plain identifier fails each row's Post, not the table's Open:
    // the table's other work, and the tables after it, go on.
    std::string columnList, paramList;
    for (const std::string& column : prepared->columnNames) {
      if (!columnList.empty()) columnList += ", ", paramList += ", ";
      columnList += SqlName(column, dialect);
      paramList += "?";
    }
    prepared->sql = "insert into " + SqlName(tableName_, dialect) + " (" + columnList + ") values (" + paramList + ")";
    prepared->statement =
        std::make_unique<Statement>(database_.handle(), transaction_.handle(), prepared->sql, dialect);
    prepared->tableName = tableName_;
    // A batch declares one parameter per column of each row, of that column's own type, and inserts each row
    // as the single INSERT does. ARRAY columns cannot be PSQL parameters: such a table goes row by row.
    std::size_t text = 0, message = 0;
    bool batchable = true;
    for (std::size_t field : prepared->fieldOfParam) {
      const Column& column = columns_[field];
      if (column.array) batchable = false;
      text += std::string_view("p0000, type of column .").size() + SqlName(tableName_, dialect).size() +
              SqlName(column.name, dialect).size() + std::string_view(" = ?, :p0000, ").size();
      message += MessageBytes(column);
    }
    text += prepared->sql.size();
    const std::size_t params = prepared->fieldOfParam.size();
    if (batchable) {
      prepared->mostBatchRows =
          std::min({kMostBatchRows, kBatchTextBytes / text, kBatchMessageBytes / message, kBatchParams / params});
    }
    if (prepared->mostBatchRows < 2) prepared->mostBatchRows = 0;
    prepared_ = std::move(prepared);
  }
  return *prepared_;
}

std::size_t Table::MostRowsPerBatch() {
  RequireOpen();
  try {
    return PreparedInsert().mostBatchRows;
  } catch (const std::exception&) {
    return 0;  // a table whose INSERT cannot be written fails each row's Post, as without batches
  }
}

bool Table::Stage() {
  RequireOpen();
  if (!editing_) throw Error(name_ + ": Dataset not in edit or insert mode");
  if (MostRowsPerBatch() == 0 || MissingValue() != nullptr) return false;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const Value& value = WrittenValue(row_, written_, i);
    if (value.kind() == Value::Kind::Text) bytes += value.AsText().size();
    if (value.kind() == Value::Kind::Blob) bytes += value.AsBlob().bytes.size();
  }
  if (staged_.size() == stagedCount_) staged_.emplace_back();
  StagedRow& staged = staged_[stagedCount_];
  // The row's buffers go with it; the pending row takes over those of an earlier batch.
  std::swap(staged.values, row_);
  staged.written = written_;
  row_.resize(columns_.size());
  ++stagedCount_;
  stagedBytes_ += bytes;
  editing_ = false;
  return true;
}

void Table::PostStaged(std::size_t first, std::size_t count) {
  RequireOpen();
  if (count == 0) return;
  if (first + count > stagedCount_ || count > MostRowsPerBatch()) {
    throw Error(name_ + ": " + std::to_string(count) + " rows from row " + std::to_string(first) +
                " are not staged");
  }
  Prepared& prepared = PreparedInsert();
  const std::size_t params = prepared.fieldOfParam.size();
  if (prepared.batches.size() <= count) prepared.batches.resize(count + 1);
  std::unique_ptr<Statement>& statement = prepared.batches[count];
  if (!statement) {
    const int dialect = prepared.dialect;
    const std::string table = SqlName(tableName_, dialect);
    std::string declarations, inserts;
    const std::string insert = prepared.sql.substr(0, prepared.sql.find(" values (")) + " values (";
    for (std::size_t row = 0; row < count; ++row) {
      inserts += insert;
      for (std::size_t p = 0; p < params; ++p) {
        const std::string name = "p" + std::to_string(row * params + p);
        if (!declarations.empty()) declarations += ", ";
        declarations += name + " type of column " + table + "." +
                        SqlName(columns_[prepared.fieldOfParam[p]].name, dialect) + " = ?";
        inserts += (p == 0 ? ":" : ", :") + name;
      }
      inserts += "); ";
    }
    try {
      statement = std::make_unique<Statement>(database_.handle(), transaction_.handle(),
                                              "execute block (" + declarations + ") as begin " + inserts + "end",
                                              dialect);
    } catch (...) {
      prepared.mostBatchRows = 0;  // the rows go one by one from now on
      throw;
    }
  }
  for (std::size_t row = 0; row < count; ++row) {
    const StagedRow& staged = staged_[first + row];
    for (std::size_t p = 0; p < params; ++p) {
      statement->Bind(row * params + p, WrittenValue(staged.values, staged.written, prepared.fieldOfParam[p]),
                      transaction_.handle());
    }
  }
  statement->Execute(transaction_.handle());
}

void Table::Unstage(std::size_t index) {
  RequireOpen();
  if (index >= stagedCount_) throw Error(name_ + ": row " + std::to_string(index) + " is not staged");
  StagedRow& staged = staged_[index];
  std::swap(staged.values, row_);
  written_ = staged.written;
  row_.resize(columns_.size());
  editing_ = true;
}

void Table::DropStaged() {
  stagedCount_ = 0;
  stagedBytes_ = 0;
}

void Table::Cancel() { editing_ = false; }

void Table::DoClose() noexcept {
  editing_ = false;
  DropStaged();
}

void Table::Unprepare() noexcept {
  prepared_.reset();
  columnsOf_.clear();
}

}  // namespace db
