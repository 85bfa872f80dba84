#pragma once
// What a query and the destination table share: their connection, transaction and open state.

#include "db/database.h"
#include "db/transaction.h"

#include <string>

namespace db {

// A prepared statement with its descriptors; owned by a Query or Table.
class Statement;

// What queries and the table share: binding to a connection and transaction, open/close, and the rule that
// opening on an inactive transaction starts it and closing the dataset that started it commits it.
class Dataset {
 public:
  Dataset(Database& database, Transaction& transaction, std::string componentName);
  virtual ~Dataset();
  Dataset(const Dataset&) = delete;
  Dataset& operator=(const Dataset&) = delete;

  const std::string& name() const { return name_; }
  Database& Connection() { return database_; }
  bool Active() const { return active_; }
  // Never throws for a dataset that is not open.
  void Close();

 protected:
  // Starts the transaction if needed, remembering that this dataset started it.
  void BeginOpen();
  // After a failed open: ends the transaction this dataset started, if nothing else on it is open.
  void AbortOpen() noexcept;
  // Closes without ending the transaction (used by the transaction's own Commit and Rollback).
  void CloseSilently() noexcept;
  virtual void DoClose() noexcept = 0;
  // Drops prepared statements before the attachment goes away.
  virtual void Unprepare() noexcept {}
  // For a statement that returns no rows: starts the transaction if needed (true when it did so), and
  // afterwards ends what it started when nothing else is open (commit; quietly after a failure).
  bool StartForStatement();
  void FinishStatement(bool started, bool succeeded);
  void RequireOpen() const;    // "Cannot perform this operation on a closed dataset"
  void RequireClosed() const;  // "Cannot perform this operation on an open dataset"
  Database& database_;
  Transaction& transaction_;
  std::string name_;
  bool active_ = false;
  bool startedTransaction_ = false;

 private:
  friend class Transaction;
  friend class Database;
};

}  // namespace db
