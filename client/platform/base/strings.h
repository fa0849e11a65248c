#pragma once
// Small text helpers shared by every module.

#include <ctime>
#include <string>
#include <string_view>

namespace nodeclient {

// Removes leading and trailing Unicode white space (see utf8::isSpace). Only whole, valid characters
// count: an overlong form of a blank is not a blank.
std::string_view trimSpace(std::string_view s);

// Removes every "/" at the end of s.
std::string_view stripTrailingSlashes(std::string_view s);

inline char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// ASCII case-insensitive comparison (inline: header lookups call it for every field).
inline bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

std::string toLowerAscii(std::string_view s);

// A size for people: "64 MiB" when it is a whole number of MiB, else "N bytes".
std::string sizeText(std::size_t bytes);

// The current time as strftime writes it (UTC or local time), formatted again only when the second
// changes. The text lives in the cache until the cache's next use.
struct SecondText {
  std::time_t second = -1;
  char text[48];
  std::size_t length = 0;
};
std::string_view formatNow(SecondText& cache, const char* format, bool utc);

}  // namespace nodeclient
