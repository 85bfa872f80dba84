/*
 * Wraps a prepared DSQL statement of the client library, together with the buffers its input and
 * output descriptors point into, and adds free functions for BLOBs, arrays and parameter names.
 * The constructor allocates and prepares the statement, sizes both descriptors, and gives each
 * column and parameter its own 8-byte-aligned slot area. Bind or BindArray then fill parameters,
 * Execute runs the statement (opening a cursor for a select), and Fetch fills the output buffers.
 * Read turns a column into a Value, or hands back the id of a BLOB or ARRAY for ReadBlob or
 * ReadArray to fetch. RewriteParams turns :Name markers into '?' and records the names in order,
 * so they can be matched to bind indexes.
 */
#include "db/statement.h"

#include "db/charset.h"
#include "db/client.h"
#include "db/error.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

namespace db {
namespace {

// The starting number of XSQLVAR slots in each descriptor. A statement with more columns or
// parameters than this is described a second time after Reserve.
constexpr short kInitialColumns = 20;

// An open BLOB handle; cancelled (write) or closed (read) if nobody finished it.
class BlobHandle {
 public:
  explicit BlobHandle(bool forWriting) : forWriting_(forWriting) {}
  // Acts only while Close has not already zeroed the handle. The status is ignored because a
  // destructor cannot report it.
  ~BlobHandle() {
    if (handle_ == 0) return;
    ISC_STATUS_ARRAY status{};
    // A write handle is cancelled, so a BLOB left half-written when WriteBlob throws is discarded
    // rather than kept.
    if (forWriting_) {
      Client().cancel_blob(status, &handle_);
    } else {
      Client().close_blob(status, &handle_);
    }
  }
  BlobHandle(const BlobHandle&) = delete;
  BlobHandle& operator=(const BlobHandle&) = delete;
  isc_blob_handle* get() { return &handle_; }
  // If Check throws here, handle_ stays nonzero, so the destructor still cancels or closes the
  // handle.
  void Close() {
    ISC_STATUS_ARRAY status{};
    Client().close_blob(status, &handle_);
    Check(status);
    handle_ = 0;
  }

