/*
 * Percent-encodes and decodes text, and converts between a query string and lists of values by
 * key. parseQuery() splits at '&' and at the first '=' before it decodes, so an encoded separator
 * stays part of the data. encodeQuery() goes the other way through formEscape(), writing one pair
 * for each value.
 */
#include "platform/text/form.h"

namespace nodeclient {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percentEncode(std::string_view s, const ByteSet& keep, bool spaceAsPlus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (keep.has(c)) {
      out += c;
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      // Without the cast a signed char could give a negative index. Byte 0xE9 gives the digits 14
      // and 9, so "%E9".
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plusIsSpace) {
      out += ' ';
    } else if (c == '%') {
      // Two digits must follow: "%4" fails here, while "%41" gives 4 * 16 + 1 = 65, 'A'.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

FormValues parseQuery(std::string_view query) {
  FormValues values;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), true);
    auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    // A malformed escape drops its own pair and the others are kept. A pair without '=' gets an
    // empty value.
    if (!key || !value) continue;
    values[*key].push_back(std::move(*value));
  }
  return values;
}

std::string formEscape(std::string_view s) { return percentEncode(s, kUnreserved, true); }

std::string encodeQuery(const FormValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const auto& value : list) {
      // Each pair writes at least its '=', so out is non-empty after the first one even when key
      // and value are empty.
      if (!out.empty()) out += '&';
      out += formEscape(key);
      out += '=';
      out += formEscape(value);
    }
  }
  return out;
}

// A missing key and an empty first value look the same to the caller.
std::string firstValue(const FormValues& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace nodeclient
