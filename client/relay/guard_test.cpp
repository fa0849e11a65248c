/*
 * Checks which Host, Origin and absolute-form targets the relay's guard lets through. Each test
 * walks a table and compares the body of the guard's reply with the wanted text, where "served"
 * stands for no reply at all, so that the request would go on to its route.
 */
#include "relay/guard.h"

#include <gtest/gtest.h>

using namespace nodeclient;

namespace {

// Runs the header guard on a request that has nothing but headers; its method, path and body stay
// empty. Only the reply's body is compared, so a changed status alone would not fail a case.
std::string verdict(const HttpHeaders& headers, bool checkHost) {
  RelayHttpRequest req;
  req.headers = headers;
  auto reply = guardRequest(req, checkHost);
  return reply ? reply->body : "served";
}

}  // namespace

TEST(Guard, HostAndOriginChecks) {
  struct Case {
    HttpHeaders headers;
    bool checkHost;
    std::string want;
  } cases[] = {
      {{}, true, "served"},                                          // no Host at all (HTTP/1.0)
      {{{"Host", "127.0.0.1:18790"}}, true, "served"},
      {{{"Host", "127.9.9.9"}}, true, "served"},
      {{{"Host", "LocalHost:1"}}, true, "served"},
      {{{"Host", "[::1]:80"}}, true, "served"},
      {{{"Host", "[::ffff:127.0.0.1]:80"}}, true, "served"},  // a relay bound to the mapped address
      {{{"Host", "[::ffff:10.0.0.1]:80"}}, true, "{\"error\":\"forbidden host\"}\n"},
      {{{"Host", "evil.example:18790"}}, true, "{\"error\":\"forbidden host\"}\n"},
      {{{"Host", "localhost.evil.example"}}, true, "{\"error\":\"forbidden host\"}\n"},
      {{{"Host", "128.0.0.1"}}, true, "{\"error\":\"forbidden host\"}\n"},
      {{{"Host", "evil.example"}}, false, "served"},                 // listening on every interface
      {{{"Origin", "http://localhost:3000"}}, false, "served"},
      {{{"Origin", "http://127.0.0.1"}}, true, "served"},
      {{{"Origin", "https://[::1]:8443"}}, true, "served"},
      {{{"Origin", "null"}}, true, "{\"error\":\"forbidden origin\"}\n"},
      {{{"Origin", "https://evil.example"}}, false, "{\"error\":\"forbidden origin\"}\n"},
      {{{"Origin", ""}}, true, "{\"error\":\"forbidden origin\"}\n"},
      {{{"Host", "127.0.0.1"}, {"Origin", "http://evil.example"}}, true, "{\"error\":\"forbidden origin\"}\n"},
  };
  for (const auto& c : cases) {
    // The label shows the last header, so the case with two headers is named by its Origin.
    std::string name = c.headers.empty() ? "none" : c.headers.back().first + ": " + c.headers.back().second;
    EXPECT_EQ(verdict(c.headers, c.checkHost), c.want) << name;
  }
}

// An absolute-form target names the host in place of the Host header: it is checked the same way.
TEST(Guard, AbsoluteFormTargets) {
  const std::string forbidden = "{\"error\":\"forbidden host\"}\n";
  struct Case {
    std::string target;
    bool checkHost;
    std::string want;
  } cases[] = {
      {"/friends", true, "served"},
      {"http://127.0.0.1:18790/friends", true, "served"},
      {"http://localhost/friends?x=1", true, "served"},
      {"http://[::1]:8080/", true, "served"},
      {"http://evil.example/friends", true, forbidden},
      {"http://evil.example", true, forbidden},
      {"http://evil.example?x", true, forbidden},
      {"http://127.0.0.1@evil.example/friends", true, forbidden},
      {"http://evil.example/friends", false, "served"},  // listening on every interface
  };
  for (const auto& c : cases) {
    auto reply = guardTarget(c.target, c.checkHost);
    EXPECT_EQ(reply ? reply->body : "served", c.want) << c.target;
  }
}
