#include "platform/text/numbers.h"

namespace nodeclient {

namespace {

char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores are allowed only between digits, or between a base prefix and a digit.
bool underscoresOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// The magnitude part, without sign. An overflow of 64 unsigned bits fails with Range at once; any other
// fault fails with Syntax, even behind digits that are already too large for the signed range.
std::expected<uint64_t, NumberError> parseMagnitude(std::string_view s) {
  constexpr uint64_t limit = UINT64_MAX;
  if (s.empty()) return std::unexpected(NumberError::Syntax);
  std::string_view digits = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2, digits = s.substr(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8, digits = s.substr(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16, digits = s.substr(2);
    } else {
      base = 8, digits = s.substr(1);
    }
  }
  bool underscores = false;
  uint64_t n = 0;
  for (char c : digits) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return std::unexpected(NumberError::Syntax);
    }
    if (d >= base) return std::unexpected(NumberError::Syntax);
    if (n > (limit - d) / base) return std::unexpected(NumberError::Range);
    n = n * base + d;
  }
  if (underscores && !underscoresOK(s)) return std::unexpected(NumberError::Syntax);
  return n;
}

}  // namespace

std::expected<int64_t, NumberError> parseInt64(std::string_view s) {
  if (s.empty()) return std::unexpected(NumberError::Syntax);
  bool negative = s[0] == '-';
  if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
  auto magnitude = parseMagnitude(s);
  if (!magnitude) return std::unexpected(magnitude.error());
  if (*magnitude > (negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)) {
    return std::unexpected(NumberError::Range);
  }
  if (negative) return static_cast<int64_t>(0 - *magnitude);  // two's complement; covers -2^63
  return static_cast<int64_t>(*magnitude);
}

}  // namespace nodeclient
