// The least work the salvage can do over the same client library, as the benchmark's yardstick: per table
// one forward-only "select *", one INSERT prepared once and executed per row with every column bound to the
// fetched row's own buffers, BLOBs copied by stream, a hard commit every 501 rows; masters before details;
// then the generators. No value rules, no per-field guards, no reporting. Forced writes are treated as the
// command treats them: a destination that forces writes has them off during the copy, on again at the end,
// and the file is flushed to the disk before the program ends.
// Usage: bench-baseline SOURCE DESTINATION   (user SYSDBA; password from ISC_PASSWORD, default empty)

#include <ibase.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// Only a status vector whose first element is 1 and second is non-zero counts as an error. The
// loop prints every message that fb_interpret walks out of it, then the process exits with status
// 2 without detaching or committing anything.
void Check(const ISC_STATUS* status, const char* what) {
  if (status[0] != 1 || status[1] == 0) return;
  std::fprintf(stderr, "baseline: %s failed:", what);
  char text[1024];
  const ISC_STATUS* p = status;
  while (fb_interpret(text, sizeof text, &p) > 0) std::fprintf(stderr, " %s", text);
  std::fprintf(stderr, "\n");
  std::exit(2);
}

// forcedWrites: -1 leaves the database's setting alone, 0 or 1 sets it.
isc_db_handle Attach(const std::string& path, bool noGarbageCollect, int forcedWrites = -1) {
  const char* password = std::getenv("ISC_PASSWORD");
  // The parameter buffer starts with its version byte; each item after it is a tag, one length
  // byte and the text, so a user name or password must stay within 255 bytes.
  std::string dpb(1, static_cast<char>(isc_dpb_version1));
  auto add = [&](char item, const std::string& text) {
    dpb += item;
    dpb += static_cast<char>(text.size());
    dpb += text;
  };
  add(isc_dpb_user_name, "SYSDBA");
  add(isc_dpb_password, password != nullptr ? password : "");
  // A tag with a zero length byte: the source is read without garbage collection.
  if (noGarbageCollect) dpb += std::string{static_cast<char>(isc_dpb_no_garbage_collect), '\0'};
  // A tag, length 1 and a value byte of 0 or 1, which sets the database's forced-writes mode for
  // this and later attachments.
  if (forcedWrites >= 0) dpb += std::string{static_cast<char>(isc_dpb_force_write), '\1', static_cast<char>(forcedWrites)};
  ISC_STATUS_ARRAY status{};
  isc_db_handle db = 0;
  isc_attach_database(status, 0, path.c_str(), &db, static_cast<short>(dpb.size()), dpb.data());
  Check(status, "attach");
  return db;
}

bool ForcedWrites(isc_db_handle* db) {
  const char items[] = {isc_info_forced_writes, isc_info_end};
  char answer[16] = {};
  ISC_STATUS_ARRAY status{};
  isc_database_info(status, db, sizeof items, items, sizeof answer, answer);
  Check(status, "database info");
  // The answer is a tag, a two-byte little-endian length and a value of that length. For example,
  // tag, 4, 0, 1, 0, 0, 0 reads length 4 and value 1, so this returns true.
  return answer[0] == isc_info_forced_writes && isc_vax_integer(answer + 3, static_cast<short>(isc_vax_integer(answer + 1, 2))) != 0;
}

isc_tr_handle Start(isc_db_handle* db) {
  ISC_STATUS_ARRAY status{};
  isc_tr_handle tr = 0;
  // One database and no transaction parameter block, so the engine's default transaction options
  // apply.
  isc_start_transaction(status, &tr, 1, db, 0, nullptr);
  Check(status, "start transaction");
  return tr;
}

void Commit(isc_tr_handle* tr) {
  ISC_STATUS_ARRAY status{};
  isc_commit_transaction(status, tr);
  Check(status, "commit");
}

XSQLDA* NewSqlda(short n) {
  // calloc zeroes every XSQLVAR; XSQLDA_LENGTH(n) sizes the block for n of them.
  auto* sqlda = static_cast<XSQLDA*>(std::calloc(1, XSQLDA_LENGTH(n)));
  sqlda->version = SQLDA_VERSION1;
  sqlda->sqln = n;
  return sqlda;
}

