#include "hub/client.h"

#include <gtest/gtest.h>

using namespace nodeclient;
using namespace nodeclient::hub;

// The query reaches the hub byte for byte, but for what cannot stand on a request line: blanks and
// control bytes go percent-encoded (upper-case digits), "#", "%" and bytes past ASCII as they are.
TEST(HubClient, QueryBytesOnTheRequestLine) {
  Client client("http://hub.example:8080/api", "tok");
  struct Case {
    std::string query;
    std::string target;
  } cases[] = {
      {"", "/api/v1/x"},
      {"a=1&b=2", "/api/v1/x?a=1&b=2"},
      {"q=a b\tc", "/api/v1/x?q=a%20b%09c"},
      {std::string("z=\x00\x1f\x7f", 5), "/api/v1/x?z=%00%1F%7F"},
      {"f=#frag&p=%41+~!", "/api/v1/x?f=#frag&p=%41+~!"},
      {"n=caf\xC3\xA9\xFF", "/api/v1/x?n=caf\xC3\xA9\xFF"},
  };
  for (const auto& c : cases) {
    auto request = client.form(Call{"GET", "/v1/x", c.query});
    ASSERT_TRUE(request) << request.error().message;
    EXPECT_EQ(request->url.target, c.target);
  }
  auto request = client.form(Call{"POST", "/v1/x", "", std::string("{}")});
  ASSERT_TRUE(request);
  EXPECT_EQ(firstHeader(request->headers, "Authorization").value_or(""), "Bearer tok");
  EXPECT_EQ(firstHeader(request->headers, "Content-Type").value_or(""), "application/json");
}
