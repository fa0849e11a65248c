#include "platform/http/http.h"

#include <algorithm>

#include "platform/base/strings.h"

namespace nodeclient {

bool isHttpToken(std::string_view s) {
  if (s.empty()) return false;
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

bool isValidHeaderValue(std::string_view v) {
  for (char c : v)
    if (!isFieldValueByte(static_cast<unsigned char>(c))) return false;
  return true;
}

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
  auto rest = std::remove_if(first + 1, headers.end(), [&](const auto& h) { return equalFold(h.first, first->first); });
  headers.erase(rest, headers.end());
}

void removeHeader(HttpHeaders& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return equalFold(h.first, name); });
}

}  // namespace nodeclient
