#include "salvage/settings_journal.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace salvage {

namespace {

constexpr const char* kHeader = "data-salvage switched settings 1";

std::string Hex(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// FNV-1a: the same name for the same path on every run and build.
std::uint64_t Hash(const std::string& text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// A name goes as its length and its bytes, so that any character it holds reads back as it was.
void WriteName(std::ostream& out, const char* kind, const std::string& name) {
  out << kind << ' ' << name.size() << ' ' << name << '\n';
}

std::optional<SwitchedSettings> Parse(const std::string& text, const std::string& fileId) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kHeader) return std::nullopt;
  if (!std::getline(in, line) || line != "file " + fileId) return std::nullopt;
  SwitchedSettings settings;
  std::string kind;
  while (in >> kind) {
    if (kind == "dialect") {
      in >> settings.dialect;
    } else if (kind == "forced-writes") {
      settings.forcedWrites = true;
    } else if (kind == "trigger" || kind == "index" || kind == "key" || kind == "index-place") {
      std::size_t size = 0;
      if (!(in >> size) || in.get() != ' ') return std::nullopt;
      std::string name(size, '\0');
      if (!in.read(name.data(), static_cast<std::streamsize>(size))) return std::nullopt;
      if (kind == "key" || kind == "index-place") {
        auto key = KeyFromText(name);
        if (!key) return std::nullopt;
        (kind == "key" ? settings.keys : settings.indexPlaces).push_back(std::move(*key));
      } else {
        (kind == "trigger" ? settings.triggers : settings.indices).push_back(name);
      }
    } else {
      return std::nullopt;
    }
    if (!in) return std::nullopt;
  }
  return settings;
}

// The file's device, inode and time of birth, of the file open at fd: a file removed and made anew may get
// the same inode number at once, but not the same birth. A file system that keeps no birth time gives 0 there.
std::string FileId(int fd) {
  struct statx file {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &file) != 0) return {};
  const bool born = (file.stx_mask & STATX_BTIME) != 0;
  return std::to_string(file.stx_dev_major) + ":" + std::to_string(file.stx_dev_minor) + " " +
         std::to_string(file.stx_ino) + " " + std::to_string(born ? file.stx_btime.tv_sec : 0) + "." +
         std::to_string(born ? file.stx_btime.tv_nsec : 0);
}

// The claim: a write lock on one byte far beyond the end of any database file. The engine locks the whole
// file with flock, which does not meet this kind of lock; a lock of the open file description is neither
// dropped when the engine closes its own descriptor of the file in this process nor kept by a worker after
// its exec.
constexpr off_t kClaimOffset = off_t{1} << 62;

enum class Claim { Taken, Busy, Unsupported };

Claim ClaimFile(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kClaimOffset;
  lock.l_len = 1;
  while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EACCES ? Claim::Busy : Claim::Unsupported;
  }
  return Claim::Taken;
}

// A folder of this user's alone in a folder every user may write (/var/tmp): made with mode 0700, and taken
// only when it is a folder (not a link), owned by this user and closed to everyone else.
bool PrivateFolder(const std::string& folder) {
  ::mkdir(folder.c_str(), 0700);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return (st.st_mode & 077) == 0 || ::chmod(folder.c_str(), 0700) == 0;
}

bool MakeFolder(const std::string& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0)
    text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

// Locks a note opened at path; false when another run holds it. A run that ended just now may have removed
// the note between the open and the lock: then fd is closed and set to -1 (try again).
bool LockNote(int& fd, const std::string& path) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  struct stat opened {}, named {};
  if (::fstat(fd, &opened) != 0 || ::stat(path.c_str(), &named) != 0 || opened.st_ino != named.st_ino ||
      opened.st_dev != named.st_dev) {
    ::close(fd);
    fd = -1;
  }
  return true;
}

// Adds what a note holds to what is left over.
void Merge(std::optional<SwitchedSettings>& into, const std::optional<SwitchedSettings>& note) {
  if (!note || note->Empty()) return;
  if (!into) {
    into = note;
    return;
  }
  into->forcedWrites |= note->forcedWrites;
  for (const auto& trigger : note->triggers)
    if (std::find(into->triggers.begin(), into->triggers.end(), trigger) == into->triggers.end())
      into->triggers.push_back(trigger);
  for (const auto& index : note->indices)
    if (std::find(into->indices.begin(), into->indices.end(), index) == into->indices.end())
      into->indices.push_back(index);
  for (const auto& key : note->keys)
    if (std::find(into->keys.begin(), into->keys.end(), key) == into->keys.end()) into->keys.push_back(key);
  for (const auto& place : note->indexPlaces)
    if (std::find(into->indexPlaces.begin(), into->indexPlaces.end(), place) == into->indexPlaces.end())
      into->indexPlaces.push_back(place);
}

}  // namespace