// A prepared statement with its output columns bound to buffers of its own.
struct Statement {
  Statement(isc_db_handle* db, isc_tr_handle* tr, const std::string& sql) {
    ISC_STATUS_ARRAY status{};
    isc_dsql_allocate_statement(status, db, &handle);
    Check(status, "allocate");
    // The statement is first prepared with room for one column. It is described again into a block
    // of the right size only when it has more columns (sqld greater than sqln).
    out = NewSqlda(1);
    isc_dsql_prepare(status, tr, &handle, 0, sql.c_str(), 1, out);
    Check(status, sql.c_str());
    if (out->sqld > out->sqln) {
      const short n = out->sqld;
      std::free(out);
      out = NewSqlda(n);
      isc_dsql_describe(status, &handle, 1, out);
      Check(status, "describe");
    }
    data.resize(static_cast<std::size_t>(out->sqld));
    nulls.resize(static_cast<std::size_t>(out->sqld));
    for (short i = 0; i < out->sqld; ++i) {
      XSQLVAR& v = out->sqlvar[i];
      // Every column is marked nullable, so each fetch fills its indicator in nulls and callers
      // can always read sqlind.
      v.sqltype |= 1;
      // sqllen, plus two bytes for a VARCHAR's length prefix, plus eight more. These buffers are
      // later shared with the insert's parameters.
      data[static_cast<std::size_t>(i)].resize(static_cast<std::size_t>(v.sqllen) + sizeof(short) + 8);
      v.sqldata = data[static_cast<std::size_t>(i)].data();
      v.sqlind = &nulls[static_cast<std::size_t>(i)];
    }
  }
  ~Statement() {
    ISC_STATUS_ARRAY status{};
    isc_dsql_free_statement(status, &handle, DSQL_drop);
    std::free(out);
  }
  bool Fetch() {
    ISC_STATUS_ARRAY status{};
    const ISC_STATUS rc = isc_dsql_fetch(status, &handle, 1, out);
    // 100 marks the end of the cursor; any other failure ends the program through Check.
    if (rc == 100) return false;
    Check(status, "fetch");
    return true;
  }
  std::string Text(short i) const {  // a CHAR or VARCHAR column, trailing blanks removed
    const XSQLVAR& v = out->sqlvar[i];
    // A VARCHAR holds its length in its first two bytes. A CHAR fills all of sqllen, padded with
    // blanks, which is why the system tables' names need trimming.
    std::string s = (v.sqltype & ~1) == SQL_VARYING
                        ? std::string(v.sqldata + 2, static_cast<std::size_t>(*reinterpret_cast<short*>(v.sqldata)))
                        : std::string(v.sqldata, static_cast<std::size_t>(v.sqllen));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
  isc_stmt_handle handle = 0;
  XSQLDA* out = nullptr;
  std::vector<std::vector<char>> data;
  std::vector<short> nulls;
};

std::vector<std::string> Column(isc_db_handle* db, const std::string& sql) {
  isc_tr_handle tr = Start(db);
  std::vector<std::string> values;
  {
    // The statement is freed at the end of this block, before its transaction is committed.
    Statement s(db, &tr, sql);
    ISC_STATUS_ARRAY status{};
    isc_dsql_execute(status, &tr, &s.handle, 1, nullptr);
    Check(status, sql.c_str());
    while (s.Fetch()) values.push_back(s.Text(0));
  }
  Commit(&tr);
  return values;
}

void CopyBlob(isc_db_handle* from, isc_tr_handle* fromTr, isc_db_handle* to, isc_tr_handle* toTr, ISC_QUAD source,
              ISC_QUAD& target, std::vector<char>& buffer) {
  ISC_STATUS_ARRAY status{};
  isc_blob_handle in = 0, out = 0;
  isc_open_blob2(status, from, fromTr, &in, &source, 0, nullptr);
  Check(status, "open blob");
  isc_create_blob2(status, to, toTr, &out, &target, 0, nullptr);
  Check(status, "create blob");
  for (;;) {
    unsigned short length = 0;
    const ISC_STATUS rc =
        isc_get_segment(status, &in, &length, static_cast<unsigned short>(buffer.size()), buffer.data());
    // isc_segment means only part of a segment fit the buffer; those bytes are still written and
    // the rest comes on the next call.
    if (rc == isc_segstr_eof) break;
    if (rc != 0 && rc != isc_segment) Check(status, "read blob");
    isc_put_segment(status, &out, length, buffer.data());
    Check(status, "write blob");
  }
  isc_close_blob(status, &in);
  Check(status, "close blob");
  isc_close_blob(status, &out);
  Check(status, "close blob");
}

// Copies one table from one source transaction into destination transactions. It returns the
// number of rows inserted.
long long CopyTable(isc_db_handle* from, isc_db_handle* to, const std::string& table) {
  isc_tr_handle fromTr = Start(from);
  isc_tr_handle toTr = Start(to);
  long long rows = 0;
  {
    // The insert's columns are listed in the order the select returns them, so parameter i matches
    // column i.
    Statement select(from, &fromTr, "select * from " + table);
    const short n = select.out->sqld;
    std::string sql = "insert into " + table + " (";
    for (short i = 0; i < n; ++i) {
      if (i) sql += ", ";
      sql += std::string(select.out->sqlvar[i].sqlname, static_cast<std::size_t>(select.out->sqlvar[i].sqlname_length));
    }
    sql += ") values (";
    for (short i = 0; i < n; ++i) sql += i ? ", ?" : "?";
    sql += ")";

    ISC_STATUS_ARRAY status{};
    isc_stmt_handle insert = 0;
    isc_dsql_allocate_statement(status, to, &insert);
    Check(status, "allocate");
    // No output descriptor is needed, and the input descriptor below is sized for the select's
    // column count.
    isc_dsql_prepare(status, &toTr, &insert, 0, sql.c_str(), 1, nullptr);
    Check(status, sql.c_str());
    std::unique_ptr<XSQLDA, void (*)(void*)> in(NewSqlda(n), &std::free);
    isc_dsql_describe_bind(status, &insert, 1, in.get());
    Check(status, "describe bind");
    // Every parameter points at the fetched column of the same position; a BLOB at its new id.
    std::vector<ISC_QUAD> newBlobs(static_cast<std::size_t>(n));
    std::vector<char> isBlob(static_cast<std::size_t>(n));
    for (short i = 0; i < n; ++i) {
      const XSQLVAR& column = select.out->sqlvar[i];
      XSQLVAR& param = in->sqlvar[i];
      // The parameter takes the fetched column's own type, length and scale, so values are passed
      // through as fetched.
      param.sqltype = column.sqltype;
      param.sqllen = column.sqllen;
      param.sqlscale = column.sqlscale;
      param.sqlsubtype = column.sqlsubtype;
      // The indicator is shared, so a NULL fetched in a column is inserted as NULL with no
      // copying.
      param.sqlind = column.sqlind;
      isBlob[static_cast<std::size_t>(i)] = (column.sqltype & ~1) == SQL_BLOB;
      // A non-BLOB parameter reads the select's buffer directly. A BLOB parameter reads the id
      // that CopyBlob writes for the current row.
      param.sqldata = isBlob[static_cast<std::size_t>(i)] ? reinterpret_cast<char*>(&newBlobs[static_cast<std::size_t>(i)])
                                                          : column.sqldata;
    }

    isc_dsql_execute(status, &fromTr, &select.handle, 1, nullptr);
    Check(status, "open select");
    // 65535 is the largest segment length an unsigned short can carry.
    std::vector<char> buffer(65535);
    int counter = 0;
    while (select.Fetch()) {
      for (short i = 0; i < n; ++i) {
        // A NULL BLOB is skipped. Its slot still holds the previous row's id, but the NULL
        // indicator means it is not sent.
        if (!isBlob[static_cast<std::size_t>(i)] || *select.out->sqlvar[i].sqlind != 0) continue;
        ISC_QUAD source;
        std::memcpy(&source, select.out->sqlvar[i].sqldata, sizeof source);
        CopyBlob(from, &fromTr, to, &toTr, source, newBlobs[static_cast<std::size_t>(i)], buffer);
      }
      isc_dsql_execute(status, &toTr, &insert, 1, in.get());
      Check(status, "insert");
      ++rows;
      // counter first exceeds 500 at 501, so the destination commits after rows 501, 1002 and so
      // on, then continues in a fresh transaction.
      if (++counter > 500) {
        Commit(&toTr);
        toTr = Start(to);
        counter = 0;
      }
    }
    isc_dsql_free_statement(status, &insert, DSQL_drop);
  }
  // The destination's last partial batch is committed, then the read-only use of the source ends.
  Commit(&toTr);
  Commit(&fromTr);
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench-baseline SOURCE DESTINATION\n");
    return 2;
  }
  // Only the source is attached without garbage collection.
  isc_db_handle from = Attach(argv[1], true);
  isc_db_handle to = Attach(argv[2], false);
  const bool forcedWrites = ForcedWrites(&to);
  // With forced writes on, the destination is attached again with them set off for the copy; they
  // are set back on before the program exits.
  if (forcedWrites) {
    ISC_STATUS_ARRAY status{};
    isc_detach_database(status, &to);
    to = Attach(argv[2], false, 0);
  }

