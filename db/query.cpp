#include "db/query.h"

#include "db/client.h"
#include "db/error.h"
#include "db/sql_name.h"
#include "db/statement.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace db {

namespace {
// The read-ahead waits while the rows it holds carry more BLOB bytes than this (it always holds one row).
constexpr std::size_t kReadAheadBytes = 16u << 20;
// A caller that finds no row again waits for this many (or the end, or all the thread may fetch), so that while
// the database reads more slowly than the caller works, the two sides hand over rows in runs instead of waking
// each other for every row; it waits at most kWakeWait for them.
constexpr std::size_t kWakeRows = 128;
constexpr std::chrono::milliseconds kWakeWait{2};
}  // namespace

struct Query::ReadAhead {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Row> rows;   // fetched, not taken yet
  std::deque<std::size_t> bytes;  // each one's BLOB bytes
  std::vector<Row> spare;  // taken and done with: their buffers are reused
  bool end = false;
  std::exception_ptr error;
  bool stop = false;
  std::uint64_t fetched = 0;  // rows fetched, the first row (fetched by Open) included
  std::uint64_t allowed = 0;
  std::size_t queuedBytes = 0;  // of the BLOBs read with the rows not taken yet
  std::vector<std::size_t> blobs;
  // Who sleeps on `changed`: each side wakes the other only when it sleeps and now has a reason to go on, so a
  // row handed over costs no system call while both sides are busy.
  bool producerWaiting = false;
  bool consumerWaiting = false;
  bool consumerWantsRun = false;  // the caller waits for a run of rows, not for the next one
  // Whether the caller found no row the last time it took one. It waits for a run of rows only when it finds
  // none twice in a row: reading is then the slower side. Once only is a hold at the limit just let on, or the
  // thread put off its core for a moment while the caller is the slower side: the caller waits for one row.
  bool dryBefore = false;
  std::thread thread;

  bool ProducerMayGo() const { return stop || (fetched < allowed && (rows.empty() || queuedBytes < kReadAheadBytes)); }
  bool ConsumerMayGo() const { return !rows.empty() || end || error; }
  // Whether the thread fetches no more rows until the caller takes some or lets it on.
  bool ProducerHeld() const { return fetched >= allowed || queuedBytes >= kReadAheadBytes; }
  bool RunReady() const { return rows.size() >= kWakeRows || end || error || stop || ProducerHeld(); }
};

void Query::SetReadAhead(bool on) {
  RequireClosed();
  readAheadWanted_ = on && forwardOnly_;
}

void Query::AllowReadAheadTo(std::uint64_t row) {
  readAheadLimit_ = row;
  if (!readAhead_) return;
  {
    std::lock_guard lock(readAhead_->mutex);
    readAhead_->allowed = row;
  }
  readAhead_->changed.notify_all();
}

void Query::ReadAheadBlobs(std::vector<std::size_t> columns) {
  readAheadBlobs_ = std::move(columns);
  if (!readAhead_) return;
  std::lock_guard lock(readAhead_->mutex);
  readAhead_->blobs = readAheadBlobs_;
}

bool Query::ReadAheadWaiting() const {
  if (!readAhead_) return false;
  std::lock_guard lock(readAhead_->mutex);
  return readAhead_->producerWaiting;
}

void Query::StartReadAhead() {
  readAhead_ = std::make_unique<ReadAhead>();
  ReadAhead& r = *readAhead_;
  r.allowed = readAheadLimit_;
  r.blobs = readAheadBlobs_;
  r.fetched = 1;  // Open fetched the first row itself
  // While the thread runs, only it touches the statement and its row buffers; it reads the BLOBs the caller
  // would read, so the database sees the same calls in the same order. The caller uses the rows it takes.
  r.thread = std::thread([this, &r] {
    for (;;) {
      Row row;
      std::vector<std::size_t> blobs;
      {
        std::unique_lock lock(r.mutex);
        while (!r.ProducerMayGo()) {
          r.producerWaiting = true;
          r.changed.wait(lock);
          r.producerWaiting = false;
        }
        if (r.stop) return;
        if (!r.spare.empty()) {
          row = std::move(r.spare.back());
          r.spare.pop_back();
        }
        blobs = r.blobs;
      }
      bool more = false;
      std::size_t bytes = 0;
      try {
        more = FetchInto(row);
      } catch (...) {
        std::lock_guard lock(r.mutex);
        r.error = std::current_exception();
        if (r.consumerWaiting) r.changed.notify_all();
        return;
      }
      if (more) {
        row.blobErrors.assign(row.values.size(), nullptr);
        for (std::size_t column : blobs) {
          if (column >= row.values.size() ||
              (row.pending[column] != ReadResult::Blob && row.pending[column] != ReadResult::Array))
            continue;
          try {
            ReadPendingValue(row, column);
            if (row.values[column].kind() == Value::Kind::Blob) bytes += row.values[column].AsBlob().bytes.size();
          } catch (...) {
            row.blobErrors[column] = std::current_exception();
          }
        }
      }
      std::lock_guard lock(r.mutex);
      if (more) {
        r.rows.push_back(std::move(row));
        r.bytes.push_back(bytes);
        r.queuedBytes += bytes;
        ++r.fetched;
      } else {
        r.end = true;
      }
      if (r.consumerWaiting && (!r.consumerWantsRun || r.RunReady())) r.changed.notify_all();
      if (!more) return;
    }
  });
}

