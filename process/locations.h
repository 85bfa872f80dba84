#pragma once
// The checks of "Next >" on both locations, the two connections, and the credentials from the settings file,
// shared by the window and the command (the worker needs none of them).

#include "db/database.h"
#include "salvage/credentials.h"
#include "salvage/file_identity.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace salvage {

// Reads user_name and password from the settings file (see the README for where it lives and how values are
// written). A missing file or key leaves the user name "SYSDBA" and an empty password, which the embedded
// engine accepts locally. A file holding the password that every user of the machine can read adds a
// warning to warnings (the caller shows it; it is not an error).
Credentials ReadCredentials(std::vector<std::string>* warnings = nullptr);

// The value of a settings line as the program reads it: blanks around it dropped; a value that starts with a
// double quote is what lies between it and the next unescaped double quote, with \" for a quote and \\ for a
// backslash; any other value exactly as written (commas, semicolons, quotes and backslashes included).
std::string SettingsValue(const std::string& written);

// "You must specify a source location before proceeding to the next stage." for a text that is empty once
// blanks and control characters are trimmed; "The database you specified does not exist." when no file
// exists at the untrimmed path.
void CheckSourceLocation(const std::string& text);
// "The database you specified does not exist." (an empty text fails this check too).
void CheckDestinationLocation(const std::string& text);

// A connection that failed: what() is the program's fixed connect message, reason() the database engine's
// own (shown apart: after the message on standard error, as the details of the window's box). Where the
// engine's reason is one that no repair of the file can help with (the file held by another program, a user
// name the engine refuses, no permission), what() leads with the engine's reason and reason() is empty.
class ConnectError : public std::runtime_error {
 public:
  ConnectError(const std::string& message, std::string reason)
      : std::runtime_error(message), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// Disconnect, set the database name to the path as given, connect; on failure throws ConnectError with the
// program's fixed connect message and the engine's reason, or for the source, where repair cannot help,
// "Unable to connect to the source database: <the engine's reason>".
// With readFromPages (deep recovery), a file the engine refuses to open but that is recognisably a Firebird 3
// database passes: false is returned and `from` stays disconnected (the run reads the file from its pages).
bool ConnectSource(db::Database& from, const std::string& path, const Credentials& credentials,
                   bool readFromPages = false);
// The destination must also take rows: one in read-only mode, or shut down (single-user or multi-user
// maintenance: only its owner may attach), throws LocationError kDestinationReadOnly or kDestinationShutDown
// and is left disconnected.
void ConnectDestination(db::Database& to, const std::string& path, const Credentials& credentials);
inline constexpr const char* kDestinationReadOnly =
    "The destination database is read-only, so no row can be written into it. Make it writable (gfix -mode "
    "read_write) or select another database as the destination";
inline constexpr const char* kDestinationShutDown =
    "The destination database is shut down (single-user or maintenance mode). Bring it back online (gfix "
    "-online) or select another database as the destination";

}  // namespace salvage
