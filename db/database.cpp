/*
 * Keeps the attachment, its transactions and its datasets tied together through plain pointer
 * lists. A Transaction or Dataset constructor adds itself to its owners' lists, and its destructor
 * removes itself, so each one must be destroyed before the Database it names. A dataset that finds
 * its transaction inactive starts it and remembers doing so. When that dataset closes and no other
 * dataset of the transaction is still open, the transaction commits. Disconnect and Abandon use
 * these lists to close every dataset and end every active transaction before they detach.
 */
#include "db/database.h"

#include "db/client.h"
#include "db/dataset.h"
#include "db/error.h"
#include "db/query.h"
#include "db/secret.h"
#include "db/sql_name.h"
#include "db/transaction.h"

#include <algorithm>

namespace db {
namespace {

// std::erase removes every entry equal to item, so a pointer that was added twice still leaves the
// list.
void Remove(std::vector<Transaction*>& list, Transaction* item) { std::erase(list, item); }
void Remove(std::vector<Dataset*>& list, Dataset* item) { std::erase(list, item); }

// Doubles each single quote so the text stays one SQL string literal, e.g. O'Neil becomes
// 'O''Neil'.
std::string Quoted(const std::string& text) {
  std::string result = "'";
  for (char c : text) {
    result += c;
    if (c == '\'') result += '\'';
  }
  return result + "'";
}

// The length is one byte, so text longer than 255 bytes is cut to its first 255 bytes; the length
// byte and the bytes sent then agree.
void AppendDpbText(std::string& dpb, char item, const std::string& text) {
  dpb += item;
  dpb += static_cast<char>(std::min<std::size_t>(text.size(), 255));
  dpb.append(text, 0, 255);
}

}  // namespace

// ---- Database ----

Database::Database(std::string componentName) : name_(std::move(componentName)) { Client(); }

// Disconnect runs first, while the handle is still valid, so datasets and transactions end before
// the attachment goes.
Database::~Database() {
  Disconnect();
  WipeSecret(password_);
}

void Database::SetDatabaseName(std::string path) {
  if (Connected()) throw Error(name_ + ": Cannot change the database name while connected");
  path_ = std::move(path);
}

void Database::SetCredentials(std::string userName, std::string password) {
  userName_ = std::move(userName);
  WipeSecret(password_);
  password_ = std::move(password);
}

void Database::CheckConnected() const {
  if (!Connected()) throw Error("Cannot perform operation -- DB is not open");
}

void Database::Connect() {
  if (Connected()) return;
  const ClientApi& api = Client();
  // Builds the parameter buffer afresh on each attempt, because it is wiped after use. It returns
  // false and sets handle_ to 0 when the attach fails, leaving the object unconnected.
  auto attach = [&](bool noDatabaseTriggers, ISC_STATUS* status) {
    std::string dpb(1, static_cast<char>(isc_dpb_version1));
    AppendDpbText(dpb, isc_dpb_user_name, userName_);
    AppendDpbText(dpb, isc_dpb_password, password_);
    auto appendFlag = [&](char item, bool value) {
      dpb += item;
      // A flag item is the item byte, a length byte of 1, then 0 or 1.
      dpb += '\1';
      dpb += static_cast<char>(value ? 1 : 0);
    };
    if (noGarbageCollect_) {
      dpb += static_cast<char>(isc_dpb_no_garbage_collect);
      dpb += '\0';
      // The option keeps this attachment from collecting old record versions, but the engine's background
      // collector can still rewrite the pages of old versions the engine meets in its own look-ups (the name
      // of a generator in RDB$GENERATORS, for one). Cooperative collection alone, which the option turns off,
      // runs no such thread. The engine takes the setting from the attachment that opens the file.
      const std::string config = "GCPolicy = cooperative";
      dpb += static_cast<char>(isc_dpb_config);
      // The length goes in a single byte, which is enough for this short fixed text.
      dpb += static_cast<char>(config.size());
      dpb += config;
    }
    // A database with LINGER set would stay open in this process after the detach, and the engine would then
    // refuse the next process that opens it (a worker after the front end's check): every attachment lets go
    // of the file when it ends.
    dpb += static_cast<char>(isc_dpb_nolinger);
    dpb += '\0';
    if (noDatabaseTriggers) appendFlag(isc_dpb_no_db_triggers, true);
    if (forcedWrites_) appendFlag(isc_dpb_force_write, *forcedWrites_);
    // The path goes with its length, so leading and trailing blanks stay part of it.
    api.attach_database(status, static_cast<short>(path_.size()), path_.data(), &handle_,
                        static_cast<short>(dpb.size()), dpb.data());
    WipeSecret(dpb);  // it holds the password
    // The status vector holds an error when it starts with isc_arg_gds followed by a nonzero code.
    const bool failed = status[0] == isc_arg_gds && status[1] != 0;
    if (failed) handle_ = 0;
    return !failed;
  };
  ISC_STATUS_ARRAY status{};
  if (!attach(noDatabaseTriggers_, status)) {
    // Only the owner and administrators may leave the database's triggers out; anyone else gets them.
    if (!noDatabaseTriggers_ || status[1] != isc_adm_task_denied) Check(status);
    // The second attempt leaves out isc_dpb_no_db_triggers; if it also fails, Check throws its
    // error.
    ISC_STATUS_ARRAY again{};
    if (!attach(false, again)) Check(again);
  }

  // The answer is the item byte, a two-byte length, then the value, all read with vax_integer. The
  // dialect stays 1 when the call fails or the item is missing.
  const char items[] = {isc_info_db_sql_dialect, isc_info_end};
  char answer[32] = {};
  api.database_info(status, &handle_, sizeof items, items, sizeof answer, answer);
  databaseDialect_ = 1;
  if (status[1] == 0 && answer[0] == isc_info_db_sql_dialect) {
    const auto length = static_cast<short>(api.vax_integer(answer + 1, 2));
    databaseDialect_ = static_cast<int>(api.vax_integer(answer + 3, length));
  }
}

// Uses the same answer layout as the dialect query in Connect, but throws here instead of falling
// back to a default.
bool Database::ForcedWrites() {
  CheckConnected();
  const char items[] = {isc_info_forced_writes, isc_info_end};
  char answer[32] = {};
  ISC_STATUS_ARRAY status{};
  Client().database_info(status, &handle_, sizeof items, items, sizeof answer, answer);
  Check(status);
  if (answer[0] != isc_info_forced_writes) throw Error(name_ + ": the database did not say whether it forces writes");
  const auto length = static_cast<short>(Client().vax_integer(answer + 1, 2));
  return Client().vax_integer(answer + 3, length) != 0;
}

// Datasets are closed and unprepared first, so their statements are freed while the attachment
// still exists. Active transactions then end through EndQuietly, which commits or falls back to a
// rollback. Errors from the detach are ignored.
void Database::Disconnect() noexcept {
  if (!Connected()) return;
  for (Dataset* dataset : datasets_) {
    dataset->CloseSilently();
    dataset->Unprepare();
  }
  for (Transaction* transaction : transactions_) {
    if (transaction->InTransaction()) transaction->EndQuietly();
  }
  ISC_STATUS_ARRAY status{};
  Client().detach_database(status, &handle_);
  handle_ = 0;
}

// Like Disconnect, but every active transaction is rolled back instead of committed. The status of
// each call is ignored.
void Database::Abandon() noexcept {
  if (!Connected()) return;
  for (Dataset* dataset : datasets_) {
    dataset->CloseSilently();
    dataset->Unprepare();
  }
  ISC_STATUS_ARRAY status{};
  for (Transaction* transaction : transactions_) {
    if (!transaction->InTransaction()) continue;
    Client().rollback_transaction(status, &transaction->handle_);
    transaction->handle_ = 0;
  }
  Client().detach_database(status, &handle_);
  handle_ = 0;
}

namespace {

// Each row of a listing of names, its columns' trailing blanks removed, on a private transaction of the
// connection, which it commits.
std::vector<std::vector<std::string>> ListNames(Database& database, const std::string& sql) {
  database.CheckConnected();
  Transaction transaction(database, database.name() + ".TableListing");
  Query query(database, transaction, database.name() + ".TableListing");
  query.SetSQL(sql);
  std::vector<std::vector<std::string>> rows;
  query.Open();
  // Each field goes through NameFromEngine, so rows hold names without the engine's padding.
  while (!query.Eof()) {
    auto& row = rows.emplace_back();
    for (std::size_t i = 0; i < query.FieldCount(); ++i) {
      row.push_back(NameFromEngine(query.Field(i).AsText()));
    }
    query.Next();
  }
  query.Close();  // commits the listing's transaction, which the query started
  if (transaction.InTransaction()) transaction.Commit();
  return rows;
}

}  // namespace

std::vector<std::string> Database::TableNames() {
  std::vector<std::string> names;
  // Base tables only: views have RDB$VIEW_BLR set, and system tables have a nonzero flag.
  for (auto& row : ListNames(*this,
                             "Select RDB$RELATION_NAME from RDB$RELATIONS  where RDB$VIEW_BLR is NULL and "
                             "RDB$SYSTEM_FLAG = 0 ORDER BY RDB$RELATION_NAME"))
    names.push_back(std::move(row.at(0)));
  return names;
}

std::vector<std::pair<std::string, std::string>> Database::ExternalTables() {
  std::vector<std::pair<std::string, std::string>> tables;
  // coalesce counts a NULL system flag as a user table.
  for (auto& row : ListNames(*this,
                             "Select RDB$RELATION_NAME, RDB$EXTERNAL_FILE from RDB$RELATIONS where "
                             "RDB$EXTERNAL_FILE is not NULL and coalesce(RDB$SYSTEM_FLAG, 0) = 0 ORDER BY "
                             "RDB$RELATION_NAME"))
    tables.emplace_back(std::move(row.at(0)), std::move(row.at(1)));
  return tables;
}

// Runs CREATE DATABASE with null database and transaction handles. A statement length of 0 means
// the text ends at its terminating zero. The attachment this creates is detached at once.
void Database::Create(const std::string& path, const std::string& userName, const std::string& password,
                      int pageSize) {
  const ClientApi& api = Client();
  const std::string sql = "CREATE DATABASE " + Quoted(path) + " USER " + Quoted(userName) + " PASSWORD " +
                          Quoted(password) + " PAGE_SIZE " + std::to_string(pageSize);
  isc_db_handle database = 0;
  isc_tr_handle transaction = 0;
  ISC_STATUS_ARRAY status{};
  api.dsql_execute_immediate(status, &database, &transaction, 0, sql.c_str(), 1, nullptr);
  Check(status);
  api.detach_database(status, &database);
  Check(status);
}

// ---- Transaction ----

Transaction::Transaction(Database& database, std::string componentName)
    : database_(database), name_(std::move(componentName)) {
  // Registration lets Disconnect and Abandon reach this transaction through the database.
  database_.transactions_.push_back(this);
}

// An active transaction is rolled back. The datasets' startedTransaction_ flags are then cleared,
// so none of them calls back into this object after it is gone.
Transaction::~Transaction() {
  if (InTransaction()) {
    CloseDatasets();
    ISC_STATUS_ARRAY status{};
    Client().rollback_transaction(status, &handle_);
    handle_ = 0;
  }
  for (Dataset* dataset : datasets_) dataset->startedTransaction_ = false;
  Remove(database_.transactions_, this);
}

void Transaction::StartTransaction() {
  database_.CheckConnected();
  if (InTransaction()) throw Error("Transaction is active");
  // The client library's layout of a transaction element: attachment, parameter length, parameters.
  struct TransactionElement {
    isc_db_handle* database;
    int length;
    const char* parameters;
  };
  // One element and no parameters, so the transaction covers only this attachment.
  TransactionElement element{database_.handle(), 0, nullptr};  // no parameters: the server's defaults
  ISC_STATUS_ARRAY status{};
  Client().start_multiple(status, &handle_, 1, &element);
  // The handle is reset before throwing, so InTransaction stays false after a failed start.
  if (status[0] == isc_arg_gds && status[1] != 0) {
    handle_ = 0;
    Check(status);
  }
}

// handle_ is cleared only after Check passes, so a failed commit leaves the transaction active,
// though its datasets are already closed.
void Transaction::Commit() {
  if (!InTransaction()) throw Error("Transaction is not active");
  CloseDatasets();
  ISC_STATUS_ARRAY status{};
  Client().commit_transaction(status, &handle_);
  Check(status);
  handle_ = 0;
}

// The handle and the open datasets stay as they are, with the work committed.
void Transaction::CommitRetaining() {
  if (!InTransaction()) throw Error("Transaction is not active");
  ISC_STATUS_ARRAY status{};
  Client().commit_retaining(status, &handle_);
  Check(status);
}

void Transaction::Rollback() {
  if (!InTransaction()) throw Error("Transaction is not active");
  CloseDatasets();
  ISC_STATUS_ARRAY status{};
  Client().rollback_transaction(status, &handle_);
  Check(status);
  handle_ = 0;
}

// handle_ ends at 0 whether the commit, the fallback rollback, or neither succeeded.
void Transaction::EndQuietly() noexcept {
  if (!InTransaction()) return;
  CloseDatasets();
  ISC_STATUS_ARRAY status{};
  Client().commit_transaction(status, &handle_);
  if (status[0] == isc_arg_gds && status[1] != 0) {
    ISC_STATUS_ARRAY ignored{};
    Client().rollback_transaction(ignored, &handle_);
  }
  handle_ = 0;
}

// Can throw from Commit. Close calls this only after it has cleared the starter's own flags.
void Transaction::DatasetClosed(Dataset* starter) noexcept(false) {
  if (InTransaction() && !AnyOpenExcept(starter)) Commit();
}

bool Transaction::AnyOpenExcept(const Dataset* dataset) const {
  return std::any_of(datasets_.begin(), datasets_.end(),
                     [&](const Dataset* d) { return d != dataset && d->Active(); });
}

void Transaction::CloseDatasets() noexcept {
  for (Dataset* dataset : datasets_) dataset->CloseSilently();
}

// ---- Dataset ----

Dataset::Dataset(Database& database, Transaction& transaction, std::string componentName)
    : database_(database), transaction_(transaction), name_(std::move(componentName)) {
  database_.datasets_.push_back(this);
  transaction_.datasets_.push_back(this);
}

Dataset::~Dataset() {
  // A derived class has closed itself already; only the bookkeeping is left.
  Remove(transaction_.datasets_, this);
  Remove(database_.datasets_, this);
}

// active_ is cleared before DatasetClosed runs, so the CloseDatasets inside Commit skips this
// dataset's DoClose. A dataset that did not start the transaction leaves it running.
void Dataset::Close() {
  if (!active_) return;
  DoClose();
  active_ = false;
  const bool started = startedTransaction_;
  startedTransaction_ = false;
  if (started) transaction_.DatasetClosed(this);
}

// Never commits or ends the transaction; it only drops the dataset's claim to having started it.
void Dataset::CloseSilently() noexcept {
  if (active_) DoClose();
  active_ = false;
  startedTransaction_ = false;
}

// startedTransaction_ is set only when this call started the transaction, so only that dataset's
// Close commits it.
void Dataset::BeginOpen() {
  database_.CheckConnected();
  if (!transaction_.InTransaction()) {
    transaction_.StartTransaction();
    startedTransaction_ = true;
  }
}

// For an open that failed after BeginOpen: a transaction this dataset started ends quietly unless
// another of its datasets is still open.
void Dataset::AbortOpen() noexcept {
  active_ = false;
  if (!startedTransaction_) return;
  startedTransaction_ = false;
  if (!transaction_.AnyOpenExcept(this)) transaction_.EndQuietly();
}

// The returned flag goes back to FinishStatement, which ends the transaction only if this call
// started it.
bool Dataset::StartForStatement() {
  database_.CheckConnected();
  if (transaction_.InTransaction()) return false;
  transaction_.StartTransaction();
  return true;
}

// A transaction someone else started, or one that another dataset still reads, is left running.
// Otherwise success commits it and failure ends it through EndQuietly.
void Dataset::FinishStatement(bool started, bool succeeded) {
  if (!started || transaction_.AnyOpenExcept(this)) return;
  if (succeeded) {
    transaction_.Commit();
  } else {
    transaction_.EndQuietly();
  }
}

void Dataset::RequireOpen() const {
  if (!active_) throw Error(name_ + ": Cannot perform this operation on a closed dataset");
}

void Dataset::RequireClosed() const {
  if (active_) throw Error(name_ + ": Cannot perform this operation on an open dataset");
}

}  // namespace db
