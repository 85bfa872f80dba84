#pragma once
// The checks of "Next >" on both locations, and the two connections, shared by the window and the command.

#include "db/database.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace salvage {

// The credentials both connections log in with; read from the program's settings, never compiled in.
struct Credentials {
  std::string userName;
  std::string password;
  ~Credentials();  // wipes the password
};

// Reads user_name and password from the settings file (see the README for where it lives and how values are
// written). A missing file or key leaves the user name "SYSDBA" and an empty password, which the embedded
// engine accepts locally. A file holding the password that every user of the machine can read adds a
// warning to warnings (the caller shows it; it is not an error).
Credentials ReadCredentials(std::vector<std::string>* warnings = nullptr);

// The value of a settings line as the program reads it: blanks around it dropped; a value that starts with a
// double quote is what lies between it and the next unescaped double quote, with \" for a quote and \\ for a
// backslash; any other value exactly as written (commas, semicolons, quotes and backslashes included).
std::string SettingsValue(const std::string& written);

// A failed emptiness or existence check: the front end puts the focus on the edit concerned.
class LocationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when a regular file (not a folder) exists at the path, taken exactly as given.
bool FileExists(const std::string& path);

// Which file a path names: its device and inode, the same through every link and spelling of the path.
struct FileIdentity {
  unsigned long long device = 0, inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
// Nothing when nothing can be found at the path.
std::optional<FileIdentity> IdentifyFile(const std::string& path);

// "You must specify a source location before proceeding to the next stage." for a text that is empty once
// blanks and control characters are trimmed; "The database you specified does not exist." when no file
// exists at the untrimmed path.
void CheckSourceLocation(const std::string& text);
// "The database you specified does not exist." (an empty text fails this check too).
void CheckDestinationLocation(const std::string& text);
// Refuses a destination that is the source file itself, whatever the two paths (a symbolic link, "../", a
// hard link): the same device and inode. Copying a database into itself would write into the file being
// rescued. Call after both existence checks and before the destination is opened; the front end puts the
// focus on the destination.
void CheckNotSameFile(const std::string& source, const std::string& destination);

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
