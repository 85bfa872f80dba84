#include "process/locations.h"

#include "db/query.h"
#include "pages/page_reader.h"
#include "pages/regular_file.h"
#include "process/run.h"

#include "db/error.h"
#include "db/secret.h"

#include <QLibraryInfo>
#include <QStandardPaths>
#include <QString>

#include <ibase.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace salvage {

std::string SettingsValue(const std::string& written) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t begin = 0, end = written.size();
  while (begin < end && blank(written[begin])) ++begin;
  while (end > begin && blank(written[end - 1])) --end;
  if (begin == end || written[begin] != '"') return written.substr(begin, end - begin);
  std::string value;
  for (std::size_t i = begin + 1; i < end; ++i) {
    const char c = written[i];
    if (c == '"') break;
    if (c == '\\' && i + 1 < end && (written[i + 1] == '"' || written[i + 1] == '\\')) {
      value += written[++i];
      continue;
    }
    value += c;
  }
  return value;
}

namespace {

// The keys of the [General] section (or before any section) of one settings file, values as SettingsValue
// reads them. Read line by line, so that no value is split at a comma or cut at a semicolon.
struct SettingsFile {
  std::string path;
  bool readable = false;
  bool readableByEveryone = false;
  std::vector<std::pair<std::string, std::string>> values;

  explicit SettingsFile(std::string filePath) : path(std::move(filePath)) {
    // Only a regular file is read: a FIFO in its place must not hold up the program.
    std::optional<std::string> text = ReadRegularFile(path);
    if (!text) return;
    readable = true;
    struct stat st {};
    readableByEveryone = ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0;
    bool general = true;
    std::string line;
    for (std::size_t at = 0; at < text->size();) {
      const std::size_t end = std::min(text->find('\n', at), text->size());
      line.assign(*text, at, end - at);
      at = end + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::size_t start = line.find_first_not_of(" \t");
      if (start == std::string::npos || line[start] == ';' || line[start] == '#') continue;
      if (line[start] == '[') {
        const auto close = line.find(']', start);
        general = line.substr(start + 1, close == std::string::npos ? std::string::npos : close - start - 1) == "General";
        continue;
      }
      const auto equals = line.find('=', start);
      if (!general || equals == std::string::npos) continue;
      std::string key = line.substr(start, equals - start);
      key.erase(key.find_last_not_of(" \t") + 1);
      values.emplace_back(key, SettingsValue(line.substr(equals + 1)));
      db::WipeSecret(line);
    }
    db::WipeSecret(*text);
  }
  ~SettingsFile() {
    for (auto& value : values) db::WipeSecret(value.second);
  }
  const std::string* Find(const std::string& key) const {
    const std::string* found = nullptr;
    for (const auto& value : values)
      if (value.first == key) found = &value.second;  // the last one counts
    return found;
  }
};

}  // namespace

Credentials ReadCredentials(std::vector<std::string>* warnings) {
  // The INI files of the standard settings locations, looked up key by key in the toolkit's order: the
  // per-user file (~/.config/DataSalvage/data-salvage.ini), the per-user file of the organisation
  // (~/.config/DataSalvage.ini), then the system-wide ones (/etc/xdg/DataSalvage/data-salvage.ini,
  // /etc/xdg/DataSalvage.ini).
  // The names are the toolkit's own for these scopes; no QSettings is made for them, as it reads its file
  // as it is made, and would wait for ever on a FIFO in its place.
  const auto fileOf = [](bool user, const QString& application) {
    const QString folder = user ? QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
                                : QLibraryInfo::path(QLibraryInfo::SettingsPath);
    return SettingsFile(
        (folder + "/DataSalvage" + (application.isEmpty() ? "" : "/" + application) + ".ini").toStdString());
  };
  const SettingsFile files[] = {
      fileOf(true, "data-salvage"),
      fileOf(true, ""),
      fileOf(false, "data-salvage"),
      fileOf(false, ""),
  };
  Credentials c;
  c.userName = "SYSDBA";
  for (const char* key : {"password", "user_name"}) {
    for (const auto& file : files) {
      const std::string* value = file.Find(key);
      if (!value) continue;
      if (std::string(key) == "password") {
        c.password = *value;
        if (file.readableByEveryone && warnings)
          warnings->push_back("the settings file " + file.path +
                              " holds the password and every user of this machine can read it (chmod 600 " +
                              file.path + ")");
      } else {
        c.userName = *value;
      }
      break;
    }
  }
  return c;
}

