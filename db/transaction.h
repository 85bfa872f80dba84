#pragma once
// A transaction on a database connection; the datasets opened on it are closed when it ends.

#include "db/database.h"

#include <ibase.h>

#include <string>
#include <vector>

namespace db {

class Dataset;

class Transaction {
 public:
  Transaction(Database& database, std::string componentName);
  ~Transaction();  // rolls back silently if still active
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  const std::string& name() const { return name_; }
  Database& database() { return database_; }

  void StartTransaction();  // default transaction parameters
  // Closes every dataset bound to this transaction, then commits. "Transaction is not active" when inactive.
  void Commit();
  void CommitRetaining();
  void Rollback();
  bool InTransaction() const { return handle_ != 0; }

  isc_tr_handle* handle() { return &handle_; }

 private:
  friend class Database;
  friend class Dataset;
  // Ends the transaction without raising: commit, and roll back if that fails.
  void EndQuietly() noexcept;
  // Called when a dataset that started this transaction closes: commits when nothing else on it is open.
  void DatasetClosed(Dataset* starter) noexcept(false);
  bool AnyOpenExcept(const Dataset* dataset) const;
  void CloseDatasets() noexcept;

  Database& database_;
  std::string name_;
  isc_tr_handle handle_ = 0;
  std::vector<Dataset*> datasets_;
};

}  // namespace db
