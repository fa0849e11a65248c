// What every check shares: the failure and the way inputs are shown in it.

#include <cstdio>

#include "check.h"

namespace nodeclient::fuzz {

// Throws on each call and never returns, so a check stops at its first failed property; the detail
// line is left out when empty.
void failCheck(const char* condition, const char* file, int line, const std::string& detail) {
  std::string text = std::string(file) + ":" + std::to_string(line) + ": check failed: " + condition;
  if (!detail.empty()) text += "\n  " + detail;
  throw CheckFailure(text);
}

std::string show(std::string_view s) {
  constexpr std::size_t kMax = 400;
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size() && i < kMax; ++i) {
    // Unsigned, so byte 0xE9 prints as \xe9 rather than sign-extended; the four characters and the
    // terminator fit in buf.
    auto b = static_cast<unsigned char>(s[i]);
    if (b == '"' || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b >= 0x20 && b < 0x7F) {
      out += static_cast<char>(b);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
    }
  }
  out += '"';
  // kMax counts input bytes, not escaped output, and the full size is given only when something
  // was cut.
  if (s.size() > kMax) out += "... (" + std::to_string(s.size()) + " bytes)";
  return out;
}

// Returns at least one part, even for empty input, which lets checkUrl read lines[0] unchecked;
// "a\n" gives "a" and "". The parts are views into the caller's bytes and must not outlive them.
std::vector<std::string_view> splitAt(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

}  // namespace nodeclient::fuzz
