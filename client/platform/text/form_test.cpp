#include "platform/text/form.h"

#include <gtest/gtest.h>

using namespace nodeclient;

TEST(Form, ParseThenEncode) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"b=2&a=1", "a=1&b=2"},
      {"flag&b=1", "b=1&flag="},
      {"k=2&k=1", "k=2&k=1"},                          // values keep their order
      {"a=1;b=2&c=3", "c=3"},                          // a pair with ";" is dropped
      {"a=%zz&b=%4&c=%41%2b+x", "c=A%2B+x"},           // malformed escapes drop their pair
      {"&&=v&x==", "=v&x=%3D"},                        // empty pairs skipped; only the first "=" splits
      {"q=caf%C3%A9 ~*", "q=caf%C3%A9+~%2A"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeQuery(parseQuery(c.in)), c.want) << c.in;
}

TEST(Form, EscapeAndFirstValue) {
  EXPECT_EQ(formEscape(" a+b/\xFF-_.~"), "+a%2Bb%2F%FF-_.~");
  auto v = parseQuery("a=1&a=2");
  EXPECT_EQ(firstValue(v, "a"), "1");
  EXPECT_EQ(firstValue(v, "b"), "");
}
