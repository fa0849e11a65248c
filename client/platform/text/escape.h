#pragma once
// The JSON writer's escaping of string contents, fast: '"' and '\' escaped, control characters as
// escapes, '<' '>' '&' as \u003c \u003e \u0026, U+2028/U+2029 as \u2028/\u2029, each byte that is not
// valid UTF-8 as \ufffd.
//
// Three engines give the same bytes: one that looks at a byte at a time (any processor), one that
// classifies 16 bytes at once (SSE2), and one that classifies 32 bytes at once and writes the two-byte
// escapes (of '"', '\' and \n and the other controls with a letter) by shuffling (AVX2), chosen at
// run time. The output may be XORed with a
// repeating four-byte key as it is written (a WebSocket frame's mask), so that a frame's payload is
// written once, while it is in the cache.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/utf8.h"

namespace nodeclient::json {

// ASCII bytes that a JSON string holds as they are: printable, and not '"', '\\', '<', '>' or '&'.
inline constexpr auto kPlainAscii = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does not start one.
inline std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  utf8::Rune r = utf8::decode(s, i);
  return r.valid ? r.len : 0;
}

// Whether the valid three-byte sequence at s[i] is U+2028 or U+2029.
inline bool isLineOrParagraphSeparator(std::string_view s, std::size_t i) {
  return s[i] == '\xE2' && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9');
}

enum class Escaper { Portable, Sse2, Avx2 };

// The fastest engine this processor runs.
Escaper bestEscaper();

// Whether this processor runs e.
bool runs(Escaper e);

// appendEscaped and escapedSize (json.h) with a given engine, which this processor must run: for tests
// and the fuzz check, which hold every engine to the same bytes. key, when given, masks what is
// written: the byte at offset i of out takes key[i % 4].
std::size_t appendEscapedWith(Escaper e, std::string& out, std::string_view s, std::size_t pos,
                              std::size_t budget, const unsigned char* key = nullptr);
std::size_t escapedSizeWith(Escaper e, std::string_view s);

}  // namespace nodeclient::json