void Query::StopReadAhead() noexcept {
  if (!readAhead_) return;
  {
    std::lock_guard lock(readAhead_->mutex);
    readAhead_->stop = true;
  }
  readAhead_->changed.notify_all();
  // A fetch under way ends first: the statement is not closed under it.
  if (readAhead_->thread.joinable()) readAhead_->thread.join();
  readAhead_.reset();
}

bool Query::TakeReadAhead() {
  if (!readAhead_) {
    try {
      StartReadAhead();
    } catch (const std::system_error&) {
      // No thread to be had: the rows are read on demand instead.
      readAhead_.reset();
      readAheadWanted_ = false;
      return FetchInto(rows_[0]);
    }
  }
  ReadAhead& r = *readAhead_;
  std::unique_lock lock(r.mutex);
  // A row wanted past the limit is fetched on demand, as without read-ahead.
  if (r.rows.empty() && !r.end && !r.error && r.fetched >= r.allowed) {
    r.allowed = r.fetched + 1;
    if (r.producerWaiting) r.changed.notify_all();
  }
  const bool dryBefore = std::exchange(r.dryBefore, r.rows.empty());
  if (r.rows.empty() && dryBefore) {
    const auto deadline = std::chrono::steady_clock::now() + kWakeWait;
    r.consumerWantsRun = true;
    while (!r.RunReady()) {
      r.consumerWaiting = true;
      const bool late = r.changed.wait_until(lock, deadline) == std::cv_status::timeout;
      r.consumerWaiting = false;
      if (late) break;
    }
    r.consumerWantsRun = false;
  }
  while (!r.ConsumerMayGo()) {
    r.consumerWaiting = true;
    r.changed.wait(lock);
    r.consumerWaiting = false;
  }
  if (!r.rows.empty()) {
    std::swap(rows_[0], r.rows.front());
    r.spare.push_back(std::move(r.rows.front()));
    r.rows.pop_front();
    r.queuedBytes -= r.bytes.front();
    r.bytes.pop_front();
    if (r.producerWaiting && r.ProducerMayGo()) r.changed.notify_all();
    return true;
  }
  if (r.error) std::rethrow_exception(r.error);
  return false;
}

void Query::ReadPendingValue(Row& row, std::size_t index) {
  const XSQLVAR& column = statement_->Column(index);
  if (row.pending[index] == ReadResult::Array) {
    const std::string relation(column.relname, static_cast<std::size_t>(column.relname_length));
    const std::string field(column.sqlname, static_cast<std::size_t>(column.sqlname_length));
    if (arrayShapes_.size() <= index) arrayShapes_.resize(index + 1);
    if (!arrayShapes_[index]) arrayShapes_[index] = LookupArray(database_.handle(), transaction_.handle(), relation, field);
    ReadArray(database_.handle(), transaction_.handle(), row.blobIds[index], relation, field, *arrayShapes_[index],
              row.values[index].ResetArray());
  } else {
    const bool isText = column.sqlsubtype == 1;
    // A text BLOB's character set is described in the scale.
    BlobData& blob = row.values[index].ResetBlob(isText, isText ? column.sqlscale & 0xFF : -1);
    ReadBlob(database_.handle(), transaction_.handle(), row.blobIds[index], blob);
  }
  row.pending[index] = ReadResult::Value;
}

Query::Query(Database& database, Transaction& transaction, std::string componentName, bool forwardOnly)
    : Dataset(database, transaction, std::move(componentName)), forwardOnly_(forwardOnly) {}

Query::~Query() {
  try {
    Close();
  } catch (...) {
    // A destructor never throws; the transaction's own end reports nothing either.
  }
  statement_.reset();
}

void Query::SetSQL(std::string sql) {
  Close();
  statement_.reset();
  arrayShapes_.clear();
  paramNames_.clear();
  columnNames_.clear();
  sql_ = std::move(sql);
}

void Query::SetSQLDialect(int dialect) {
  Close();
  statement_.reset();
  arrayShapes_.clear();
  paramNames_.clear();
  columnNames_.clear();
  dialect_ = dialect;
}

void Query::SetParam(std::string_view paramName, Value value) {
  for (auto& [name, stored] : params_) {
    if (SameName(name, paramName)) {
      stored = std::move(value);
      return;
    }
  }
  params_.emplace_back(UpperCase(paramName), std::move(value));
}

