/*
 * Trims, folds case and tests prefixes on byte strings without a locale. Trimming decodes UTF-8
 * forwards from the front and probes backwards from the end, while the case helpers change only
 * A-Z. The trimmed results are views into the caller's text, which must outlive them.
 */
#include "platform/strings.h"

namespace {

// Decodes the UTF-8 sequence at s[i]; returns its code point and length, or -1 for an invalid byte.
std::pair<long, size_t> decodeAt(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {-1, 1};
  // The shift leaves the lead byte's payload bits: for E3 80 80, n is 3, the mask 0x0F gives 3,
  // and two continuation bytes make 0x3000.
  long cp = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, n};
}

bool isUnicodeSpace(long cp) {
  switch (cp) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Length of the white-space character that ends at s[end-1], or 0 when there is none.
size_t spaceBefore(std::string_view s, size_t end) {
  for (size_t n = 1; n <= 4 && n <= end; ++n) {
    auto [cp, len] = decodeAt(s, end - n);
    // A lone continuation byte decodes as -1, so the probe steps back to its lead byte: C2 A0
    // fails at n = 1 and matches at n = 2. Requiring len == n rejects a sequence that does not
    // stop exactly at end.
    if (cp >= 0 && len == n) return isUnicodeSpace(cp) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto [cp, len] = decodeAt(s, begin);
    if (cp < 0 || !isUnicodeSpace(cp)) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t n = spaceBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

std::string_view stripTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

static char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lowerAscii(c);
  return out;
}

// substr clamps the count, so an s shorter than prefix compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
