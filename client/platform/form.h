#pragma once
// Form encoding of URL query strings.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Keys in ascending byte order, each with its values in the order they came.
using FormValues = std::map<std::string, std::vector<std::string>>;

// Decodes %XX escapes (and "+" as a space when plusIsSpace); nullopt for a malformed escape.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace);

// Parses "a=1&b=2": pairs split at "&" and then at the first "="; "+" is a space and percent escapes are
// decoded; a pair holding ";" or a malformed escape is dropped; empty pairs are skipped.
FormValues parseQuery(std::string_view query);

// Spaces as "+", ASCII letters, digits, "-", "_", "." and "~" kept, every other byte as %XX (upper case).
std::string formEscape(std::string_view s);

// "k=v" pairs joined by "&": keys in ascending order, each key's values in their order, all escaped.
std::string encodeQuery(const FormValues& values);

// The first value of key, or "" when there is none.
std::string firstValue(const FormValues& values, const std::string& key);
