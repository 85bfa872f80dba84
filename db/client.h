#pragma once
// Run-time loading of the client library (libfbclient.so.2) and its entry points.

#include <ibase.h>

#include <string>

namespace db {

inline constexpr const char* kClientLibraryName = "libfbclient.so.2";

// The entry points the layer uses, resolved once when the library is loaded.
struct ClientApi {
  decltype(&isc_attach_database) attach_database;
  decltype(&isc_detach_database) detach_database;
  decltype(&isc_dsql_execute_immediate) dsql_execute_immediate;
  decltype(&isc_drop_database) drop_database;
  decltype(&isc_database_info) database_info;
  decltype(&isc_start_multiple) start_multiple;
  decltype(&isc_commit_transaction) commit_transaction;
  decltype(&isc_commit_retaining) commit_retaining;
  decltype(&isc_rollback_transaction) rollback_transaction;
  decltype(&isc_dsql_allocate_statement) dsql_allocate_statement;
  decltype(&isc_dsql_prepare) dsql_prepare;
  decltype(&isc_dsql_describe) dsql_describe;
  decltype(&isc_dsql_describe_bind) dsql_describe_bind;
  decltype(&isc_dsql_execute) dsql_execute;
  decltype(&isc_dsql_execute2) dsql_execute2;
  decltype(&isc_dsql_fetch) dsql_fetch;
  decltype(&isc_dsql_free_statement) dsql_free_statement;
  decltype(&isc_dsql_sql_info) dsql_sql_info;
  decltype(&isc_create_blob2) create_blob2;
  decltype(&isc_open_blob2) open_blob2;
  decltype(&isc_get_segment) get_segment;
  decltype(&isc_blob_info) blob_info;
  decltype(&isc_put_segment) put_segment;
  decltype(&isc_close_blob) close_blob;
  decltype(&isc_cancel_blob) cancel_blob;
  decltype(&isc_array_lookup_bounds) array_lookup_bounds;
  decltype(&isc_array_get_slice) array_get_slice;
  decltype(&isc_array_put_slice) array_put_slice;
  decltype(&fb_interpret) interpret;
  decltype(&isc_vax_integer) vax_integer;
};

// Loads the library on first use and returns its entry points. Throws Error (kind LibraryMissing) with
// "InterBase library libfbclient.so.2 not found in the path. Please install InterBase to use this
// functionality" when it cannot be loaded; a later call tries again.
const ClientApi& Client();

// Loads the named library instead of the default one, for checking the missing-library path; returns the
// same kind of error. Does not replace an already loaded library.
const ClientApi& LoadClient(const std::string& libraryName);

// Throws Error carrying the client library's interpretation of the status vector when it holds an error:
// the message lines joined by CR LF, one final period removed, no SQL code.
void Check(const ISC_STATUS* status);

}  // namespace db
