/*
 * Answers questions about the text of columns, keyed by the engine's character set id, from a
 * fixed table giving each set's widest character and its iconv name. UTF-8 and UNICODE_FSS are
 * checked by a decoder of their own, and other multi-byte sets are measured or checked through
 * iconv, which also does every conversion between sets. Ids missing from the table count as
 * single-byte, as do one-byte sets, so any bytes pass and each byte is one character.
 */
#include "db/charset.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace db {
namespace {

// One row of the table: maxBytes is the widest character in bytes, and iconvName is the name
// passed to iconv_open.
struct Charset {
  int id;
  int maxBytes;
  const char* iconvName;  // nullptr: no converter
};

// The engine's predefined character sets.
constexpr Charset kCharsets[] = {
    {0, 1, nullptr},          {1, 1, nullptr},          {2, 1, "ASCII"},         {3, 3, "UTF-8"},
    {4, 4, "UTF-8"},          {5, 2, "SHIFT_JIS"},      {6, 3, "EUC-JP"},        {9, 1, "CP737"},
    {10, 1, "CP437"},         {11, 1, "CP850"},         {12, 1, "CP865"},        {13, 1, "CP860"},
    {14, 1, "CP863"},         {15, 1, "CP775"},         {16, 1, "CP858"},        {17, 1, "CP862"},
    {18, 1, "CP864"},         {19, 1, "NEXTSTEP"},      {21, 1, "ISO-8859-1"},   {22, 1, "ISO-8859-2"},
    {23, 1, "ISO-8859-3"},    {34, 1, "ISO-8859-4"},    {35, 1, "ISO-8859-5"},   {36, 1, "ISO-8859-6"},
    {37, 1, "ISO-8859-7"},    {38, 1, "ISO-8859-8"},    {39, 1, "ISO-8859-9"},   {40, 1, "ISO-8859-13"},
    {44, 2, "CP949"},         {45, 1, "CP852"},         {46, 1, "CP857"},        {47, 1, "CP861"},
    {48, 1, "CP866"},         {49, 1, "CP869"},         {50, 1, nullptr},        {51, 1, "CP1250"},
    {52, 1, "CP1251"},        {53, 1, "CP1252"},        {54, 1, "CP1253"},       {55, 1, "CP1254"},
    {56, 2, "BIG5"},          {57, 2, "GB2312"},        {58, 1, "CP1255"},       {59, 1, "CP1256"},
    {60, 1, "CP1257"},        {63, 1, "KOI8-R"},        {64, 1, "KOI8-U"},       {65, 1, "CP1258"},
    {66, 1, "TIS-620"},       {67, 2, "GBK"},           {68, 2, "CP932"},        {69, 4, "GB18030"},
};

// Searches the table in order, and returns nullptr for any id it does not list, kCharsetUnknown
// included.
const Charset* Find(int id) {
  for (const Charset& charset : kCharsets)
    if (charset.id == id) return &charset;
  return nullptr;
}

bool IsUtf8(int id) { return id == kCharsetUtf8 || id == kCharsetUnicodeFss; }

// The length of the UTF-8 character at bytes[at], or 0 when none begins there.
std::size_t Utf8Length(std::string_view bytes, std::size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  std::size_t length = 0;
  unsigned minimum = 0;
  unsigned code = 0;
  // The lead byte fixes the length and gives the first payload bits. The minimum refuses overlong
  // forms: C3 A9 gives length 2 and code (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80, so the
  // result is 2. C0 80 decodes to 0, which is below 0x80, so it is refused.
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) length = 2, code = lead & 0x1F, minimum = 0x80;
  else if ((lead & 0xF0) == 0xE0) length = 3, code = lead & 0x0F, minimum = 0x800;
  else if ((lead & 0xF8) == 0xF0) length = 4, code = lead & 0x07, minimum = 0x10000;
  else return 0;
  // A sequence cut off by the end of the text is not a character.
  if (at + length > bytes.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(bytes[at + i]);
    if ((next & 0xC0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3F);
  }
  // Besides overlong forms, this refuses values above U+10FFFF and the surrogate range.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// An iconv descriptor, closed when it goes.
class Converter {
 public:
  Converter(const char* to, const char* from) : handle_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(handle_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  // iconv_open reports a failure as (iconv_t)-1, and the destructor closes only a real descriptor.
  bool ok() const { return handle_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return handle_; }

 private:
  iconv_t handle_;
};

// The length of the character at bytes[at] of a multi-byte character set without a decoder of our own,
// found by letting the converter take exactly one character; 0 when none begins there.
std::size_t ConvertedLength(const Converter& toUtf32, std::string_view bytes, std::size_t at) {
  // Resets the shift state, so a stateful set is read from its initial state at each position.
  iconv(toUtf32.get(), nullptr, nullptr, nullptr, nullptr);
  char* in = const_cast<char*>(bytes.data() + at);
  std::size_t inLeft = bytes.size() - at;
  char out[4];
  char* outPtr = out;
  std::size_t outLeft = sizeof out;
  const std::size_t before = inLeft;
  const std::size_t result = iconv(toUtf32.get(), &in, &inLeft, &outPtr, &outLeft);
  // The four-byte buffer holds exactly one UTF-32 character, so E2BIG is the normal stop once one
  // character is taken. Any other error (an invalid or incomplete sequence) means no character
  // starts here. For example, a two-byte CP932 character followed by more text uses 2 bytes before
  // E2BIG, so the result is 2.
  if (result == static_cast<std::size_t>(-1) && errno != E2BIG) return 0;
  return before - inLeft;
}

}  // namespace

int MaxBytesPerCharacter(int charset) {
  const Charset* found = Find(charset);
  return found != nullptr ? found->maxBytes : 1;
}

bool IsWellFormed(std::string_view bytes, int charset) {
  if (MaxBytesPerCharacter(charset) == 1) return true;
  if (IsUtf8(charset)) {
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t length = Utf8Length(bytes, at);
      // UNICODE_FSS is held to sequences of at most three bytes.
      if (length == 0 || (charset == kCharsetUnicodeFss && length > 3)) return false;
      at += length;
    }
    return true;
  }
  // Other multi-byte sets are well-formed when iconv converts the whole text to UTF-8. The
  // converted text is discarded.
  std::string ignored;
  return Transliterate(bytes, charset, kCharsetUtf8, ignored);
}

std::size_t PrefixOfCharacters(std::string_view bytes, int charset, std::size_t characters) {
  // With one byte per character, the prefix is just the shorter of the two lengths.
  if (MaxBytesPerCharacter(charset) == 1) return std::min(bytes.size(), characters);
  const Charset* found = Find(charset);
  std::unique_ptr<Converter> toUtf32;
  if (!IsUtf8(charset) && found != nullptr && found->iconvName != nullptr)
    toUtf32 = std::make_unique<Converter>("UTF-32LE", found->iconvName);
  std::size_t at = 0;
  for (std::size_t count = 0; count < characters && at < bytes.size(); ++count) {
    std::size_t length = 0;
    if (IsUtf8(charset)) {
      length = Utf8Length(bytes, at);
    } else if (toUtf32 && toUtf32->ok()) {
      length = ConvertedLength(*toUtf32, bytes, at);
    }
    // A length of 0 (a malformed byte, or no working converter) still moves on one byte, so the
    // loop ends. For example, UTF-8 61 FF C3 A9 with characters = 3 steps 1, 1 and 2, and returns
    // 4.
    at += length == 0 ? 1 : length;
  }
  return at;
}

bool CopiedAsBytes(int from, int to) {
  auto bytesOnly = [](int id) { return id == kCharsetNone || id == kCharsetOctets || id == kCharsetUnknown; };
  return from == to || bytesOnly(from) || bytesOnly(to);
}

bool Transliterate(std::string_view bytes, int from, int to, std::string& out) {
  const Charset* source = Find(from);
  const Charset* target = Find(to);
  if (source == nullptr || target == nullptr || source->iconvName == nullptr || target->iconvName == nullptr)
    return false;
  Converter converter(target->iconvName, source->iconvName);
  if (!converter.ok()) return false;
  // Each character takes at least one input byte and at most target->maxBytes output bytes. The 16
  // spare bytes leave room for the closing sequence written below.
  out.assign(bytes.size() * static_cast<std::size_t>(target->maxBytes) + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  char* outPtr = out.data();
  std::size_t outLeft = out.size();
  // A character with no equivalent fails (EILSEQ) rather than being replaced.
  if (iconv(converter.get(), &in, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1)) return false;
  // A call with no input flushes the converter, writing any sequence that returns a stateful
  // target to its initial state.
  if (iconv(converter.get(), nullptr, nullptr, &outPtr, &outLeft) == static_cast<std::size_t>(-1)) return false;
  out.resize(out.size() - outLeft);
  return true;
}

}  // namespace db
