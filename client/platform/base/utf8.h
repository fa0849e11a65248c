#pragma once
// The program's one UTF-8 decoder. Strict: overlong forms, surrogates (U+D800..U+DFFF) and values
// above U+10FFFF are invalid, as are stray continuation bytes and cut-off sequences.

#include <cstddef>
#include <string>
#include <string_view>

namespace nodeclient::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t cp = kReplacement;  // the code point, or U+FFFD for an invalid byte
  std::size_t len = 1;         // bytes taken: the sequence's length, or 1 for an invalid byte
  bool valid = false;
};

// Decodes the sequence that starts at s[i] (i < s.size()).
Rune decode(std::string_view s, std::size_t i);

// Decodes the sequence that ends at s[end-1], or an invalid Rune of length 1 when none does.
Rune decodeLast(std::string_view s, std::size_t end);

// Appends the UTF-8 form of cp (a surrogate or a value above U+10FFFF becomes U+FFFD).
void append(std::string& out, char32_t cp);

// True when all of s is valid UTF-8.
bool valid(std::string_view s);

// For text that arrives in pieces: the length of the longest prefix of s made of whole valid
// sequences. Sets broken when s holds a byte that can never become part of a valid sequence
// (as opposed to a sequence cut off at the end of s, which more bytes may complete).
std::size_t validPrefix(std::string_view s, bool& broken);

// White space as Unicode defines it: the ASCII blanks, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool isSpace(char32_t cp);

}  // namespace nodeclient::utf8