  // The tables come from the destination's catalogue, so a source table that is missing there is
  // not copied.
  const auto tables = Column(&to, "select rdb$relation_name from rdb$relations where rdb$view_blr is null and "
                                  "rdb$system_flag = 0 order by rdb$relation_name");
  // Masters first: every detail/master pair of the destination, read once.
  std::multimap<std::string, std::string> masters;
  {
    isc_tr_handle tr = Start(&to);
    {
      // A foreign-key index in i refers to the master's index in m. Self-references are left out
      // so that a table does not wait for itself.
      Statement s(&to, &tr,
                  "select distinct i.rdb$relation_name, m.rdb$relation_name from rdb$indices i join rdb$indices m "
                  "on i.rdb$foreign_key = m.rdb$index_name where i.rdb$relation_name <> m.rdb$relation_name");
      ISC_STATUS_ARRAY status{};
      isc_dsql_execute(status, &tr, &s.handle, 1, nullptr);
      Check(status, "masters");
      while (s.Fetch()) masters.emplace(s.Text(0), s.Text(1));
    }
    Commit(&tr);
  }
  std::set<std::string> done;
  long long rows = 0;
  std::function<void(const std::string&)> copy = [&](const std::string& table) {
    // A table is marked done before its masters are visited, so a cycle of foreign keys ends
    // instead of recursing forever; each table is copied at most once.
    if (!done.insert(table).second) return;
    auto range = masters.equal_range(table);
    for (auto it = range.first; it != range.second; ++it) copy(it->second);
    rows += CopyTable(&from, &to, table);
  };
  for (const auto& table : tables) copy(table);