 private:
  isc_blob_handle handle_ = 0;
  bool forWriting_;
};

// Computes 10 to the exponent by repeated multiplication; an exponent of 0 or below gives 1.
std::int64_t PowerOfTen(int exponent) {
  std::int64_t result = 1;
  while (exponent-- > 0) result *= 10;
  return result;
}

// A stored integer with the column's scale: whole numbers as Integer, scaled ones as the exact scaled integer.
void ReadScaled(std::int64_t raw, short scale, Value& value) {
  if (scale == 0) {
    value = Value::Integer(raw);
  } else if (scale > 0) {
    // A positive scale counts tens, hundreds and so on: a raw 5 with scale 2 becomes Integer 500.
    value = Value::Integer(raw * PowerOfTen(scale));
  } else {
    // A raw 12345 with scale -2 stays as the pair (12345, -2), that is 123.45, and never passes
    // through a double.
    value = Value::Scaled(raw, scale);
  }
}

// The character set of a text column; the collation travels in the sub-type's high byte.
int CharsetOf(const XSQLVAR& var) { return var.sqlsubtype & 0xFF; }

// Uses memcpy rather than a cast pointer, so reading a T from the raw buffer bytes raises no
// alignment or aliasing issue.
template <typename T>
T Load(const char* data) {
  T v;
  std::memcpy(&v, data, sizeof v);
  return v;
}

template <typename T>
void Store(char* data, T v) {
  std::memcpy(data, &v, sizeof v);
}

// Rounds a byte count up to whole 8-byte slots: 1 to 8 bytes give 1 slot, 9 give 2, and 0 gives 0.
std::size_t Slots(std::size_t bytes) { return (bytes + sizeof(std::int64_t) - 1) / sizeof(std::int64_t); }

}  // namespace

// Sizes the storage in max_align_t units, so the XSQLDA header sits suitably aligned, with room
// for at least one XSQLVAR. Earlier contents are discarded and sqld is reset to 0, so a describe
// call must follow.
void Descriptor::Reserve(short capacity) {
  const short n = std::max<short>(capacity, 1);
  storage_.assign((XSQLDA_LENGTH(n) + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t), std::max_align_t{});
  XSQLDA* da = get();
  da->version = SQLDA_VERSION1;
  da->sqln = n;
  da->sqld = 0;
}

Statement::Statement(isc_db_handle* database, isc_tr_handle* transaction, const std::string& sql, int dialect)
    : database_(database), dialect_(static_cast<unsigned short>(dialect)), out_(kInitialColumns), in_(kInitialColumns) {
  const ClientApi& api = Client();
  ISC_STATUS_ARRAY status{};
  api.dsql_allocate_statement(status, database_, &handle_);
  Check(status);
  // From here on the handle exists but the destructor will not run if the constructor throws, so
  // the catch below drops the handle itself.
  try {
    // A length of 0 means "up to the terminating NUL", which also covers texts longer than 64 KB.
    const auto length = static_cast<unsigned short>(sql.size() < 65536 ? sql.size() : 0);
    api.dsql_prepare(status, transaction, &handle_, length, sql.c_str(), dialect_, out_.get());
    Check(status);
    // The prepare call describes at most sqln columns but sets sqld to the real count. With 25
    // columns, the first pass fills 20 and reports 25, then Reserve(25) and a second describe fill
    // all 25.
    if (out_.get()->sqld > out_.get()->sqln) {
      out_.Reserve(out_.get()->sqld);
      api.dsql_describe(status, &handle_, dialect_, out_.get());
      Check(status);
    }
    // The prepare call does not describe inputs, so describe_bind always runs once, and runs again
    // only when there are more parameters than slots.
    api.dsql_describe_bind(status, &handle_, dialect_, in_.get());
    Check(status);
    if (in_.get()->sqld > in_.get()->sqln) {
      in_.Reserve(in_.get()->sqld);
      api.dsql_describe_bind(status, &handle_, dialect_, in_.get());
      Check(status);
    }

    // The answer holds the item code, then a 2-byte length read with vax_integer, then the type
    // itself. When the first byte is not the item, type_ is left as it was.
    const char items[] = {isc_info_sql_stmt_type};
    char answer[16] = {};
    api.dsql_sql_info(status, &handle_, sizeof items, items, sizeof answer, answer);
    Check(status);
    if (answer[0] == isc_info_sql_stmt_type) {
      const auto length = static_cast<short>(api.vax_integer(answer + 1, 2));
      type_ = static_cast<int>(api.vax_integer(answer + 3, length));
    }

    // Output buffers: one 8-byte-aligned area per column, a VARCHAR with its length word.
    std::vector<std::size_t> offsets;
    std::size_t total = 0;
    for (std::size_t i = 0; i < out_.size(); ++i) {
      offsets.push_back(total);
      const XSQLVAR& var = out_[i];
      // A VARCHAR(20) needs 20 bytes plus its 2-byte length word, so 22 bytes, which is 3 slots;
      // an INTEGER's 4 bytes take the 8-byte minimum, 1 slot. The offsets count buffer elements,
      // the same unit Slots returns.
      std::size_t bytes = static_cast<std::size_t>(var.sqllen);
      if ((var.sqltype & ~1) == SQL_VARYING) bytes += sizeof(short);
      total += Slots(std::max<std::size_t>(bytes, 8));
    }
    // Both buffers get at least one element, so data() yields a usable pointer even for a
    // statement with no columns.
    outData_.assign(std::max<std::size_t>(total, 1), 0);
    outNull_.assign(std::max<std::size_t>(out_.size(), 1), 0);
    for (std::size_t i = 0; i < out_.size(); ++i) {
      out_[i].sqldata = reinterpret_cast<char*>(outData_.data() + offsets[i]);
      // Every column with its NULL indicator, NOT NULL ones too: on a damaged page a record can hold NULL
      // there, and without the indicator the buffer's old bytes would pass for a value.
      out_[i].sqltype = static_cast<short>(out_[i].sqltype | 1);
      out_[i].sqlind = &outNull_[i];
    }

    total = 0;
    // Param keeps the described type, length, scale and sub-type because Bind overwrites the
    // XSQLVAR for each value; a NULL restores these, and text and BLOB binding consult them. Every
    // slot holds sqllen plus a length word, and at least 8 bytes.
    for (std::size_t i = 0; i < in_.size(); ++i) {
      const XSQLVAR& var = in_[i];
      params_.push_back(Param{var.sqltype, var.sqllen, var.sqlscale, var.sqlsubtype, total});
      total += Slots(std::max<std::size_t>(static_cast<std::size_t>(var.sqllen) + sizeof(short), 8));
    }
    inData_.assign(std::max<std::size_t>(total, 1), 0);
    inNull_.assign(std::max<std::size_t>(in_.size(), 1), 0);
    for (std::size_t i = 0; i < in_.size(); ++i) {
      in_[i].sqldata = reinterpret_cast<char*>(inData_.data() + params_[i].offset);
      in_[i].sqlind = &inNull_[i];
      in_[i].sqltype = static_cast<short>(params_[i].type | 1);
      // Parameters start out NULL, so any left unbound execute as NULL.
      inNull_[i] = -1;
    }
  } catch (...) {
    ISC_STATUS_ARRAY ignored{};
    api.dsql_free_statement(ignored, &handle_, DSQL_drop);
    throw;
  }
}

Statement::~Statement() {
  if (handle_ == 0) return;
  ISC_STATUS_ARRAY status{};
  Client().dsql_free_statement(status, &handle_, DSQL_drop);
}

bool Statement::IsSelect() const {
  return type_ == isc_info_sql_stmt_select || type_ == isc_info_sql_stmt_select_for_upd;
}

// An alias is preferred: "select NAME as N" gives "N". Both names are taken by their length
// fields, not read as C strings.
std::string Statement::ColumnName(std::size_t i) const {
  const XSQLVAR& var = out_[i];
  if (var.aliasname_length > 0) return std::string(var.aliasname, static_cast<std::size_t>(var.aliasname_length));
  return std::string(var.sqlname, static_cast<std::size_t>(var.sqlname_length));
}

// Rewrites the XSQLVAR to the type of the value being sent, not the described type, so the server
// converts from what it receives. For example, Integer 7 bound to a NUMERIC(9,2) goes as INT64 7
// with scale 0. Scale, sub-type and the NULL indicator are reset first, and only the cases that
// need them set them again.
void Statement::Bind(std::size_t index, const Value& value, isc_tr_handle* transaction) {
  XSQLVAR& var = in_[index];
  const Param& param = params_[index];
  char* scratch = reinterpret_cast<char*>(inData_.data() + param.offset);
  var.sqldata = scratch;
  var.sqlscale = 0;
  var.sqlsubtype = 0;
  inNull_[index] = 0;
  const short described = static_cast<short>(param.type & ~1);
  switch (value.kind()) {
    case Value::Kind::Null:
      // NULL puts back the described type, length, scale and sub-type, so the server sees the
      // parameter as it was described, with indicator -1.
      var.sqltype = static_cast<short>(param.type | 1);
      var.sqllen = param.length;
      var.sqlscale = param.scale;
      var.sqlsubtype = param.subType;
      inNull_[index] = -1;
      return;
    case Value::Kind::Integer:
      // For a BOOLEAN parameter the value goes as a single byte, any nonzero value as 1;
      // everywhere else as a 64-bit integer.
      if (described == SQL_BOOLEAN) {
        var.sqltype = SQL_BOOLEAN + 1;
        var.sqllen = 1;
        Store<unsigned char>(scratch, value.AsInteger() != 0 ? 1 : 0);
      } else {
        var.sqltype = SQL_INT64 + 1;
        var.sqllen = sizeof(std::int64_t);
        Store<std::int64_t>(scratch, value.AsInteger());
      }
      return;
    case Value::Kind::Double:
      var.sqltype = SQL_DOUBLE + 1;
      var.sqllen = sizeof(double);
      Store<double>(scratch, value.AsDouble());
      return;
    case Value::Kind::Fixed:
      var.sqltype = SQL_INT64 + 1;
      var.sqllen = sizeof(std::int64_t);
      // A Fixed value carries its own scale: (12345, -2) is sent as INT64 12345 with scale -2.
      var.sqlscale = static_cast<short>(value.AsScaled().scale);
      Store<std::int64_t>(scratch, value.AsScaled().value);
      return;
    case Value::Kind::DateTime: {
      var.sqltype = SQL_TIMESTAMP + 1;
      var.sqllen = sizeof(ISC_TIMESTAMP);
      const DateTime v = value.AsDateTime();
      Store<ISC_TIMESTAMP>(scratch, ISC_TIMESTAMP{v.days, v.fraction});
      return;
    }
    case Value::Kind::Time:
      var.sqltype = SQL_TYPE_TIME + 1;
      var.sqllen = sizeof(ISC_TIME);
      Store<ISC_TIME>(scratch, value.AsTime().fraction);
      return;
    case Value::Kind::Text: {
      const std::string& text = value.AsText();
      // sqllen is a short, so text longer than 32767 bytes cannot be described and is refused
      // before anything is sent.
      if (text.size() > static_cast<std::size_t>(std::numeric_limits<short>::max())) {
        throw Error("A text parameter is longer than 32767 bytes", ErrorKind::Conversion);
      }
      var.sqltype = SQL_TEXT + 1;
      var.sqllen = static_cast<short>(text.size());
      // The character set of a text parameter travels in its sub-type; keep the column's own.
      if (described == SQL_TEXT || described == SQL_VARYING) var.sqlsubtype = param.subType;
      // sqldata points at the Value's own string rather than at scratch, so nothing is copied; the
      // Value must outlive the Execute that sends it.
      var.sqldata = const_cast<char*>(text.data());
      return;
    }
    case Value::Kind::Blob: {
      const BlobData& blob = value.AsBlob();
      // The sub-type is the column's own for a BLOB parameter, and otherwise 1 for a text BLOB or
      // 0 for a binary one. The inline path is taken only for a BLOB column of sub-type 0 or 1
      // holding at most 32767 bytes.
      const short subType = described == SQL_BLOB ? param.subType : (blob.isText ? 1 : 0);
      if (described == SQL_BLOB && blob.bytes.size() <= 32767 && (subType == 0 || subType == 1)) {
        // A BLOB that fits goes as text of the column's own character set (bytes, for a binary BLOB): the
        // database writes it as the column's BLOB itself, without three calls to create, fill and close it.
        var.sqltype = SQL_TEXT + 1;
        var.sqllen = static_cast<short>(blob.bytes.size());
        var.sqlsubtype = subType == 1 ? static_cast<short>(param.scale & 0xFF) : static_cast<short>(1);
        var.sqldata = const_cast<char*>(blob.bytes.data());
        return;
      }
      // Any other BLOB, such as one of 40000 bytes, is created by WriteBlob in this transaction
      // now, before Execute, and only its id is sent.
      var.sqltype = SQL_BLOB + 1;
      var.sqllen = sizeof(ISC_QUAD);
      var.sqlsubtype = subType;
      Store<ISC_QUAD>(scratch, WriteBlob(database_, transaction, blob.bytes, subType));
      return;
    }
    case Value::Kind::Array:
      // ARRAY values cannot be bound here; they are written with WriteArray and the id is passed
      // to BindArray.
      throw Error("An ARRAY value is written by its table", ErrorKind::Conversion);
  }
}

// Sends an existing array id, such as the one WriteArray returns, through the parameter's scratch
// slot, and clears its NULL indicator.
void Statement::BindArray(std::size_t index, ISC_QUAD arrayId) {
  XSQLVAR& var = in_[index];
  char* scratch = reinterpret_cast<char*>(inData_.data() + params_[index].offset);
  var.sqldata = scratch;
  var.sqltype = SQL_ARRAY + 1;
  var.sqllen = sizeof(ISC_QUAD);
  var.sqlscale = 0;
  var.sqlsubtype = 0;
  inNull_[index] = 0;
  Store<ISC_QUAD>(scratch, arrayId);
}

// Closes any cursor left from an earlier run first, so a statement can be executed again. A
// procedure call with outputs uses execute2, which puts its single output row straight into the
// output buffers without a Fetch. A null input descriptor is passed when there are no parameters.
void Statement::Execute(isc_tr_handle* transaction) {
  const ClientApi& api = Client();
  CloseCursor();
  ISC_STATUS_ARRAY status{};
  XSQLDA* in = in_.size() > 0 ? in_.get() : nullptr;
  if (type_ == isc_info_sql_stmt_exec_procedure && out_.size() > 0) {
    api.dsql_execute2(status, transaction, &handle_, dialect_, in, out_.get());
  } else {
    api.dsql_execute(status, transaction, &handle_, dialect_, in);
  }
  Check(status);
  // The cursor is marked open only for selects, so CloseCursor frees only a cursor that actually
  // exists.
  cursorOpen_ = IsSelect();
}

bool Statement::Fetch() {
  ISC_STATUS_ARRAY status{};
  const ISC_STATUS result = Client().dsql_fetch(status, &handle_, dialect_, out_.get());
  // A return of 100 marks the end of the cursor and yields false without throwing; any other
  // failure reaches Check. The buffers keep the row until the next Fetch.
  if (result == 100) return false;
  Check(status);
  return true;
}

// DSQL_close closes only the cursor and keeps the prepared statement for reuse. The flag is
// cleared first and the status ignored, so this cannot throw.
void Statement::CloseCursor() noexcept {
  if (!cursorOpen_) return;
  cursorOpen_ = false;
  ISC_STATUS_ARRAY status{};
  Client().dsql_free_statement(status, &handle_, DSQL_close);
}

// Works on the last fetched row. It returns Value for a plain value or NULL, Damaged for an
// impossible VARCHAR length, and Blob or Array with the id in blobId, leaving value untouched in
// those two cases.
ReadResult Statement::Read(std::size_t i, Value& value, ISC_QUAD& blobId) const {
  const XSQLVAR& var = out_[i];
  if (*var.sqlind == -1) {
    value.Clear();
    return ReadResult::Value;
  }
  const char* data = var.sqldata;
  switch (var.sqltype & ~1) {
    case SQL_TEXT: {
      // A CHAR column of a multi-byte character set comes padded with blanks to its most bytes: the value is
      // its first (length in characters) characters, the blanks a shorter text is padded with included.
      const int charset = CharsetOf(var);
      const std::string_view text(data, static_cast<std::size_t>(var.sqllen));
      const int perCharacter = MaxBytesPerCharacter(charset);
      // With sqllen 12 and at most 4 bytes per character, the value is the first 3 characters, and
      // PrefixOfCharacters measures how many bytes they take.
      const std::size_t length = perCharacter == 1 ? text.size()
                                                   : PrefixOfCharacters(text, charset, text.size() / perCharacter);
      value.SetText(data, length, charset);
      break;
    }
    case SQL_VARYING: {
      // The length comes from the record as stored: on a damaged page it can be anything.
      const short length = Load<short>(data);
      // A VARCHAR(10) whose stored length reads 200 or -1 gives Damaged and a cleared value,
      // rather than reading past the column's slot.
      if (length < 0 || length > var.sqllen) {
        value.Clear();
        return ReadResult::Damaged;
      }
      value.SetText(data + sizeof(short), static_cast<std::size_t>(length), CharsetOf(var));
      break;
    }
    case SQL_SHORT:
      ReadScaled(Load<std::int16_t>(data), var.sqlscale, value);
      break;
    case SQL_LONG:
      ReadScaled(Load<std::int32_t>(data), var.sqlscale, value);
      break;
    case SQL_INT64:
      ReadScaled(Load<std::int64_t>(data), var.sqlscale, value);
      break;
    case SQL_FLOAT:
      value = Value::Double(Load<float>(data));
      break;
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
      // A dialect-1 NUMERIC stored as double carries its scale but holds the plain value.
      value = Value::Double(Load<double>(data));
      break;
    case SQL_TIMESTAMP: {
      const auto v = Load<ISC_TIMESTAMP>(data);
      value = Value::Date(DateTime{v.timestamp_date, v.timestamp_time});
      break;
    }
    case SQL_TYPE_DATE:
      value = Value::Date(DateTime{Load<ISC_DATE>(data), 0});
      break;
    case SQL_TYPE_TIME:
      value = Value::Time(TimeOfDay{Load<ISC_TIME>(data)});
      break;
    case SQL_BOOLEAN:
      // A BOOLEAN is read as Integer 1 or 0.
      value = Value::Integer(Load<unsigned char>(data) != 0 ? 1 : 0);
      break;
    case SQL_BLOB:
      blobId = Load<ISC_QUAD>(data);
      return ReadResult::Blob;
    case SQL_ARRAY:
      blobId = Load<ISC_QUAD>(data);
      return ReadResult::Array;
    default:
      // ARRAY and QUAD columns: the layer does not read their contents.
      value.Clear();
      break;
  }
  return ReadResult::Value;
}

// Opens the BLOB for reading and asks for the total length its header records. It then reads
// segments of up to 32768 bytes until the end. A result of isc_segment means only part of a
// segment fit in the buffer and the rest follows; it is not an error. If blob_info fails or its
// answer is malformed, stored stays empty and no length check is made.
void ReadBlob(isc_db_handle* database, isc_tr_handle* transaction, ISC_QUAD id, BlobData& blob) {
  const ClientApi& api = Client();
  ISC_STATUS_ARRAY status{};
  BlobHandle handle(false);
  api.open_blob2(status, database, transaction, handle.get(), &id, 0, nullptr);
  Check(status);
  // The length the BLOB's header gives, to check what its pages give against.
  std::optional<std::uint64_t> stored;
  const char items[] = {isc_info_blob_total_length};
  char info[32] = {};
  if (api.blob_info(status, handle.get(), sizeof items, items, sizeof info, info) == 0 &&
      info[0] == isc_info_blob_total_length) {
    const auto length = static_cast<short>(api.vax_integer(info + 1, 2));
    // Only a length field of 1 to 8 bytes is accepted; anything else skips the check.
    if (length > 0 && length <= 8)
      stored = static_cast<std::uint64_t>(api.vax_integer(info + 3, length)) & 0xFFFFFFFFu;
  }
  blob.bytes.clear();
  char segment[32768];
  for (;;) {
    unsigned short got = 0;
    const ISC_STATUS result = api.get_segment(status, handle.get(), &got, sizeof segment, segment);
    if (result == isc_segstr_eof) break;
    if (result != 0 && result != isc_segment) Check(status);
    blob.bytes.append(segment, got);
  }
  handle.Close();
  // When the pages give a different byte count than the header, for example 5000 recorded but 4096
  // read, the bytes are cleared and a Damaged error is thrown.
  if (stored && *stored != blob.bytes.size()) {
    const std::uint64_t read = blob.bytes.size();
    blob.bytes.clear();
    throw Error("The BLOB is damaged: its stored length is " + std::to_string(*stored) + " bytes, but " +
                    std::to_string(read) + " bytes were read",
                ErrorKind::Damaged);
  }
}

// The BLOB parameter block names the same sub-type, in low-then-high byte order, as both source
// and target. The bytes go in segments of at most 32768 bytes; empty bytes make no put_segment
// call and give an empty BLOB. If any Check throws, BlobHandle cancels the BLOB.
ISC_QUAD WriteBlob(isc_db_handle* database, isc_tr_handle* transaction, std::string_view bytes, short subType) {
  const ClientApi& api = Client();
  ISC_STATUS_ARRAY status{};
  BlobHandle handle(true);
  ISC_QUAD id{};
  // Source and target sub-type equal: the BLOB is created with the column's sub-type and no filter runs.
  const auto low = static_cast<char>(subType & 0xff);
  const auto high = static_cast<char>((subType >> 8) & 0xff);
  const char bpb[] = {isc_bpb_version1, isc_bpb_source_type, 2, low, high, isc_bpb_target_type, 2, low, high};
  api.create_blob2(status, database, transaction, handle.get(), &id, sizeof bpb, bpb);
  Check(status);
  constexpr std::size_t kSegment = 32768;
  // 70000 bytes are written as segments of 32768, 32768 and 4464.
  for (std::size_t at = 0; at < bytes.size(); at += kSegment) {
    const std::size_t length = std::min(kSegment, bytes.size() - at);
    api.put_segment(status, handle.get(), static_cast<unsigned short>(length), bytes.data() + at);
    Check(status);
  }
  handle.Close();
  return id;
}

namespace {

// The client library's array descriptor of a column: names as stored (at most 31 bytes), element type, bounds.
ISC_ARRAY_DESC ArrayDescriptor(const std::string& relation, const std::string& field, const ArrayData& shape) {
  ISC_ARRAY_DESC desc{};
  desc.array_desc_dtype = shape.dtype;
  desc.array_desc_scale = static_cast<ISC_SCHAR>(shape.scale);
  desc.array_desc_length = shape.length;
  // snprintf copies at most the field's size minus one byte and always terminates the string.
  std::snprintf(desc.array_desc_field_name, sizeof desc.array_desc_field_name, "%s", field.c_str());
  std::snprintf(desc.array_desc_relation_name, sizeof desc.array_desc_relation_name, "%s", relation.c_str());
  desc.array_desc_dimensions = static_cast<short>(shape.bounds.size());
  for (std::size_t d = 0; d < shape.bounds.size() && d < 16; ++d) {
    desc.array_desc_bounds[d].array_bound_lower = shape.bounds[d].first;
    desc.array_desc_bounds[d].array_bound_upper = shape.bounds[d].second;
  }
  return desc;
}

// The bytes of the whole array: the element's size times the number of elements.
std::size_t SliceBytes(const ArrayData& shape) { return shape.ElementCount() * shape.ElementBytes(); }

}  // namespace

// Asks the client library for the column's element type, scale, length and bounds. Text element
// types then look up their character set with a dialect-1 query of the system tables; if no row is
// found or the id is NULL, the result is kCharsetNone.
ArrayData LookupArray(isc_db_handle* database, isc_tr_handle* transaction, const std::string& relation,
                      const std::string& field) {
  // The client library's name fields hold at most 31 bytes.
  if (relation.size() > 31 || field.size() > 31) throw Error("The array column " + field + " has too long a name");
  ISC_ARRAY_DESC desc{};
  ISC_STATUS_ARRAY status{};
  std::string relationName = relation, fieldName = field;
  Client().array_lookup_bounds(status, database, transaction, relationName.c_str(), fieldName.c_str(), &desc);
  Check(status);
  ArrayData shape;
  shape.dtype = desc.array_desc_dtype;
  shape.scale = desc.array_desc_scale;
  shape.length = desc.array_desc_length;
  for (short d = 0; d < desc.array_desc_dimensions && d < 16; ++d)
    shape.bounds.emplace_back(desc.array_desc_bounds[d].array_bound_lower, desc.array_desc_bounds[d].array_bound_upper);
  switch (shape.dtype) {
    case blr_text:
    case blr_text2:
    case blr_varying:
    case blr_varying2:
    case blr_cstring:
    case blr_cstring2: {
      // The descriptor does not say the character set of text elements; the column's definition does.
      Statement charset(database, transaction,
                        "select f.RDB$CHARACTER_SET_ID from RDB$RELATION_FIELDS rf join RDB$FIELDS f on "
                        "f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE where rf.RDB$RELATION_NAME = ? and rf.RDB$FIELD_NAME = ?",
                        1);
      // Bind keeps a pointer to a text's bytes until Execute: the values must outlive it.
      const Value relationName = Value::Text(relation), fieldName = Value::Text(field);
      charset.Bind(0, relationName, transaction);
      charset.Bind(1, fieldName, transaction);
      charset.Execute(transaction);
      Value id;
      ISC_QUAD unused{};
      if (charset.Fetch()) charset.Read(0, id, unused);
      charset.CloseCursor();
      shape.charset = id.IsNull() ? kCharsetNone : static_cast<int>(id.AsInteger());
      break;
    }
    default:
      break;
  }
  return shape;
}

// Copies the shape into array and sizes the buffer for the whole array, so 10 INTEGER elements of
// 4 bytes give 40 bytes. If the client reports a shorter slice, the buffer is trimmed to that
// length.
void ReadArray(isc_db_handle* database, isc_tr_handle* transaction, ISC_QUAD id, const std::string& relation,
               const std::string& field, const ArrayData& shape, ArrayData& array) {
  array.dtype = shape.dtype;
  array.scale = shape.scale;
  array.length = shape.length;
  array.charset = shape.charset;
  array.bounds = shape.bounds;
  array.bytes.assign(SliceBytes(shape), '\0');
  ISC_ARRAY_DESC desc = ArrayDescriptor(relation, field, shape);
  auto length = static_cast<ISC_LONG>(array.bytes.size());
  ISC_STATUS_ARRAY status{};
  Client().array_get_slice(status, database, transaction, &id, &desc, array.bytes.data(), &length);
  Check(status);
  if (length >= 0 && static_cast<std::size_t>(length) < array.bytes.size()) array.bytes.resize(static_cast<std::size_t>(length));
}

// Pads or truncates a copy of the bytes with zero bytes to the full size the descriptor implies,
// so the client receives exactly that many. The new id it returns is what BindArray sends.
ISC_QUAD WriteArray(isc_db_handle* database, isc_tr_handle* transaction, const std::string& relation,
                    const std::string& field, const ArrayData& array) {
  ISC_ARRAY_DESC desc = ArrayDescriptor(relation, field, array);
  std::string bytes = array.bytes;
  bytes.resize(SliceBytes(array), '\0');
  auto length = static_cast<ISC_LONG>(bytes.size());
  ISC_QUAD id{};
  ISC_STATUS_ARRAY status{};
  Client().array_put_slice(status, database, transaction, &id, &desc, bytes.data(), &length);
  Check(status);
  return id;
}

namespace {

// EXECUTE BLOCK and the DDL of triggers, procedures and functions carry PSQL bodies, where :Name is a
// variable of the body and not a parameter of the statement.
bool HasPsqlBody(std::string_view sql) {
  // Collects up to four leading words made of letters only, skipping whitespace, and stops at the
  // first character that is neither. "create or alter trigger" finds TRIGGER; text that starts
  // with a comment or parenthesis yields no words and so false.
  std::vector<std::string> words;
  std::size_t i = 0;
  while (words.size() < 4 && i < sql.size()) {
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i])) != 0) ++i;
    const std::size_t start = i;
    while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])) != 0) ++i;
    if (i == start) break;
    words.push_back(UpperCase(sql.substr(start, i - start)));
  }
  if (words.size() >= 2 && words[0] == "EXECUTE" && words[1] == "BLOCK") return true;
  if (words.empty() || (words[0] != "CREATE" && words[0] != "ALTER" && words[0] != "RECREATE")) return false;
  for (std::size_t w = 1; w < words.size(); ++w) {
    if (words[w] == "TRIGGER" || words[w] == "PROCEDURE" || words[w] == "FUNCTION" || words[w] == "PACKAGE") {
      return true;
    }
  }
  return false;
}

}  // namespace

