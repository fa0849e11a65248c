/*
 * Runs splitTags over a table of inputs, from empty text to blank pieces and inner spaces, and
 * compares the whole vector, order included.
 */
#include "config/tags.h"

#include <gtest/gtest.h>

using namespace nodeclient;

TEST(Tags, SplitTags) {
  using V = std::vector<std::string>;
  struct Case {
    std::string in;
    V want;
  } cases[] = {
      {"", {}},
      {" , ,\t,", {}},
      {"a", {"a"}},
      {" gpu , ,linux,,\xE3\x80\x80" "arm64 ", {"gpu", "linux", "arm64"}},  // U+3000 is trimmed too
      {"a b,c", {"a b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitTags(c.in), c.want) << c.in;
}
