#pragma once
// Internal to the layer: a prepared statement with its descriptors, BLOB transfer, and the rewriting of named
// parameters. A Statement must not outlive its attachment.

#include "db/value.h"

#include <ibase.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace db {

// An XSQLDA whose memory it owns; grows on demand for the count the server describes.
class Descriptor {
 public:
  explicit Descriptor(short capacity = 0) { Reserve(capacity); }
  void Reserve(short capacity);
  XSQLDA* get() { return reinterpret_cast<XSQLDA*>(storage_.data()); }
  const XSQLDA* get() const { return reinterpret_cast<const XSQLDA*>(storage_.data()); }
  std::size_t size() const { return static_cast<std::size_t>(get()->sqld); }
  XSQLVAR& operator[](std::size_t i) { return get()->sqlvar[i]; }
  const XSQLVAR& operator[](std::size_t i) const { return get()->sqlvar[i]; }

 private:
  std::vector<std::max_align_t> storage_;
};

class Statement {
 public:
  // Allocates and prepares sql (positional ? parameters) with the given SQL dialect inside the given
  // transaction, and describes its columns and parameters. It is executed and fetched in that dialect.
  Statement(isc_db_handle* database, isc_tr_handle* transaction, const std::string& sql, int dialect);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  int Type() const { return type_; }
  bool IsSelect() const;

  std::size_t ColumnCount() const { return out_.size(); }
  const XSQLVAR& Column(std::size_t i) const { return out_[i]; }
  std::string ColumnName(std::size_t i) const;  // the alias, or the column's name
  std::size_t ParamCount() const { return in_.size(); }

  // Binds a parameter. Text goes as SQL_TEXT of exactly its length and must outlive Execute; a BLOB value is
  // written as a new BLOB in the transaction now.
  void Bind(std::size_t index, const Value& value, isc_tr_handle* transaction);
  void Bind(std::size_t index, Value&& value, isc_tr_handle* transaction) = delete;  // would not outlive Execute

  // Binds an ARRAY parameter to an array already written (WriteArray).
  void BindArray(std::size_t index, ISC_QUAD arrayId);

  // Executes; a SELECT leaves its cursor open for Fetch. A stored procedure's output lands in the columns.
  void Execute(isc_tr_handle* transaction);
  // Fetches the next row into the column buffers; false at the end of the data.
  bool Fetch();
  void CloseCursor() noexcept;

  // Converts the current row's column into value (see ReadResult).
  ReadResult Read(std::size_t i, Value& value, ISC_QUAD& blobId) const;

 private:
  isc_db_handle* database_;
  unsigned short dialect_;
  isc_stmt_handle handle_ = 0;
  int type_ = 0;
  bool cursorOpen_ = false;
  Descriptor out_;
  Descriptor in_;
  std::vector<std::int64_t> outData_;
  std::vector<short> outNull_;
  // Per parameter: its described type (restored for a NULL) and an 8-byte-aligned scratch area.
  struct Param {
    short type, length, scale, subType;
    std::size_t offset;
  };
  std::vector<Param> params_;
  std::vector<std::int64_t> inData_;
  std::vector<short> inNull_;
};

// Reads a whole BLOB into blob.bytes (keeping the buffer's capacity).
void ReadBlob(isc_db_handle* database, isc_tr_handle* transaction, ISC_QUAD id, BlobData& blob);
// Writes bytes as a new BLOB of the given sub-type and returns its id.
ISC_QUAD WriteBlob(isc_db_handle* database, isc_tr_handle* transaction, std::string_view bytes, short subType);

// The element type and bounds of a column's ARRAY, as the database describes them (no bytes).
ArrayData LookupArray(isc_db_handle* database, isc_tr_handle* transaction, const std::string& relation,
                      const std::string& field);
// Reads the whole array of the given id; shape as LookupArray gave it for that column.
void ReadArray(isc_db_handle* database, isc_tr_handle* transaction, ISC_QUAD id, const std::string& relation,
               const std::string& field, const ArrayData& shape, ArrayData& array);
// Writes the array as a new one of the column and returns its id.
ISC_QUAD WriteArray(isc_db_handle* database, isc_tr_handle* transaction, const std::string& relation,
                    const std::string& field, const ArrayData& array);

// Replaces each :Name outside quotes and comments by ? and returns the names in order, upper case. Text with a
// PSQL body (EXECUTE BLOCK, CREATE TRIGGER/PROCEDURE/FUNCTION ...) is left as it is: :Name there is a variable.
std::string RewriteParams(std::string_view sql, std::vector<std::string>& names);

std::string UpperCase(std::string_view text);

}  // namespace db
