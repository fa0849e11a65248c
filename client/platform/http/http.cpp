/*
 * Checks and trims header text, and searches and edits header lists in which a name may occur more
 * than once. Edits keep the order of the entries that stay. Trimmed and looked-up text comes back
 * as views into the caller's storage, so it must not outlive that storage or a change to it.
 */
#include "platform/http/http.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/base/strings.h"

namespace nodeclient {

bool isHttpToken(std::string_view s) {
  if (s.empty()) return false;
  // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
  for (char c : s)
    if (!kHttpTokenChars[static_cast<unsigned char>(c)]) return false;
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool listHasToken(std::string_view list, std::string_view token) {
  while (true) {
    std::size_t comma = list.find(',');
    if (equalFold(trimBlanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

std::size_t firstBadValueByte(std::string_view v) {
  // Eight bytes at a time while none is below 0x20 or equal to 0x7F (bytes from 0x80 are allowed and
  // do not count as below); a word that has one, a tab say, is looked at byte by byte.
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  std::size_t i = 0;
  for (; i + 8 <= v.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, v.data() + i, 8);
    // For a tab, 0x09 - 0x20 wraps to 0xE9, whose high bit marks the byte; ~w unmarks bytes from
    // 0x80 up. A borrow can mark a neighbour wrongly, but only next to a byte really below 0x20,
    // so the byte loop decides.
    std::uint64_t below = (w - kOnes * 0x20) & ~w & kHighs;
    // DEL becomes a zero byte, which the same kind of subtraction then marks.
    std::uint64_t del = w ^ (kOnes * 0x7F);
    if ((below | ((del - kOnes) & ~del & kHighs)) == 0) continue;
    for (std::size_t j = i; j < i + 8; ++j)
      if (!isFieldValueByte(static_cast<unsigned char>(v[j]))) return j;
  }
  for (; i < v.size(); ++i)
    if (!isFieldValueByte(static_cast<unsigned char>(v[i]))) return i;
  return std::string_view::npos;
}

bool isValidHeaderValue(std::string_view v) { return firstBadValueByte(v) == std::string_view::npos; }

std::optional<std::string_view> firstHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return std::nullopt;
}

bool hasHeader(const HttpHeaders& headers, std::string_view name) { return firstHeader(headers, name).has_value(); }

void setHeader(HttpHeaders& headers, std::string name, std::string value) {
  auto first = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return equalFold(h.first, name); });
  if (first == headers.end()) {
    headers.emplace_back(std::move(name), std::move(value));
    return;
  }
  *first = {std::move(name), std::move(value)};
  // name has been moved from, so duplicates are matched against the entry just written. Setting
  // "a" on A, X, a leaves a, X.
  auto rest = std::remove_if(first + 1, headers.end(), [&](const auto& h) { return equalFold(h.first, first->first); });
  headers.erase(rest, headers.end());
}

void removeHeader(HttpHeaders& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return equalFold(h.first, name); });
}

}  // namespace nodeclient
