/*
 * Checks path cleaning, decoding and escaping on small inputs, malformed escapes among them.
 */
#include "relay/paths.h"

#include <gtest/gtest.h>

using namespace nodeclient;

TEST(Paths, CleanPath) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/health", "/health"}, {"//health", "/health"}, {"/a/../health", "/health"}, {"/./x/", "/x/"},
      {"/relay/", "/relay/"}, {"/..", "/"},              {"/a//b/./c/..", "/a/b"},  {"", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(Paths, DecodeAndEscape) {
  EXPECT_EQ(decodePath("/rel%61y"), "/relay");
  EXPECT_EQ(decodePath("/a%2"), std::nullopt);
  EXPECT_EQ(decodePath("/a%zz"), std::nullopt);
  // "é" is two bytes in UTF-8 and so gives two escapes, while "/" stays as it is.
  EXPECT_EQ(escapePath("/a b/é?"), "/a%20b/%C3%A9%3F");
}
