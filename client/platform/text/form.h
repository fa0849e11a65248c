#pragma once
// Percent-encoding, and the form encoding of URL query strings built on it.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nodeclient {

// A set of bytes, built at compile time: ByteSet::of("-_.~") | ByteSet::alnum().
struct ByteSet {
  std::array<bool, 256> bits{};

  constexpr bool has(char c) const { return bits[static_cast<unsigned char>(c)]; }
  static constexpr ByteSet of(std::string_view chars) {
    ByteSet s;
    for (char c : chars) s.bits[static_cast<unsigned char>(c)] = true;
    return s;
  }
  static constexpr ByteSet range(unsigned char lo, unsigned char hi) {
    ByteSet s;
    for (unsigned c = lo; c <= hi; ++c) s.bits[c] = true;
    return s;
  }
  static constexpr ByteSet alnum() { return range('a', 'z') | range('A', 'Z') | range('0', '9'); }
  constexpr ByteSet operator|(const ByteSet& o) const {
    ByteSet s;
    for (std::size_t i = 0; i < 256; ++i) s.bits[i] = bits[i] || o.bits[i];
    return s;
  }
  constexpr ByteSet without(std::string_view chars) const {
    ByteSet s = *this;
    for (char c : chars) s.bits[static_cast<unsigned char>(c)] = false;
    return s;
  }
};

// The unreserved bytes of URLs: ASCII letters, digits, "-", "_", "." and "~".
inline constexpr ByteSet kUnreserved = ByteSet::alnum() | ByteSet::of("-_.~");

// The bytes a query keeps as they came: every visible byte, ASCII (0x21-0x7E) or not (0x80-0xFF), so
// that a query passed on reaches the server byte for byte; blanks and control bytes are encoded.
inline constexpr ByteSet kQueryKeep = ByteSet::range(0x21, 0x7E) | ByteSet::range(0x80, 0xFF);

// Every byte outside keep as %XX with upper-case hexadecimal digits; with spaceAsPlus a space as "+".
std::string percentEncode(std::string_view s, const ByteSet& keep, bool spaceAsPlus = false);

// Decodes %XX escapes (and "+" as a space when plusIsSpace); nullopt for a malformed escape.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace);

// Keys in ascending byte order, each with its values in the order they came.
using FormValues = std::map<std::string, std::vector<std::string>>;

// Parses "a=1&b=2": pairs split at "&" and then at the first "="; "+" is a space and percent escapes are
// decoded; a pair holding ";" or a malformed escape is dropped; empty pairs are skipped.
FormValues parseQuery(std::string_view query);

// Spaces as "+", the unreserved bytes kept, every other byte as %XX.
std::string formEscape(std::string_view s);

// "k=v" pairs joined by "&": keys in ascending order, each key's values in their order, all escaped.
std::string encodeQuery(const FormValues& values);

// The first value of key, or "" when there is none.
std::string firstValue(const FormValues& values, const std::string& key);

}  // namespace nodeclient
