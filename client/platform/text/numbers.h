#pragma once
// Integer text parsing shared by the flag parser and the YAML resolver.

#include <cstdint>
#include <expected>
#include <string_view>

namespace nodeclient {

enum class NumberError {
  Syntax,  // not an integer
  Range,   // an integer that does not fit 64 signed bits
};

// Parses a signed 64-bit integer with an optional sign and a base taken from the prefix: "0x"/"0X" for 16,
// "0o"/"0O" or a lone leading "0" for 8, "0b"/"0B" for 2, otherwise 10. Underscores may separate digits,
// or a prefix from a digit ("0x_1f", "1_000"), but may not lead, trail or double.
std::expected<int64_t, NumberError> parseInt64(std::string_view s);

}  // namespace nodeclient
