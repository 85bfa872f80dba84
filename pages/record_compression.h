#pragma once
// The record compression of on-disk structure 12: a control byte c below 128 is followed by c bytes taken
// as they are (0 is allowed and does nothing: it occurs where a record was split into fragments); c from
// 128 up is followed by one byte repeated 256 - c times. A back version stored as differences against the
// newer version is such a compressed string that, once expanded, reads: c below 128, c bytes replace the
// record's next c bytes; c from 128 up, 256 - c bytes stay as they are.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace salvage::pages {

// Expands `in` into `out`. False when the string is malformed (a run cut short) or expands past `limit`.
bool Decompress(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out, std::size_t limit);

// The number of bytes at the start of `in` that expand to exactly `expanded` bytes: where a record whose
// length nothing else gives ends, when its expanded length is known. Nothing when `in` runs out first, or a
// run would expand past that length (no record that long starts here). A zero control byte, which only a
// record split into fragments holds, ends the search too.
std::optional<std::size_t> CompressedLength(std::span<const std::uint8_t> in, std::size_t expanded);

// Applies an expanded difference string to a copy of the newer version. False when it runs past the record.
bool ApplyDifferences(std::span<const std::uint8_t> differences, std::vector<std::uint8_t>& record);

}  // namespace salvage::pages
