#pragma once
// The checks of "Next >" on both locations, and the two connections, shared by the window and the command.

#include "db/database.h"

#include <stdexcept>
#include <string>

namespace salvage {

// The credentials both connections log in with; read from the program's settings, never compiled in.
struct Credentials {
  std::string userName;
  std::string password;
};

// Reads user_name and password from the settings file (see the README for where it lives). A missing file
// or key leaves the user name "SYSDBA" and an empty password, which the embedded engine accepts locally.
Credentials ReadCredentials();

// A failed emptiness or existence check: the front end puts the focus on the edit concerned.
class LocationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when a regular file (not a folder) exists at the path, taken exactly as given.
bool FileExists(const std::string& path);

// "You must specify a source location before proceeding to the next stage." for a text that is empty once
// blanks and control characters are trimmed; "The database you specified does not exist." when no file
// exists at the untrimmed path.
void CheckSourceLocation(const std::string& text);
// "The database you specified does not exist." (an empty text fails this check too).
void CheckDestinationLocation(const std::string& text);

// Disconnect, set the database name to the path as given, connect; on failure throws std::runtime_error
// with the program's fixed connect message (the layer's own message is not shown).
// With readFromPages (deep recovery), a file the engine refuses to open but that is recognisably a Firebird 3
// database passes: false is returned and `from` stays disconnected (the run reads the file from its pages).
bool ConnectSource(db::Database& from, const std::string& path, const Credentials& credentials,
                   bool readFromPages = false);
void ConnectDestination(db::Database& to, const std::string& path, const Credentials& credentials);

}  // namespace salvage
