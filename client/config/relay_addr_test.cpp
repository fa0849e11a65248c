/*
 * Table-driven checks of the relay address rules: which ports are accepted, which addresses count
 * as beyond loopback, and what the warning says. Name lookups go through a fake resolver backed by
 * a map, apart from one check of localhost against the system's own.
 */
#include "config/relay_addr.h"

#include <gtest/gtest.h>

#include <map>

using namespace nodeclient;

// The limits are tested from both sides: 65535 passes and 65536 does not. 18446744073709551617 is
// 2^64 + 1, which would wrap to port 1 in 64-bit arithmetic.
TEST(RelayAddr, PortMustBeDecimalAndInRange) {
  struct Case {
    std::string addr, error;  // error empty: accepted
  } cases[] = {
      {"127.0.0.1:0", ""},  // any free port
      {"127.0.0.1:1", ""},
      {"[::1]:65535", ""},
      {":18790", ""},
      {"localhost:00080", ""},
      {"127.0.0.1:65536", "port \"65536\" is out of range (0-65535)"},
      {"127.0.0.1:99999", "port \"99999\" is out of range (0-65535)"},
      {"127.0.0.1:000080", "port \"000080\" is out of range (0-65535)"},
      {"127.0.0.1:18446744073709551617", "port \"18446744073709551617\" is out of range (0-65535)"},
      {"127.0.0.1:+80", "port \"+80\" is not a decimal number"},
      {"127.0.0.1:-1", "port \"-1\" is not a decimal number"},
      {"127.0.0.1:http", "port \"http\" is not a decimal number"},
      {"127.0.0.1:", "port \"\" is not a decimal number"},
      {"127.0.0.1", "missing port in address"},
      {"::1:80", "too many colons in address"},
  };
  for (const auto& c : cases) {
    auto got = parseRelayAddr(c.addr);
    EXPECT_EQ(got ? "" : got.error().message, c.error) << c.addr;
  }
}

TEST(RelayAddr, BeyondLoopback) {
  std::map<std::string, std::vector<std::string>> names = {
      {"localhost", {"::1", "127.0.0.1"}},
      {"relay.lan", {"192.168.1.5"}},
      {"v6only.lan", {"fd00::5"}},
      {"mixed.lan", {"::1", "10.0.0.1"}},  // the listener takes the IPv4 address
      {"loop6.lan", {"::1"}},
  };
  // A name absent from the map fails like an unknown host, which is how "nowhere.lan" comes to be
  // judged false.
  HostResolver resolve = [&](const std::string& host) -> Result<std::vector<std::string>> {
    auto it = names.find(host);
    if (it == names.end()) return fail("lookup " + host + ": no such host");
    return it->second;
  };
  struct Case {
    std::string addr;
    bool beyond;
  } cases[] = {
      {"0.0.0.0:18790", true},      {"[::]:18790", true},          {":18790", true},
      {"192.168.1.5:18790", true},  {"[fe80::1]:1", true},         {"[::ffff:10.0.0.1]:1", true},
      {"128.0.0.1:1", true},        {"relay.lan:18790", true},     {"v6only.lan:1", true},
      {"mixed.lan:1", true},        {"127.0.0.1:18790", false},    {"127.255.0.9:1", false},
      {"[::1]:18790", false},       {"[::ffff:127.0.0.1]:1", false}, {"localhost:18790", false},
      {"loop6.lan:1", false},       {"nowhere.lan:1", false},      {"not an address", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relayBeyondLoopback(c.addr, resolve), c.beyond) << c.addr;
    // The warning has to be empty exactly when the verdict is false, so the two functions cannot
    // drift apart.
    EXPECT_EQ(relayExposureWarning(c.addr, resolve).empty(), !c.beyond) << c.addr;
  }
  // The system's resolver knows localhost as a loopback name.
  EXPECT_FALSE(relayBeyondLoopback("localhost:1"));
}

TEST(RelayAddr, WarningNamesAddressRiskAndRemedy) {
  // An IP literal needs no lookup, so the default resolver is not called here.
  std::string line = relayExposureWarning("0.0.0.0:18790");
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // Only key phrases are required, which leaves the rest of the sentence free to change.
  for (const char* part : {"0.0.0.0:18790", "beyond loopback", "node token", "127.0.0.1", "authenticating proxy"})
    EXPECT_NE(line.find(part), std::string::npos) << part << " missing from: " << line;
}
