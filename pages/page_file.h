#pragma once
// A database file read page by page, for reading it without the database engine: opened read-only, each
// page read on demand (never the whole file), a page the file does not hold whole reads as absent.
// Little-endian helpers that never read past the bytes they are given.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace salvage::pages {

using Bytes = std::span<const std::uint8_t>;

// The value at `at`, or 0 when the bytes end before it: callers check the bounds they depend on, these
// only make a missed check harmless.
inline std::uint8_t U8(Bytes b, std::size_t at) { return at < b.size() ? b[at] : 0; }
inline std::uint16_t U16(Bytes b, std::size_t at) {
  return at + 2 <= b.size() ? static_cast<std::uint16_t>(b[at] | b[at + 1] << 8) : 0;
}
inline std::uint32_t U32(Bytes b, std::size_t at) {
  return at + 4 <= b.size() ? static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
                                  static_cast<std::uint32_t>(b[at + 2]) << 16 |
                                  static_cast<std::uint32_t>(b[at + 3]) << 24
                            : 0;
}

class PageFile {
 public:
  // Opens the file for reading only. Throws std::runtime_error when it cannot be opened.
  explicit PageFile(const std::string& path);
  ~PageFile();
  PageFile(const PageFile&) = delete;
  PageFile& operator=(const PageFile&) = delete;

  std::uint64_t Size() const { return size_; }
  // Reads `length` bytes at `offset`; false (and `out` empty) when the file does not hold them all.
  bool ReadAt(std::uint64_t offset, std::size_t length, std::vector<std::uint8_t>& out) const;

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace salvage::pages
