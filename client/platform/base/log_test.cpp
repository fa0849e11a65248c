#include "platform/base/log.h"

#include <gtest/gtest.h>

#include <regex>

using namespace nodeclient;

// A value from outside cannot forge a line or reach the terminal as a control sequence.
TEST(Log, ControlBytesAreWrittenAsEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text, é 中", "plain text, é 中"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\x00!", 5), "nul\\x00!"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xC2\x9B", "c1 \\u009b"},  // a C1 control character (CSI)
      {"bad \xFF\xC3", "bad \\xff\\xc3"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeLogText(c.in), c.want) << c.in;
}

TEST(Log, LineShape) {
  std::string line = formatLogLine("local relay contactNo=a\nb");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} local relay contactNo=a\\nb\n)"))) << line;
  // A message's own final line break ends the line; nothing is added.
  EXPECT_TRUE(formatLogLine("x\n").ends_with(" x\n"));
  EXPECT_EQ(formatLogLine("x\n").size(), formatLogLine("x").size());
}