std::string StateFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::string base;
  if (state != nullptr && state[0] == '/') {
    base = state;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return {};
    base = std::string(home) + "/.local/state";
  }
  return base + "/DataSalvage";
}

std::vector<std::string> SettingsJournal::Folders() {
  std::vector<std::string> folders;
  auto add = [&](const std::string& base) {
    const std::string folder = base + "/DataSalvage/pending";
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  };
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') add(state);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') add(std::string(home) + "/.local/state");
  if (const passwd* user = ::getpwuid(::geteuid()); user != nullptr && user->pw_dir != nullptr && user->pw_dir[0] == '/')
    add(std::string(user->pw_dir) + "/.local/state");
  folders.push_back("/var/tmp/DataSalvage-" + std::to_string(::geteuid()) + "/pending");
  return folders;
}

SettingsJournal::SettingsJournal(const std::string& path) {
  fileFd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fileFd_ < 0) return;  // NoFile
  struct stat file {};
  if (::fstat(fileFd_, &file) != 0 || !S_ISREG(file.st_mode)) return;
  fileId_ = FileId(fileFd_);
  if (fileId_.empty()) return;
  if (ClaimFile(fileFd_) == Claim::Busy) {
    hold_ = Hold::Busy;
    return;
  }
  const std::string name = Hex(Hash(std::to_string(file.st_dev) + " " + std::to_string(file.st_ino))) + ".note";
  const std::string privateBase = "/var/tmp/DataSalvage-" + std::to_string(::geteuid());
  hold_ = Hold::NoFolder;
  for (const std::string& folder : Folders()) {
    const std::string note = folder + "/" + name;
    if (fd_ < 0) {
      const bool usable = folder.rfind(privateBase + "/", 0) == 0 ? PrivateFolder(privateBase) && MakeFolder(folder)
                                                                  : MakeFolder(folder);
      for (int attempt = 0; usable && attempt < 2 && fd_ < 0; ++attempt) {
        fd_ = ::open(note.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) break;
        if (!LockNote(fd_, note)) {
          ::close(fd_);
          fd_ = -1;
          hold_ = Hold::Busy;
          return;
        }
      }
      if (fd_ >= 0) {
        notePath_ = note;
        const std::string text = ReadAll(fd_);
        if (!text.empty()) Merge(leftOver_, Parse(text, fileId_));
        continue;
      }
    }
    // A note left in a folder this run does not write in (the environment of the run that left it differed).
    for (int attempt = 0; attempt < 2; ++attempt) {
      int fd = ::open(note.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) break;
      if (!LockNote(fd, note)) {
        ::close(fd);
        hold_ = Hold::Busy;
        return;
      }
      if (fd < 0) continue;
      Merge(leftOver_, Parse(ReadAll(fd), fileId_));
      others_.push_back({note, fd});
      break;
    }
  }
  if (fd_ >= 0) hold_ = Hold::Held;
}

SettingsJournal::~SettingsJournal() {
  if (fd_ >= 0) ::close(fd_);
  for (const auto& other : others_) ::close(other.fd);
  if (fileFd_ >= 0) ::close(fileFd_);
}

bool SettingsJournal::Record(const SwitchedSettings& settings) {
  if (fd_ < 0) return false;
  std::ostringstream out;
  out << kHeader << '\n' << "file " << fileId_ << '\n' << "dialect " << settings.dialect << '\n';
  if (settings.forcedWrites) out << "forced-writes\n";
  for (const auto& trigger : settings.triggers) WriteName(out, "trigger", trigger);
  for (const auto& index : settings.indices) WriteName(out, "index", index);
  for (const auto& key : settings.keys) WriteName(out, "key", KeyText(key));
  for (const auto& place : settings.indexPlaces) WriteName(out, "index-place", KeyText(place));
  const std::string text = out.str();
  if (::ftruncate(fd_, 0) != 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  if (::fsync(fd_) != 0) return false;
  leftOver_.reset();
  // This note now holds everything: the others are done with.
  for (const auto& other : others_) {
    ::unlink(other.path.c_str());
    ::close(other.fd);
  }
  others_.clear();
  return true;
}

void SettingsJournal::Clear() {
  if (fd_ < 0) return;
  // Removed while still locked: a run that opens the path afterwards makes a new, empty note.
  ::unlink(notePath_.c_str());
  ::close(fd_);
  fd_ = -1;
  for (const auto& other : others_) {
    ::unlink(other.path.c_str());
    ::close(other.fd);
  }
  others_.clear();
  leftOver_.reset();
}

}  // namespace salvage
