/*
 * Checks parseInt64 against one table of texts and expected results: values in each base, both
 * ends of the signed 64-bit range, and the choice between the Range and Syntax errors.
 */
#include "platform/text/numbers.h"

#include <gtest/gtest.h>

using namespace nodeclient;

// The limit cases come in pairs on either side of a bound: -9223372036854775808 parses, and one
// further down is Range.
TEST(Numbers, ParseInt64) {
  using E = NumberError;
  struct Case {
    const char* in;
    std::expected<int64_t, NumberError> want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0o17", 15},
      {"017", 15},
      {"-017", -15},
      {"0b101", 5},
      {"-0b101", -5},
      {"1_000", 1000},
      {"0x_1F", 31},
      {"0_17", 15},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
      {"9223372036854775808", std::unexpected(E::Range)},
      {"-9223372036854775809", std::unexpected(E::Range)},
      {"18446744073709551616", std::unexpected(E::Range)},
      {"99999999999999999999x", std::unexpected(E::Range)},  // overflow is seen before the bad character
      {"9223372036854775808x", std::unexpected(E::Syntax)},  // fits 64 unsigned bits: the bad character decides
      {"", std::unexpected(E::Syntax)},
      {"-", std::unexpected(E::Syntax)},
      {"+-1", std::unexpected(E::Syntax)},
      {" 1", std::unexpected(E::Syntax)},
      {"1.5", std::unexpected(E::Syntax)},
      {"08", std::unexpected(E::Syntax)},
      {"0x", std::unexpected(E::Syntax)},
      {"0b2", std::unexpected(E::Syntax)},
      {"abc", std::unexpected(E::Syntax)},
      {"_1", std::unexpected(E::Syntax)},
      {"1_", std::unexpected(E::Syntax)},
      {"1__0", std::unexpected(E::Syntax)},
      {"0_", std::unexpected(E::Syntax)},
  };
  // Comparing two std::expected objects checks the value on success and the error code on failure,
  // so one assertion serves both kinds of row. The input is printed to identify the row that
  // failed.
  for (const auto& c : cases) EXPECT_EQ(parseInt64(c.in), c.want) << c.in;
}
