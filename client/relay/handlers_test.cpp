/*
 * Checks how directoryQuery fills "q" from "contactNo" and writes the query back with its keys
 * sorted.
 */
#include "relay/handlers.h"

#include <gtest/gtest.h>

using namespace nodeclient;

TEST(DirectoryQuery, ContactRuleAndReencoding) {
  // A pair with ";" or a malformed escape is dropped whole: of "a=1;x&b=%zz&c=%e2%82%AC" only "c"
  // remains, its hex digits in upper case.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"contactNo=123", "contactNo=123&q=123"},
      {"contactNo=+123+", "contactNo=+123+&q=123"},
      {"keyword=abc&contactNo=123", "contactNo=123&keyword=abc"},
      {"q=x&contactNo=123", "contactNo=123&q=x"},
      {"q=&contactNo=123", "contactNo=123&q=123"},
      {"q=+&q=y&contactNo=1", "contactNo=1&q=1"},            // a blank first "q" is replaced, all values
      {"keyword=+&contactNo=1", "contactNo=1&keyword=+&q=1"},
      {"b=2&a=1", "a=1&b=2"},
      {"flag&b=1", "b=1&flag="},
      {"a=1;x&b=%zz&c=%e2%82%AC", "c=%E2%82%AC"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(directoryQuery(c.in), c.want) << c.in;
}