void Query::Prepare() {
  if (statement_) return;
  if (sql_.empty()) throw Error(name_ + ": SQL statement is empty");
  const std::string positional = RewriteParams(sql_, paramNames_);
  statement_ = std::make_unique<Statement>(database_.handle(), transaction_.handle(), positional,
                                           dialect_ != 0 ? dialect_ : database_.SqlDialect());
  columnNames_.clear();
  for (std::size_t i = 0; i < statement_->ColumnCount(); ++i) columnNames_.push_back(statement_->ColumnName(i));
}

void Query::BindParams() {
  for (std::size_t i = 0; i < paramNames_.size() && i < statement_->ParamCount(); ++i) {
    const Value* value = nullptr;
    for (const auto& [name, stored] : params_) {
      if (name == paramNames_[i]) value = &stored;
    }
    static const Value kNull;
    statement_->Bind(i, value != nullptr ? *value : kNull, transaction_.handle());
  }
}

bool Query::FetchInto(Row& row) {
  if (!statement_->Fetch()) return false;
  const std::size_t count = statement_->ColumnCount();
  row.values.resize(count);
  row.blobIds.resize(count);
  row.pending.resize(count);
  row.blobErrors.clear();
  for (std::size_t i = 0; i < count; ++i) row.pending[i] = statement_->Read(i, row.values[i], row.blobIds[i]);
  return true;
}

void Query::Open() {
  if (active_) return;
  BeginOpen();
  try {
    Prepare();
    if (!statement_->IsSelect()) throw Error(name_ + ": The statement returns no rows; run it with ExecSQL");
    BindParams();
    statement_->Execute(transaction_.handle());
    active_ = true;
    eof_ = false;
    rowPos_ = 0;
    if (forwardOnly_) {
      if (rows_.size() != 1) rows_.resize(1);  // the one row's buffers are reused for every fetch
      eof_ = !FetchInto(rows_[0]);
    } else {
      rows_.clear();
      for (;;) {
        rows_.emplace_back();
        if (!FetchInto(rows_.back())) break;
      }
      rows_.pop_back();
      statement_->CloseCursor();
      eof_ = rows_.empty();
    }
  } catch (...) {
    StopReadAhead();
    if (statement_) statement_->CloseCursor();
    AbortOpen();
    throw;
  }
}

void Query::Next() {
  RequireOpen();
  if (eof_) return;
  if (forwardOnly_) {
    eof_ = readAheadWanted_ ? !TakeReadAhead() : !FetchInto(rows_[0]);
  } else if (++rowPos_ >= rows_.size()) {
    rowPos_ = rows_.empty() ? 0 : rows_.size() - 1;
    eof_ = true;
  }
}

void Query::ExecSQL() {
  RequireClosed();
  const bool started = StartForStatement();
  try {
    Prepare();
    BindParams();
    statement_->Execute(transaction_.handle());
    statement_->CloseCursor();
  } catch (...) {
    FinishStatement(started, false);
    throw;
  }
  FinishStatement(started, true);
}

std::vector<std::string> Query::FieldNames() const { return statement_ ? columnNames_ : std::vector<std::string>{}; }

std::size_t Query::FieldCount() const { return statement_ ? columnNames_.size() : 0; }

int Query::FieldIndex(std::string_view fieldName) const {
  if (!statement_) return -1;
  for (std::size_t i = 0; i < columnNames_.size(); ++i) {
    if (SameName(columnNames_[i], fieldName)) return static_cast<int>(i);
  }
  return -1;
}

Query::Row& Query::CurrentRow() {
  RequireOpen();
  if (rows_.empty()) throw Error(name_ + ": No current record");
  return rows_[forwardOnly_ ? 0 : rowPos_];
}

const Value& Query::Field(std::size_t index) {
  Row& row = CurrentRow();
  if (index >= row.values.size()) throw Error(name_ + ": Field index " + std::to_string(index) + " out of range");
  if (row.pending[index] == ReadResult::Damaged) {
    throw Error(name_ + ": The value of field '" + columnNames_[index] + "' is damaged", ErrorKind::Conversion);
  }
  if (row.pending[index] == ReadResult::Array || row.pending[index] == ReadResult::Blob) {
    if (index < row.blobErrors.size() && row.blobErrors[index]) std::rethrow_exception(row.blobErrors[index]);
    try {
      ReadPendingValue(row, index);
    } catch (...) {
      // Asked for again, it fails the same way without another read of a damaged file.
      row.blobErrors.resize(row.values.size());
      row.blobErrors[index] = std::current_exception();
      throw;
    }
  }
  return row.values[index];
}

const Value& Query::FieldByName(std::string_view fieldName) {
  const int index = FieldIndex(fieldName);
  if (index < 0) throw Error(name_ + ": Field '" + std::string(fieldName) + "' not found");
  return Field(static_cast<std::size_t>(index));
}

void Query::DoClose() noexcept {
  StopReadAhead();
  if (statement_) statement_->CloseCursor();
  eof_ = true;
  if (!forwardOnly_) rows_.clear();
}

void Query::Unprepare() noexcept {
  statement_.reset();
  arrayShapes_.clear();
  columnNames_.clear();
}

}  // namespace db
