/*
 * Expands compressed record strings, finds where a compressed record ends when its expanded length
 * is known, and applies expanded difference strings to a copy of a newer version. Each loop reads
 * a control byte and checks the remaining input and output before copying, so malformed input
 * yields false or nothing instead of a read past the span.
 */
#include "pages/record_compression.h"

namespace salvage::pages {

bool Decompress(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out, std::size_t limit) {
  out.clear();
  std::size_t i = 0;
  while (i < in.size()) {
    const std::uint8_t c = in[i++];
    if (c < 128) {
      // Comparing c with the remaining counts, not i + c with the size, keeps the check free of
      // overflow.
      if (c > in.size() - i || c > limit - out.size()) return false;
      out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(i), in.begin() + static_cast<std::ptrdiff_t>(i + c));
      i += c;
    } else {
      // For example, c = 200 repeats the next byte 56 times.
      const std::size_t run = 256u - c;
      if (i >= in.size() || run > limit - out.size()) return false;
      out.insert(out.end(), run, in[i++]);
    }
  }
  return true;
}

std::optional<std::size_t> CompressedLength(std::span<const std::uint8_t> in, std::size_t expanded) {
  std::size_t i = 0, out = 0;
  while (out < expanded) {
    if (i >= in.size()) return std::nullopt;
    const std::uint8_t c = in[i++];
    if (c == 0) return std::nullopt;
    const std::size_t run = c < 128 ? c : 256u - c;
    // A literal run consumes its c bytes; a repeat consumes one byte.
    const std::size_t taken = c < 128 ? c : 1;
    if (run > expanded - out || taken > in.size() - i) return std::nullopt;
    out += run;
    i += taken;
  }
  // The count of input bytes consumed, which can be less than in.size().
  return i;
}

bool ApplyDifferences(std::span<const std::uint8_t> differences, std::vector<std::uint8_t>& record) {
  std::size_t at = 0, i = 0;
  while (i < differences.size()) {
    const std::uint8_t c = differences[i++];
    if (c < 128) {
      if (c > differences.size() - i || c > record.size() - at) return false;
      for (std::size_t k = 0; k < c; ++k) record[at + k] = differences[i + k];
      at += c;
      i += c;
    } else {
      const std::size_t skip = 256u - c;
      // A skip leaves those record bytes as the newer version had them.
      if (skip > record.size() - at) return false;
      at += skip;
    }
  }
  return true;
}

}  // namespace salvage::pages