namespace {

const char* const kDoesNotExist = "The database you specified does not exist.";

bool BlankOrControl(unsigned char c) { return c <= ' '; }

bool EmptyWhenTrimmed(const std::string& text) {
  for (unsigned char c : text)
    if (!BlankOrControl(c)) return false;
  return true;
}

// Causes of a failed connection that lie outside the file's contents, so that the repair tool cannot help
// with them: the file held by another program's engine, a user name the engine refuses, a folder or file the
// user may not use, a FIFO in place of a file.
bool RepairCanHelp(const std::exception& e) {
  // The user name refused, another engine instance holding the file (isc_already_opened), an operating
  // system call the engine needs failed (isc_sys_request).
  auto* error = dynamic_cast<const db::Error*>(&e);
  if (error == nullptr) return true;
  for (long code : {isc_login, isc_long_login, isc_already_opened, isc_sys_request})
    if (error->Has(code)) return false;
  switch (error->systemError()) {
    case EACCES:
    case EPERM:
    case EAGAIN:
    case EBUSY:
    case EROFS:
    case ESPIPE:  // no file at all (a FIFO)
      return false;
    default:
      return true;
  }
}

// For the source (source), a failure the repair tool cannot help with leads with the engine's reason instead
// of failureMessage, which advises that tool.
void Connect(db::Database& database, const std::string& path, const Credentials& credentials,
             const char* failureMessage, bool source = false) {
  database.Disconnect();
  database.SetDatabaseName(path);
  database.SetCredentials(credentials.userName, credentials.password);
  // The database's own triggers (on connect and the like) do not fire for the salvage.
  database.SetNoDatabaseTriggers(true);
  try {
    database.Connect();
  } catch (const std::exception& e) {
    if (source && !RepairCanHelp(e))
      throw ConnectError("Unable to connect to the source database: " + std::string(e.what()), "");
    throw ConnectError(failureMessage, e.what());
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

bool ConnectSource(db::Database& from, const std::string& path, const Credentials& credentials, bool readFromPages) {
  const char* const failure =
      "Unable to connect to the source database please make sure you have selected the correct file.  If "
      "you are still having problems then please run the repair tool over the data and try again";
  // A damaged file is first opened in a worker process: the engine may crash or hang opening it, and that
  // must not take this program with it. An open takes well under a second; a minute means it never will.
  from.Disconnect();
  if (!EngineSurvivesOpening(path, credentials, std::chrono::seconds(60)))
    throw ConnectError(failure, "the database engine crashed or stopped answering while opening the file");
  // The source is only ever read: no garbage collection, so reading a damaged file does not rewrite its pages.
  from.SetNoGarbageCollect(true);
  try {
    Connect(from, path, credentials, failure, /*source=*/true);
  } catch (const std::runtime_error&) {
    if (!readFromPages || !pages::ReadableFromPages(path)) throw;
    return false;
  }
  return true;
}

void ConnectDestination(db::Database& to, const std::string& path, const Credentials& credentials) {
  Connect(to, path, credentials,
          "Unable to connect to the destination data please make sure you have selected the correct database");
  // A destination the engine opens but will not let the salvage write into would refuse every row one by
  // one: it fails here, before anything is copied.
  std::string refusal;
  try {
    db::Transaction transaction(to, "ToDatabase.State");
    db::Query state(to, transaction, "ToDatabase.State");
    state.SetSQL("select MON$READ_ONLY, MON$SHUTDOWN_MODE from MON$DATABASE");
    state.Open();
    if (!state.Eof() && state.Field(0).AsInteger() != 0) refusal = kDestinationReadOnly;
    else if (!state.Eof() && state.Field(1).AsInteger() != 0) refusal = kDestinationShutDown;
    state.Close();
  } catch (const std::exception&) {
    // The database cannot say: the run's own work reports what goes wrong.
  }
  if (!refusal.empty()) {
    to.Disconnect();
    throw LocationError(refusal);
  }
}

}  // namespace salvage
