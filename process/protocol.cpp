/*
 * Turns the message structs of the link between supervisor and worker into TAB-joined lines and
 * back, both driven by each message's Fields list. Encoding writes the message's kName and then
 * the Text of each field in list order; decoding splits the line, picks the variant alternative
 * whose kName matches the first field, and fills its fields in the same order through the matching
 * Read overload. Each field type therefore needs a Text and a Read that agree. The version line is
 * checked apart, before any message.
 */
#include "process/protocol.h"

#include "salvage/tab_fields.h"

#include <charconv>
#include <optional>
#include <type_traits>

namespace salvage::protocol {

namespace {

// The largest value of each enumeration that crosses the pipe (as its number).
template <class E> constexpr int kLast = 0;
// An enumeration without its own entry here keeps the primary value 0, so only its first value
// would read back.
template <> constexpr int kLast<report::Loss::Kind> = static_cast<int>(report::Loss::Kind::Table);
template <> constexpr int kLast<Phase> = static_cast<int>(Phase::Generators);
template <> constexpr int kLast<End::How> = static_cast<int>(End::How::Failed);

// The start of a line, for an error that quotes it.
std::string Quote(const std::string& line) {
  // Only the first 200 characters are quoted, followed by "..." when the line is longer.
  constexpr std::size_t kShown = 200;
  return "\"" + (line.size() > kShown ? line.substr(0, kShown) + "..." : line) + "\"";
}

std::string Text(const std::string& value) { return value; }
// Written as "0" or "1", the only two texts the bool Read accepts.
std::string Text(bool value) { return value ? "1" : "0"; }
template <class N>
  requires std::is_integral_v<N>
std::string Text(N value) {
  return std::to_string(value);
}
template <class E>
  requires std::is_enum_v<E>
std::string Text(E value) {
  return std::to_string(static_cast<int>(value));
}
// A list: its length, then its items, as fields of their own within this one.
std::string Text(const std::vector<std::string>& items) {
  // For {"a", "b"} the fields are "2", "a", "b"; joined, they form one field of the enclosing
  // message.
  std::vector<std::string> fields{std::to_string(items.size())};
  fields.insert(fields.end(), items.begin(), items.end());
  return JoinFields(fields);
}

// The destination's keys: a list of their texts (destination_keys.h), which give them back exactly.
std::string Text(const std::vector<DestinationKey>& keys) {
  std::vector<std::string> texts;
  for (const DestinationKey& key : keys) texts.push_back(KeyText(key));
  return Text(texts);
}

template <class N>
bool WholeNumber(const std::string& text, N& value) {
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, value);
  // The whole text must be consumed: "12x", " 12" and "" all fail, and a value out of N's range
  // gives an error from from_chars.
  return !text.empty() && error == std::errc() && at == end;
}

bool Read(const std::string& text, std::string& value) {
  value = text;
  return true;
}
bool Read(const std::string& text, bool& value) {
  if (text != "0" && text != "1") return false;
  value = text == "1";
  return true;
}
template <class N>
  requires std::is_integral_v<N>
bool Read(const std::string& text, N& value) {
  return WholeNumber(text, value);
}
template <class E>
  requires std::is_enum_v<E>
bool Read(const std::string& text, E& value) {
  int n = 0;
  // Read through int and bounded by kLast, so a number beyond the enumeration's last value is
  // refused rather than cast.
  if (!WholeNumber(text, n) || n < 0 || n > kLast<E>) return false;
  value = static_cast<E>(n);
  return true;
}
bool Read(const std::string& text, std::vector<std::string>& items) {
  auto fields = SplitFields(text);
  std::size_t count = 0;
  // The count must match the items after it exactly: "2" followed by a single item fails.
  if (!WholeNumber(fields[0], count) || count != fields.size() - 1) return false;
  items.assign(std::make_move_iterator(fields.begin() + 1), std::make_move_iterator(fields.end()));
  return true;
}

bool Read(const std::string& text, std::vector<DestinationKey>& keys) {
  std::vector<std::string> texts;
  if (!Read(text, texts)) return false;
  keys.clear();
  for (const std::string& keyText : texts) {
    std::optional<DestinationKey> key = KeyFromText(keyText);
    // One key whose text does not read fails the whole list.
    if (!key) return false;
    keys.push_back(std::move(*key));
  }
  return true;
}

template <class Message>
std::string EncodeOne(const Message& message) {
  std::vector<std::string> fields{Message::kName};
  // The field's name is not written: only the order of the list places a value.
  Message::Fields(message, [&](const char*, const auto& value) { fields.push_back(Text(value)); });
  return JoinFields(fields) + "\n";
}

// The message of the variant's alternatives named by fields[0], read from the fields after it.
template <class Variant, std::size_t I = 0>
Variant DecodeAlternative(const std::vector<std::string>& fields, const std::string& line) {
  if constexpr (I == std::variant_size_v<Variant>) {
    throw Unreadable("a message of an unknown kind " + Quote(fields[0]) + ": " + Quote(line));
  } else {
    using Message = std::variant_alternative_t<I, Variant>;
    // Tries the alternatives by index in turn; past the last one, the unknown-kind error above is
    // thrown.
    if (fields[0] != Message::kName) return DecodeAlternative<Variant, I + 1>(fields, line);
    Message message;
    std::size_t at = 1;
    Message::Fields(message, [&](const char* name, auto& value) {
      // Checked before each field, so a line cut short names the first field it lacks.
      if (at >= fields.size())
        throw Unreadable(std::string("a message \"") + Message::kName + "\" without its field " + name + ": " +
                         Quote(line));
      if (!Read(fields[at], value))
        throw Unreadable(std::string("a message \"") + Message::kName + "\" whose field " + name +
                         " does not read: " + Quote(line));
      ++at;
    });
    // A line with more fields than the list is refused too, so both sides must share the same
    // list.
    if (at != fields.size())
      throw Unreadable(std::string("a message \"") + Message::kName + "\" with fields past its own: " + Quote(line));
    return message;
  }
}

template <class Variant>
Variant Decode(const std::string& line) {
  return DecodeAlternative<Variant>(SplitFields(line), line);
}

}  // namespace

std::string VersionLine() { return "data-salvage link " + std::to_string(kVersion) + "\n"; }

void CheckVersion(const std::string& line, const char* otherSide) {
  std::string expected = VersionLine();
  // The received line comes without its LF, so the LF is dropped from the expected one.
  expected.pop_back();
  if (line == expected) return;
  const std::string prefix = "data-salvage link ";
  // rfind at position 0 tests whether the line starts with the prefix, so a worker of another
  // version is told apart from one that wrote something else.
  if (line.rfind(prefix, 0) == 0)
    throw Unreadable(std::string(otherSide) + " speaks version " + line.substr(prefix.size()) +
                     " of the link between the programs, this program version " + std::to_string(kVersion) +
                     ": the programs come from different installations; install the program again");
  throw Unreadable(std::string(otherSide) + " did not begin with the version of the link between the programs: " +
                   Quote(line));
}

std::string Encode(const ToWorker& message) {
  return std::visit([](const auto& m) { return EncodeOne(m); }, message);
}

std::string Encode(const FromWorker& message) {
  return std::visit([](const auto& m) { return EncodeOne(m); }, message);
}

ToWorker DecodeToWorker(const std::string& line) { return Decode<ToWorker>(line); }

FromWorker DecodeFromWorker(const std::string& line) { return Decode<FromWorker>(line); }

}  // namespace salvage::protocol
