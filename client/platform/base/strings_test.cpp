#include "platform/base/strings.h"

#include <gtest/gtest.h>

using namespace nodeclient;

TEST(Strings, TrimSpaceRemovesUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  a b \t\r\n", "a b"},
      {"\xC2\xA0tok\xE3\x80\x80", "tok"},          // U+00A0 and U+3000
      {"\xE2\x80\xA8x\xC2\x85", "x"},              // U+2028 and U+0085
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},          // U+200B is not white space
      {"\xFF x \xFF", "\xFF x \xFF"},              // invalid bytes stop the trim
      {" \v\f ", ""},
      {"T\xC0\xA0", "T\xC0\xA0"},                  // an overlong form of a blank is no blank
      {"\xE0\x80\xA0T", "\xE0\x80\xA0T"},
      {"T\xC2\xA0", "T"},                          // U+00A0 written properly is
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

TEST(Strings, StripTrailingSlashes) {
  EXPECT_EQ(stripTrailingSlashes("http://h///"), "http://h");
  EXPECT_EQ(stripTrailingSlashes("///"), "");
  EXPECT_EQ(stripTrailingSlashes("a/b"), "a/b");
}
