/*
 * Exercises the URL functions through tables of inputs and expected results. parseUrl is checked
 * through the accessors of the Url it returns, or through its exact error text when it must fail.
 * resolveLocation is run against one fixed base URL, and the text helpers are called directly.
 */
#include "platform/text/url.h"

#include <gtest/gtest.h>

using namespace nodeclient;

// The want column is the text as sent, which keeps the host's letter case, while the hostname
// column is lower case. The port column holds the effective port, so rows without a written port
// show the scheme's default.
TEST(Url, ParsesLenientlyAndEncodesTheTarget) {
  struct Case {
    std::string in, want, hostname, port;
  } cases[] = {
      {"http://example.com", "http://example.com/", "example.com", "80"},
      {"HTTPS://Example.COM:8443/a b?q=x y#frag", "https://Example.COM:8443/a%20b?q=x%20y", "example.com", "8443"},
      {"http://h/%41%2f/x%20y", "http://h/%41%2f/x%20y", "h", "80"},  // existing escapes kept
      {"http://h/\"<>\\^`{|}[]", "http://h/%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D", "h", "80"},
      {"http://h/\xC3\xA9?k=\xC3\xA9", "http://h/%C3%A9?k=\xC3\xA9", "h", "80"},  // a query keeps its bytes
      {"http://h/p?a=%zz&b=?/:@!$'()*+,;=", "http://h/p?a=%zz&b=?/:@!$'()*+,;=", "h", "80"},
      {"http://h/p<q?a=<b>{|}\"^`", "http://h/p%3Cq?a=<b>{|}\"^`", "h", "80"},  // the query is kept as sent
      {"http://user:pw@h/", "http://user:pw@h/", "h", "80"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x", "::1", "8080"},
      {"http://h:/x", "http://h/x", "h", "80"},
      {"http://h//x/../y", "http://h//x/../y", "h", "80"},  // the path goes out as written
      {"http://h?x", "http://h/?x", "h", "80"},
      {"http://h/#only-fragment", "http://h/", "h", "80"},
      {"WS://hub:81/tunnel?n=1", "ws://hub:81/tunnel?n=1", "hub", "81"},
      {"wss://hub/t", "wss://hub/t", "hub", "443"},
  };
  for (const auto& c : cases) {
    auto u = parseUrl(c.in);
    // The message is evaluated only when the assertion fails, so error() is not called on a result
    // that holds a value. ASSERT rather than EXPECT ends the test before u is dereferenced.
    ASSERT_TRUE(u) << c.in << ": " << u.error().message;
    EXPECT_EQ(u->str(), c.want) << c.in;
    EXPECT_EQ(u->hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->effectivePort(), c.port) << c.in;
  }
}

// Each row has one fault, and the error is compared in full because its wording is part of what
// callers see.
TEST(Url, RejectsWhatCannotBeARequestUrl) {
  // The row with a NUL passes its length, 10, explicitly; built from the bare literal, the string
  // would end before the NUL and parse without error.
  struct Case {
    std::string in, error;
  } cases[] = {
      {"http://a b/x", "invalid character \" \" in host name"},
      {"http://h/x\ny", "invalid control character in URL"},
      {std::string("http://h/\0", 10), "invalid control character in URL"},
      {"http://h:abc/", "invalid port \":abc\" after host"},
      {"http://h:99999/", "invalid port \":99999\" after host"},
      {"http://[::1]x/", "invalid port \"x\" after host"},
      {"http://h/%zz", "invalid URL escape \"%zz\""},
      {"http://h/a%2", "invalid URL escape \"%2\""},
      {"example.com/x", "missing protocol scheme"},
      {"://h/", "missing protocol scheme"},
      {"", "missing protocol scheme"},
      {"http:///x", "missing host"},
      {"http:/x", "missing host"},
      {"http://[::1/x", "missing ']' in host"},
      {"http://u s@h/", "invalid userinfo"},
      {"http://h%41/", "invalid character \"%\" in host name"},
  };
  for (const auto& c : cases) {
    auto u = parseUrl(c.in);
    // Stops here on an unexpected success, since error() may be called only on a failed result.
    ASSERT_FALSE(u) << c.in;
    EXPECT_EQ(u.error().message, c.error) << c.in;
  }
}

TEST(Url, ResolvesLocationAgainstTheRequestUrl) {
  // The base has userinfo, a port, several path segments and a query, so each row shows which of
  // them a reference keeps: "d" keeps "/a/b/", an empty one keeps the query too, and "//other/x"
  // keeps just the scheme.
  auto base = parseUrl("http://u:p@h:8080/a/b/c?q=1");
  ASSERT_TRUE(base);
  struct Case {
    std::string location, want;
  } cases[] = {
      {"/x", "http://u:p@h:8080/x"},
      {"d", "http://u:p@h:8080/a/b/d"},
      {"../d?z", "http://u:p@h:8080/a/d?z"},
      {"./", "http://u:p@h:8080/a/b/"},
      {"?z=2", "http://u:p@h:8080/a/b/c?z=2"},
      {"", "http://u:p@h:8080/a/b/c?q=1"},
      {"#frag", "http://u:p@h:8080/a/b/c?q=1"},
      {"/../../x", "http://u:p@h:8080/x"},
      {"/a b", "http://u:p@h:8080/a%20b"},
      {"//other/x", "http://other/x"},
      {"https://other/y/./z/../w", "https://other/y/w"},
      {"HTTP://Other", "http://Other/"},
  };
  for (const auto& c : cases) {
    auto u = resolveLocation(*base, c.location);
    ASSERT_TRUE(u) << c.location << ": " << u.error().message;
    EXPECT_EQ(u->str(), c.want) << c.location;
  }
  // An absolute location goes through the same host check as a first URL.
  EXPECT_FALSE(resolveLocation(*base, "http://bad host/"));
  // Line breaks are refused rather than encoded, so a Location cannot carry them into the next
  // request.
  EXPECT_FALSE(resolveLocation(*base, "/x\r\nSet-Cookie: a"));
}

TEST(Url, ErrorTextHelpers) {
  EXPECT_EQ(redactUrl("http://u:secret@h/x"), "http://u:xxxxx@h/x");
  EXPECT_EQ(redactUrl("http://u@h/x"), "http://u@h/x");
  EXPECT_EQ(redactUrl("http://h/a:b@c"), "http://h/a:b@c");
  EXPECT_EQ(redactUrl("not a url u:p@h"), "not a url u:p@h");
}

// The relation has a direction: "a.example.com" is under "example.com", not the reverse.
// "badexample.com" shares the ending but lacks the dot before it.
TEST(Url, DomainOrSubdomain) {
  struct Case {
    std::string sub, parent;
    bool want;
  } cases[] = {
      {"example.com", "example.com", true},     {"a.b.Example.COM", "example.com", true},
      {"badexample.com", "example.com", false}, {"example.com", "a.example.com", false},
      {"localhost", "127.0.0.1", false},        {"::1", "1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDomainOrSubdomain(c.sub, c.parent), c.want) << c.sub << " " << c.parent;
}

TEST(Url, SplitsHostAndPort) {
  struct Case {
    std::string in;
    bool portRequired;
    // A non-empty error marks a row that must fail; its host and port are then not compared.
    std::string host, port, error;
  } cases[] = {
      {"127.0.0.1:18790", true, "127.0.0.1", "18790", ""},
      {":18790", true, "", "18790", ""},
      {"[::1]:80", true, "::1", "80", ""},
      {"localhost", false, "localhost", "", ""},
      {"[::1]", false, "::1", "", ""},
      {"localhost", true, "", "", "address localhost: missing port in address"},
      {"::1:80", true, "", "", "address ::1:80: too many colons in address"},
      {"[::1:80", true, "", "", "address [::1:80: missing ']' in address"},
      {"[::1]x", false, "", "", "address [::1]x: unexpected text after ']'"},
  };
  // The same input can appear with both settings of portRequired: "localhost" gives a host with an
  // empty port when the port is optional and an error when it is required.
  for (const auto& c : cases) {
    auto r = splitHostPort(c.in, c.portRequired);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message, c.error);
      // A failed result has no host or port to look at, so the row ends here.
      continue;
    }
    ASSERT_TRUE(r) << c.in << ": " << r.error().message;
    EXPECT_EQ(r->host, c.host) << c.in;
    EXPECT_EQ(r->port, c.port) << c.in;
  }
}