  // The generators: the destination's G% generators take the source's value plus one.
  for (const auto& name : Column(&to, "select rdb$generator_name from rdb$generators where rdb$generator_name "
                                      "like 'G_%'")) {
    if (name.size() < 2) continue;
    // gen_id with step 0 reads the value without changing it. The double cast makes it text that
    // Column can read.
    const auto value = Column(&from, "select cast(cast(gen_id(" + name + ", 0) + 1 as integer) as varchar(24)) from rdb$database");
    isc_tr_handle tr = Start(&to);
    ISC_STATUS_ARRAY status{};
    // at throws if the query returned no row.
    const std::string sql = "set generator " + name + " to " + value.at(0);
    isc_dsql_execute_immediate(status, &to, &tr, 0, sql.c_str(), 1, nullptr);
    Check(status, sql.c_str());
    Commit(&tr);
  }

  ISC_STATUS_ARRAY status{};
  isc_detach_database(status, &to);
  if (forcedWrites) {
    // Reattaching with forced writes set to 1 restores the setting. The detach and fsync then push
    // the file's pages to the disk.
    to = Attach(argv[2], false, 1);
    isc_detach_database(status, &to);
    const int fd = ::open(argv[2], O_RDONLY);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }
  // The source stays attached to the end because the generators are read from it.
  isc_detach_database(status, &from);
  std::printf("%lld rows\n", rows);
  return 0;
}
