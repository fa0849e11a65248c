/*
 * Checks the proxy choice with a table of exclusion lists and hosts, and the reading of the
 * environment variables separately. The table builds its ProxyEnv by hand, so its results do not
 * depend on the environment the test runs in. Only the second test goes through the process
 * environment.
 */
#include "platform/http/proxy.h"

#include "platform/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <optional>

using namespace nodeclient;
using namespace nodeclient::test;

TEST(HttpProxy, ChoosesFromEnvironment) {
  // The expected value for plain http. The https proxy has another URL, so a mix-up of the two
  // schemes shows as a wrong result.
  const std::string P = "http://proxy:3128";
  struct Case {
    // An empty want means a direct connection. The host is given bare, without brackets, even for
    // IPv6.
    std::string noProxy, scheme, host, port, want;
  } cases[] = {
      // No exclusions: each scheme its own variable; loopback never proxied.
      {"", "http", "example.com", "80", P},
      {"", "https", "example.com", "443", "http://secure:443"},
      {"", "ftp", "example.com", "21", ""},
      {"", "http", "localhost", "80", ""},
      {"", "http", "LOCALHOST", "80", ""},
      {"", "http", "127.0.0.1", "80", ""},
      {"", "http", "127.9.8.7", "80", ""},
      {"", "http", "::1", "80", ""},
      {"", "http", "::ffff:127.0.0.1", "80", ""},
      {"", "http", "10.0.0.1", "80", P},
      {"", "http", "localhost.example.com", "80", P},
      // Exclusion lists.
      {"*", "http", "example.com", "80", ""},
      {"example.com", "http", "example.com", "80", ""},
      {"example.com", "http", "Sub.Example.COM", "80", ""},
      {"example.com", "http", "badexample.com", "80", P},
      {".example.com", "http", "example.com", "80", P},
      {".example.com", "http", "a.example.com", "80", ""},
      {"*.example.com", "http", "example.com", "80", P},
      {"*.example.com", "http", "a.example.com", "80", ""},
      {"example.com:8080", "http", "example.com", "8080", ""},
      {"example.com:8080", "http", "example.com", "80", P},
      {"10.0.0.0/8", "http", "10.1.2.3", "80", ""},
      {"10.0.0.0/8", "http", "11.0.0.1", "80", P},
      {"2001:db8::/32", "https", "2001:db8::5", "443", ""},
      {"192.168.1.5", "http", "192.168.1.5", "80", ""},
      {"192.168.1.5:81", "http", "192.168.1.5", "80", P},
      {"[2001:db8::1]:443", "https", "2001:db8::1", "443", ""},
      {"2001:db8::1", "https", "2001:db8::1", "443", ""},
      {" foo.com , EXAMPLE.com ,", "http", "example.com", "80", ""},
      {"foo.com,,bar.com", "http", "example.com", "80", P},
  };
  // Each case runs with both proxies set, so an empty result comes from the scheme, the loopback
  // rule or the exclusion list, not from a missing proxy. The message names the case, as all share
  // one assertion.
  for (const auto& c : cases) {
    ProxyEnv env{P, "http://secure:443", c.noProxy};
    EXPECT_EQ(chooseProxy(env, c.scheme, c.host, c.port), c.want)
        << "NO_PROXY=" << c.noProxy << " " << c.scheme << "://" << c.host << ":" << c.port;
  }
  EXPECT_EQ(chooseProxy({"", "http://secure:443", ""}, "http", "example.com", "80"), "");
  EXPECT_EQ(chooseProxy({"proxy:3128", "", ""}, "http", "example.com", "80"), "http://proxy:3128");
  EXPECT_EQ(chooseProxy({"socks5h://s:1080", "", ""}, "http", "example.com", "80"), "socks5h://s:1080");
}

namespace {


}  // namespace

// Covers both sides of the rule: HTTP_PROXY has a value and beats its lower-case twin, while
// HTTPS_PROXY is set but empty and gives way to https_proxy.
TEST(HttpProxy, UpperCaseVariableWinsUnlessEmpty) {
  EnvGuard env;
  env.set("HTTP_PROXY", "http://upper:1");
  env.set("http_proxy", "http://lower:1");
  env.set("HTTPS_PROXY", "");
  env.set("https_proxy", "http://lower:2");
  env.set("NO_PROXY", nullptr);
  env.set("no_proxy", "example.com");
  ProxyEnv e = proxyEnvFromProcess();
  EXPECT_EQ(e.httpProxy, "http://upper:1");
  EXPECT_EQ(e.httpsProxy, "http://lower:2");
  EXPECT_EQ(e.noProxy, "example.com");
}
