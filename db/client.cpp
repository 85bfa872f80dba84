/*
 * Loads the database engine's client library at run time with dlopen and collects the entry points
 * the program calls into one ClientApi. It also turns a status vector that reports an error into a
 * thrown db::Error. The handle and the table live in one process-wide LoadedClient guarded by a
 * mutex, and the first library loaded in full is the one later calls get. Check builds the message
 * through the library's interpret entry point, gathers the codes, sorts them into an ErrorKind and
 * throws.
 */
#include "db/client.h"

#include "db/error.h"

#include <dlfcn.h>

#include <iberror.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

namespace db {
namespace {

// handle stays nullptr until a library has been opened with every entry point found, and api is
// filled at that same moment.
struct LoadedClient {
  std::mutex mutex;
  void* handle = nullptr;
  ClientApi api{};
};

// A function-local static, built once even when several threads get here, and kept until the
// process ends.
LoadedClient& Loaded() {
  static LoadedClient loaded;
  return loaded;
}

Error MissingLibrary(const std::string& libraryName) {
  return Error("InterBase library " + libraryName +
                   " not found in the path. Please install InterBase to use this functionality",
               ErrorKind::LibraryMissing);
}

template <typename Fn>
void Resolve(void* handle, const std::string& libraryName, const char* symbol, Fn& target) {
  void* address = dlsym(handle, symbol);
  if (address == nullptr) {
    throw Error("The InterBase library " + libraryName + " has no entry point " + symbol, ErrorKind::LibraryMissing);
  }
  target = reinterpret_cast<Fn>(address);
}

ClientApi ResolveAll(void* handle, const std::string& libraryName) {
  ClientApi api{};
  // The first missing entry point throws, so a library lacking any one of them is not used at all.
  Resolve(handle, libraryName, "isc_attach_database", api.attach_database);
  Resolve(handle, libraryName, "isc_detach_database", api.detach_database);
  Resolve(handle, libraryName, "isc_dsql_execute_immediate", api.dsql_execute_immediate);
  Resolve(handle, libraryName, "isc_drop_database", api.drop_database);
  Resolve(handle, libraryName, "isc_database_info", api.database_info);
  Resolve(handle, libraryName, "isc_start_multiple", api.start_multiple);
  Resolve(handle, libraryName, "isc_commit_transaction", api.commit_transaction);
  Resolve(handle, libraryName, "isc_commit_retaining", api.commit_retaining);
  Resolve(handle, libraryName, "isc_rollback_transaction", api.rollback_transaction);
  Resolve(handle, libraryName, "isc_dsql_allocate_statement", api.dsql_allocate_statement);
  Resolve(handle, libraryName, "isc_dsql_prepare", api.dsql_prepare);
  Resolve(handle, libraryName, "isc_dsql_describe", api.dsql_describe);
  Resolve(handle, libraryName, "isc_dsql_describe_bind", api.dsql_describe_bind);
  Resolve(handle, libraryName, "isc_dsql_execute", api.dsql_execute);
  Resolve(handle, libraryName, "isc_dsql_execute2", api.dsql_execute2);
  Resolve(handle, libraryName, "isc_dsql_fetch", api.dsql_fetch);
  Resolve(handle, libraryName, "isc_dsql_free_statement", api.dsql_free_statement);
  Resolve(handle, libraryName, "isc_dsql_sql_info", api.dsql_sql_info);
  Resolve(handle, libraryName, "isc_create_blob2", api.create_blob2);
  Resolve(handle, libraryName, "isc_open_blob2", api.open_blob2);
  Resolve(handle, libraryName, "isc_get_segment", api.get_segment);
  Resolve(handle, libraryName, "isc_blob_info", api.blob_info);
  Resolve(handle, libraryName, "isc_put_segment", api.put_segment);
  Resolve(handle, libraryName, "isc_close_blob", api.close_blob);
  Resolve(handle, libraryName, "isc_cancel_blob", api.cancel_blob);
  Resolve(handle, libraryName, "isc_array_lookup_bounds", api.array_lookup_bounds);
  Resolve(handle, libraryName, "isc_array_get_slice", api.array_get_slice);
  Resolve(handle, libraryName, "isc_array_put_slice", api.array_put_slice);
  Resolve(handle, libraryName, "fb_interpret", api.interpret);
  Resolve(handle, libraryName, "isc_vax_integer", api.vax_integer);
  return api;
}

// Walks the status vector's clusters and returns every error code in it (the first is the main one).
std::vector<ISC_STATUS> ErrorCodes(const ISC_STATUS* status) {
  std::vector<ISC_STATUS> codes;
  // Each cluster is a type followed by its value, and isc_arg_cstring carries a length and a
  // pointer, so it takes three slots. For example, {isc_arg_gds, A, isc_arg_cstring, n, p,
  // isc_arg_gds, B, isc_arg_end} pushes A at 0, skips to 5, pushes B and stops at 7, giving {A,
  // B}.
  for (std::size_t i = 0; status[i] != isc_arg_end;) {
    const ISC_STATUS type = status[i];
    if (type == isc_arg_gds) codes.push_back(status[i + 1]);
    i += (type == isc_arg_cstring) ? 3 : 2;
  }
  return codes;
}

bool Contains(const std::vector<ISC_STATUS>& codes, std::initializer_list<ISC_STATUS> wanted) {
  return std::any_of(codes.begin(), codes.end(),
                     [&](ISC_STATUS c) { return std::find(wanted.begin(), wanted.end(), c) != wanted.end(); });
}

ErrorKind Classify(const std::vector<ISC_STATUS>& codes, const std::string& message) {
  // After a bugcheck the engine answers everything on that file with "can't continue after bugcheck"; only a
  // message of the engine itself (isc_random carries its whole text) counts, never a value quoted in a message.
  const bool bugcheckText = !codes.empty() && codes.front() == isc_random &&
                            message.find("can't continue after bugcheck") != std::string::npos;
  // The groups are tried in this order and the first match wins. A status holding both
  // isc_bug_check and isc_network_error is a Bugcheck, and one holding a constraint code and a
  // conversion code is a Constraint.
  if (Contains(codes, {isc_bug_check}) || bugcheckText) return ErrorKind::Bugcheck;
  if (Contains(codes, {isc_network_error, isc_net_read_err, isc_net_write_err, isc_conn_lost,
                       isc_lost_db_connection, isc_shutdown, isc_att_shutdown, isc_net_server_shutdown,
                       isc_bad_db_handle})) {
    return ErrorKind::ConnectionLost;
  }
  if (Contains(codes, {isc_db_corrupt, isc_corrupt, isc_badpage, isc_page_type_err, isc_bad_checksum,
                       isc_metadata_corrupt, isc_bad_segstr_id, isc_no_cur_rec, isc_bad_dbkey, isc_io_error,
                       isc_badblk})) {
    return ErrorKind::Damaged;
  }
  if (Contains(codes, {isc_unique_key_violation, isc_no_dup, isc_foreign_key, isc_foreign_key_notfound,
                       isc_foreign_key_target_doesnt_exist, isc_foreign_key_references_present,
                       isc_primary_key_ref, isc_primary_key_notnull, isc_primary_key_exists, isc_not_valid,
                       isc_not_valid_for, isc_not_valid_for_var, isc_check_constraint, isc_integ_fail})) {
    return ErrorKind::Constraint;
  }
  if (Contains(codes, {isc_convert_error, isc_arith_except, isc_string_truncation, isc_numeric_out_of_range,
                       isc_transliteration_failed, isc_malformed_string})) {
    return ErrorKind::Conversion;
  }
  // Any other code, or no code at all, is a Server error.
  return ErrorKind::Server;
}

}  // namespace

const ClientApi& Client() { return LoadClient(kClientLibraryName); }

const ClientApi& LoadClient(const std::string& libraryName) {
  LoadedClient& loaded = Loaded();
  std::lock_guard lock(loaded.mutex);
  // Only the default name takes this shortcut; any other name is opened first.
  if (loaded.handle != nullptr && libraryName == kClientLibraryName) return loaded.api;
  void* handle = dlopen(libraryName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) throw MissingLibrary(libraryName);
  // Even when another name was asked for, the library loaded first stays in use and its table is
  // returned.
  if (loaded.handle != nullptr) {
    dlclose(handle);  // a library is loaded already and stays in use
    return loaded.api;
  }
  try {
    loaded.api = ResolveAll(handle, libraryName);
  } catch (...) {
    dlclose(handle);
    throw;
  }
  loaded.handle = handle;  // kept until the process ends: handles of the library may live that long
  return loaded.api;
}

void Check(const ISC_STATUS* status) {
  // A vector that does not open with an error cluster, or whose main code is 0, counts as success
  // and returns without throwing.
  if (status[0] != isc_arg_gds || status[1] == 0) return;
  const ClientApi& api = Client();
  std::string message;
  std::array<char, 1024> line{};
  const ISC_STATUS* cursor = status;
  // interpret writes one line into the buffer, moves cursor past the clusters it used, and returns
  // 0 when none are left. The lines are joined with CR LF.
  while (api.interpret(line.data(), static_cast<unsigned int>(line.size()), &cursor) > 0) {
    if (!message.empty()) message += "\r\n";
    message += line.data();
  }
  if (!message.empty() && message.back() == '.') message.pop_back();
  const std::vector<ISC_STATUS> codes = ErrorCodes(status);
  int systemError = 0;
  // The first isc_arg_unix cluster gives the operating system's error number, which stays 0 when
  // there is none.
  for (std::size_t i = 0; status[i] != isc_arg_end && systemError == 0; i += status[i] == isc_arg_cstring ? 3 : 2)
    if (status[i] == isc_arg_unix) systemError = static_cast<int>(status[i + 1]);
  // status[1] goes in as the main code, together with every code found and the system error.
  throw Error(message, Classify(codes, message), status[1], std::vector<long>(codes.begin(), codes.end()),
              systemError);
}

}  // namespace db
