#include "platform/base/utf8.h"

#include <gtest/gtest.h>

using namespace nodeclient;

TEST(Utf8, DecodesStrictly) {
  struct Case {
    std::string in;
    char32_t cp;
    std::size_t len;
    bool valid;
  } cases[] = {
      {"a", 'a', 1, true},
      {"\xC3\xA9", 0xE9, 2, true},
      {"\xE2\x80\xA8", 0x2028, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\xC0\xA0", utf8::kReplacement, 1, false},          // overlong blank
      {"\xC1\xBF", utf8::kReplacement, 1, false},          // overlong
      {"\xE0\x80\xA0", utf8::kReplacement, 1, false},      // overlong
      {"\xF0\x80\x80\xA0", utf8::kReplacement, 1, false},  // overlong
      {"\xED\xA0\x80", utf8::kReplacement, 1, false},      // a surrogate
      {"\xF4\x90\x80\x80", utf8::kReplacement, 1, false},  // above U+10FFFF
      {"\x80", utf8::kReplacement, 1, false},              // a stray continuation byte
      {"\xC3", utf8::kReplacement, 1, false},              // cut off
      {"\xC3(", utf8::kReplacement, 1, false},
  };
  for (const auto& c : cases) {
    utf8::Rune r = utf8::decode(c.in, 0);
    EXPECT_EQ(r.cp, c.cp) << c.in;
    EXPECT_EQ(r.len, c.len) << c.in;
    EXPECT_EQ(r.valid, c.valid) << c.in;
  }
}

// Text that arrives in pieces: a character cut by the end of a piece is not an error yet.
TEST(Utf8, ValidPrefixWaitsForCutCharacters) {
  struct Case {
    std::string in;
    std::size_t prefix;
    bool broken;
  } cases[] = {
      {"abc", 3, false},
      {"ab\xE2\x80", 2, false},   // the start of U+2028
      {"ab\xF0\x9F", 2, false},
      {"ab\xE0\x80", 2, true},    // can only become an overlong form
      {"ab\xED\xA0", 2, true},    // can only become a surrogate
      {"ab\xFF", 2, true},
      {"ab\x80z", 2, true},
      {"0123456789abcdef\xC3\xA9", 18, false},
  };
  for (const auto& c : cases) {
    bool broken = false;
    EXPECT_EQ(utf8::validPrefix(c.in, broken), c.prefix) << c.in;
    EXPECT_EQ(broken, c.broken) << c.in;
  }
  EXPECT_TRUE(utf8::valid("\xC3\xA9t\xE2\x80\xA9"));
  EXPECT_FALSE(utf8::valid("\xC3"));
}
