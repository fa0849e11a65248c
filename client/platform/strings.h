#pragma once
// Small text helpers shared by every module.

#include <string>
#include <string_view>
#include <vector>

// Removes leading and trailing Unicode white space (ASCII blanks, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trimSpace(std::string_view s);

// Removes every "/" at the end of s.
std::string_view stripTrailingSlashes(std::string_view s);

// ASCII case-insensitive comparison.
bool equalFold(std::string_view a, std::string_view b);

std::string toLowerAscii(std::string_view s);

bool startsWith(std::string_view s, std::string_view prefix);
