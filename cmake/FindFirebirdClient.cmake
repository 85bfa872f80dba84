# Finds the Firebird client API header (ibase.h). The library itself is opened at run time.
find_path(FirebirdClient_INCLUDE_DIR ibase.h PATH_SUFFIXES firebird)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(FirebirdClient REQUIRED_VARS FirebirdClient_INCLUDE_DIR)
if(FirebirdClient_FOUND AND NOT TARGET FirebirdClient::Headers)
  add_library(FirebirdClient::Headers INTERFACE IMPORTED)
  set_target_properties(FirebirdClient::Headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${FirebirdClient_INCLUDE_DIR}")
endif()
