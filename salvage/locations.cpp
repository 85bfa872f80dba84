#include "salvage/locations.h"
#include "salvage/run.h"

#include <QSettings>

#include <sys/stat.h>

namespace salvage {

Credentials ReadCredentials() {
  // An INI file in the standard per-user location, falling back to the system-wide one
  // (~/.config/DataSalvage/data-salvage.ini, then /etc/xdg/DataSalvage/data-salvage.ini).
  QSettings settings(QSettings::IniFormat, QSettings::UserScope, "DataSalvage", "data-salvage");
  Credentials c;
  c.userName = settings.value("user_name", "SYSDBA").toString().toStdString();
  c.password = settings.value("password", "").toString().toStdString();
  return c;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

namespace {

const char* const kDoesNotExist = "The database you specified does not exist.";

bool BlankOrControl(unsigned char c) { return c <= ' '; }

bool EmptyWhenTrimmed(const std::string& text) {
  for (unsigned char c : text)
    if (!BlankOrControl(c)) return false;
  return true;
}

void Connect(db::Database& database, const std::string& path, const Credentials& credentials,
             const char* failureMessage) {
  database.Disconnect();
  database.SetDatabaseName(path);
  database.SetCredentials(credentials.userName, credentials.password);
  // The database's own triggers (on connect and the like) do not fire for the salvage.
  database.SetNoDatabaseTriggers(true);
  try {
    database.Connect();
  } catch (const std::exception&) {
    throw std::runtime_error(failureMessage);
  }
}

}  // namespace

void CheckSourceLocation(const std::string& text) {
  if (EmptyWhenTrimmed(text))
    throw LocationError("You must specify a source location before proceeding to the next stage.");
  if (!FileExists(text)) throw LocationError(kDoesNotExist);
}

void CheckDestinationLocation(const std::string& text) {
  if (!FileExists(text)) throw LocationError(kDoesNotExist);
}

void ConnectSource(db::Database& from, const std::string& path, const Credentials& credentials) {
  const char* const failure =
      "Unable to connect to the source database please make sure you have selected the correct file.  If "
      "you are still having problems then please run the repair tool over the data and try again";
  // A damaged file is first opened in a worker process: the engine may crash or hang opening it, and that
  // must not take this program with it. An open takes well under a second; a minute means it never will.
  from.Disconnect();
  if (!EngineSurvivesOpening(path, credentials, std::chrono::seconds(60))) throw std::runtime_error(failure);
  // The source is only ever read: no garbage collection, so reading a damaged file does not rewrite its pages.
  from.SetNoGarbageCollect(true);
  Connect(from, path, credentials, failure);
}

void ConnectDestination(db::Database& to, const std::string& path, const Credentials& credentials) {
  Connect(to, path, credentials,
          "Unable to connect to the destination data please make sure you have selected the correct database");
}

}  // namespace salvage