// Copies the text, replacing each :Name outside quotes and comments with '?' and appending the
// upper-cased name to names. A repeated name is recorded once for each '?': "where A = :id and B =
// :Id" gives two '?' and names {ID, ID}. A PSQL body is returned unchanged, with names empty.
std::string RewriteParams(std::string_view sql, std::vector<std::string>& names) {
  names.clear();
  if (HasPsqlBody(sql)) return std::string(sql);
  std::string result;
  result.reserve(sql.size());
  auto identChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$';
  };
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      // A quoted text; a doubled quote stays inside it.
      std::size_t end = i + 1;
      while (end < sql.size()) {
        if (sql[end] == c) {
          if (end + 1 < sql.size() && sql[end + 1] == c) {
            end += 2;
            continue;
          }
          break;
        }
        ++end;
      }
      // A quote that is never closed runs to the end of the text.
      end = std::min(end + 1, sql.size());
      result.append(sql.substr(i, end - i));
      i = end;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      // A line comment runs up to the newline, which the next pass copies; with no newline it runs
      // to the end.
      const std::size_t end = std::min(sql.find('\n', i), sql.size());
      result.append(sql.substr(i, end - i));
      i = end;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      const std::size_t close = sql.find("*/", i + 2);
      const std::size_t end = close == std::string_view::npos ? sql.size() : close + 2;
      result.append(sql.substr(i, end - i));
      i = end;
    } else if (c == ':' && i + 1 < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i + 1])) != 0) {
      // A name begins with a letter: the colon of an array's bounds ([1:3]) is no parameter.
      std::size_t end = i + 1;
      while (end < sql.size() && identChar(sql[end])) ++end;
      names.push_back(UpperCase(sql.substr(i + 1, end - i - 1)));
      result += '?';
      i = end;
    } else {
      result += c;
      ++i;
    }
  }
  return result;
}

// Folds each byte with std::toupper under the current C locale.
std::string UpperCase(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return result;
}

}  // namespace db
