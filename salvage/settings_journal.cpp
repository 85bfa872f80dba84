#include "salvage/settings_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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
    } else if (kind == "trigger" || kind == "index") {
      std::size_t size = 0;
      if (!(in >> size) || in.get() != ' ') return std::nullopt;
      std::string name(size, '\0');
      if (!in.read(name.data(), static_cast<std::streamsize>(size))) return std::nullopt;
      (kind == "trigger" ? settings.triggers : settings.indices).push_back(name);
    } else {
      return std::nullopt;
    }
    if (!in) return std::nullopt;
  }
  return settings;
}

// The file's device, inode and time of birth: a file removed and made anew may get the same inode number at
// once, but not the same birth. A file system that keeps no birth time gives 0 there.
std::string FileId(const std::string& path) {
  struct statx file {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &file) != 0) return {};
  const bool born = (file.stx_mask & STATX_BTIME) != 0;
  return std::to_string(file.stx_dev_major) + ":" + std::to_string(file.stx_dev_minor) + " " +
         std::to_string(file.stx_ino) + " " + std::to_string(born ? file.stx_btime.tv_sec : 0) + "." +
         std::to_string(born ? file.stx_btime.tv_nsec : 0);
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

std::string SettingsJournal::Folder() {
  const std::string state = StateFolder();
  return state.empty() ? state : state + "/pending";
}

SettingsJournal::SettingsJournal(const std::string& path) : fileId_(FileId(path)) {
  if (fileId_.empty()) return;
  const std::string folder = Folder();
  if (folder.empty()) return;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
  std::string absolute = path;
  try {
    absolute = std::filesystem::absolute(path).lexically_normal().string();
  } catch (const std::exception&) {
  }
  notePath_ = folder + "/" + Hex(Hash(absolute)) + ".note";
  for (int attempt = 0; attempt < 2 && fd_ < 0; ++attempt) {
    const int fd = ::open(notePath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);  // another run that is still going holds it
      return;
    }
    // A run that ended just now may have removed the note between the open and the lock.
    struct stat opened {}, named {};
    if (::fstat(fd, &opened) == 0 && ::stat(notePath_.c_str(), &named) == 0 && opened.st_ino == named.st_ino &&
        opened.st_dev == named.st_dev) {
      fd_ = fd;
    } else {
      ::close(fd);
    }
  }
  if (fd_ < 0) return;
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::pread(fd_, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0)
    text.append(buffer, static_cast<std::size_t>(got));
  if (!text.empty()) {
    leftOver_ = Parse(text, fileId_);
    if (leftOver_ && leftOver_->Empty()) leftOver_.reset();
  }
}

SettingsJournal::~SettingsJournal() {
  if (fd_ >= 0) ::close(fd_);
}

void SettingsJournal::Record(const SwitchedSettings& settings) {
  if (fd_ < 0) return;
  std::ostringstream out;
  out << kHeader << '\n' << "file " << fileId_ << '\n' << "dialect " << settings.dialect << '\n';
  if (settings.forcedWrites) out << "forced-writes\n";
  for (const auto& trigger : settings.triggers) WriteName(out, "trigger", trigger);
  for (const auto& index : settings.indices) WriteName(out, "index", index);
  const std::string text = out.str();
  if (::ftruncate(fd_, 0) != 0) return;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    done += static_cast<std::size_t>(wrote);
  }
  ::fsync(fd_);
  leftOver_.reset();
}

void SettingsJournal::Clear() {
  if (fd_ < 0) return;
  // Removed while still locked: a run that opens the path afterwards makes a new, empty note.
  ::unlink(notePath_.c_str());
  ::close(fd_);
  fd_ = -1;
  leftOver_.reset();
}

}  // namespace salvage
