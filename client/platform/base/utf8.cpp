#include "platform/base/utf8.h"

#include <cstdint>
#include <cstring>

namespace nodeclient::utf8 {

Rune decode(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char b = at(0);
  if (b < 0x80) return {b, 1, true};
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // the range allowed for the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;  // no overlong forms
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;  // no overlong forms
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {};
  }
  if (i + n > s.size() || at(1) < lo || at(1) > hi) return {};
  char32_t cp = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((at(k) & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (at(k) & 0x3F);
  }
  return {cp, n, true};
}

Rune decodeLast(std::string_view s, std::size_t end) {
  for (std::size_t n = 1; n <= 4 && n <= end; ++n) {
    auto b = static_cast<unsigned char>(s[end - n]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: the start lies further back
    Rune r = decode(s, end - n);
    if (r.valid && r.len == n) return r;
    break;
  }
  return {};
}

void append(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

// True when tail is shorter than the sequence its first byte announces and every byte present fits.
bool isSoundStart(std::string_view tail) {
  auto b = static_cast<unsigned char>(tail[0]);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  if (tail.size() >= need) return false;
  for (std::size_t k = 1; k < tail.size(); ++k) {
    auto c = static_cast<unsigned char>(tail[k]);
    if (k == 1 ? (c < lo || c > hi) : (c & 0xC0) != 0x80) return false;
  }
  return true;
}

}  // namespace

std::size_t validPrefix(std::string_view s, bool& broken) {
  broken = false;
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII goes eight bytes at a time.
    while (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = decode(s, i);
    if (r.valid) {
      i += r.len;
      continue;
    }
    // Invalid here, unless it is a sound sequence cut off by the end of s, which more bytes may complete.
    if (isSoundStart(s.substr(i))) return i;
    broken = true;
    return i;
  }
  return i;
}

bool valid(std::string_view s) {
  bool broken = false;
  return validPrefix(s, broken) == s.size();
}

bool isSpace(char32_t cp) {
  switch (cp) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace nodeclient::utf8
