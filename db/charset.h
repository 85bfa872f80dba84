#pragma once
// Character sets of text columns, by the engine's character set id: how many bytes a character takes, where
// characters begin, and the same characters written in another character set. The program attaches with
// character set NONE, so the engine hands text over, and takes it, in each column's own character set; the
// program moves it between character sets itself.

#include <cstddef>
#include <string>
#include <string_view>

namespace db {

// Character set ids as RDB$CHARACTER_SETS holds them.
inline constexpr int kCharsetNone = 0;
inline constexpr int kCharsetOctets = 1;
inline constexpr int kCharsetUnicodeFss = 3;
inline constexpr int kCharsetUtf8 = 4;
// A text whose character set is not known (a number's text form, a value built by the program).
inline constexpr int kCharsetUnknown = -1;

// The most bytes one character takes (1 for an unknown character set).
int MaxBytesPerCharacter(int charset);

// True when the bytes are a well-formed text of the character set (always for single-byte ones and NONE).
bool IsWellFormed(std::string_view bytes, int charset);

// The length in bytes of the first `characters` characters (all of it when it has no more). Never cuts inside
// a character; bytes that are not a well-formed character count as one character each.
std::size_t PrefixOfCharacters(std::string_view bytes, int charset, std::size_t characters);

// Writes the characters of `bytes` (character set `from`) into `out` in character set `to`. False when a
// character has no equivalent in `to`, the bytes are not well-formed, or the pair cannot be converted.
bool Transliterate(std::string_view bytes, int from, int to, std::string& out);

// Texts of these two character sets are copied as bytes: the same character set, or NONE/OCTETS (or an
// unknown one) on either side.
bool CopiedAsBytes(int from, int to);

}  // namespace db
