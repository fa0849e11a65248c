/*
 * Checks quoteString row by row, from plain text through named escapes and non-printable
 * characters to bytes that are not UTF-8.
 */
#include "platform/text/quote.h"

#include <gtest/gtest.h>

using namespace nodeclient;

TEST(Quote, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"./config.yaml", R"("./config.yaml")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xC3\xA9\xE4\xB8\xAD", "\"\xC3\xA9\xE4\xB8\xAD\""},  // é, 中: printable
      {"\xC2\x85\xC2\xA0\xE2\x80\x8B", R"("\u0085\u00a0\u200b")"},  // C1 control, no-break space, format
      {"\xEE\x80\x80\xF3\xB0\x80\x80", R"("\ue000\U000f0000")"},  // private use
      {"\xFF\xC3", R"("\xff\xc3")"},                              // not UTF-8
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},                      // an encoded surrogate
      {"\xC0\xAF", R"("\xc0\xaf")"},                              // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(quoteString(c.in), c.want) << c.in;
}
