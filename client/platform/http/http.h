#pragma once
// The HTTP vocabulary that the client, the server and the WebSocket dial share.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nodeclient {

// Header fields in order; names as given, compared without regard to letter case.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The characters allowed in HTTP tokens: methods, header names, list elements.
inline constexpr auto kHttpTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// True for a non-empty HTTP token.
bool isHttpToken(std::string_view s);

// s without the blanks and tabs around it (HTTP's optional white space).
std::string_view trimBlanks(std::string_view s);

// True when the comma-separated list holds the token, compared without regard to letter case.
bool listHasToken(std::string_view list, std::string_view token);

// A byte a field value may hold: HTAB, SP, visible ASCII and 0x80-0xFF (no other control byte, no DEL).
// The one rule for values sent and received.
inline bool isFieldValueByte(unsigned char b) { return b == '\t' || (b >= 0x20 && b != 0x7F); }

// True when a header value holds only such bytes.
bool isValidHeaderValue(std::string_view v);

// Where the first byte a field value may not hold is, or npos.
std::size_t firstBadValueByte(std::string_view v);

// The first value of the named header, or nullopt.
std::optional<std::string_view> firstHeader(const HttpHeaders& headers, std::string_view name);

bool hasHeader(const HttpHeaders& headers, std::string_view name);

// Replaces every header of that name (any letter case) with one entry, at the place of the first.
void setHeader(HttpHeaders& headers, std::string name, std::string value);

void removeHeader(HttpHeaders& headers, std::string_view name);

// This program's User-Agent.
inline constexpr std::string_view kDefaultUserAgent = "node-client/1.0.0";

}  // namespace nodeclient
