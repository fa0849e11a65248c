/*
 * Checks how a raw Config becomes a RuntimeConfig by running tables of inputs through
 * buildRuntimeConfig and comparing the fields or the exact refusal message. Inputs meant to be
 * accepted first pass through applyDefaults, as in a start; those meant to be refused go in
 * directly. Expected strings are written out, so a changed default or message shows up here. The
 * last test covers the way back from a tunnel URL to a base URL.
 */
#include "config/runtime_config.h"

#include <gtest/gtest.h>

using namespace nodeclient;

namespace {

// A Config as startup has it after the options and the defaults were applied.
Config withDefaults(Config c) {
  applyDefaults(c);
  return c;
}

}  // namespace

TEST(RuntimeConfig, DerivesAndNormalises) {
  // Rows are filled by position, inputs before expected values, so a new field must be added to
  // each row in the same place. An interval of 0 or -3 takes the default 15, while 7 is kept.
  struct Case {
    std::string name, base, tunnel, gateway, relay;
    int64_t interval;
    std::string wantBase, wantTunnel, wantGateway, wantRelay;
    int64_t wantInterval;
  } cases[] = {
      {"defaults only", "", "", "", "", 0, "http://localhost", "ws://localhost/tunnel", "http://127.0.0.1:18789",
       "127.0.0.1:18790", 15},
      {"tunnel without base keeps default base", "", "wss://h/tunnel/", "", "", 0, "http://localhost",
       "wss://h/tunnel/", "http://127.0.0.1:18789", "127.0.0.1:18790", 15},
      {"blank base derives from tunnel", " \t", "wss://h/tunnel/", "", "", 0, "https://h", "wss://h/tunnel/",
       "http://127.0.0.1:18789", "127.0.0.1:18790", 15},
      {"https with slashes", "https://h///", "", "", "", 0, "https://h", "wss://h/tunnel", "http://127.0.0.1:18789",
       "127.0.0.1:18790", 15},
      {"path kept", "http://h/api/", "", "", "", 0, "http://h/api", "ws://h/api/tunnel", "http://127.0.0.1:18789",
       "127.0.0.1:18790", 15},
      {"capital scheme not converted", "HTTPS://h", "", "", "", 0, "HTTPS://h", "HTTPS://h/tunnel",
       "http://127.0.0.1:18789", "127.0.0.1:18790", 15},
      {"gateway slashes stripped", "", "", " http://g:1// ", "", 0, "http://localhost", "ws://localhost/tunnel",
       "http://g:1", "127.0.0.1:18790", 15},
      {"blank relay address", "", "", "", "  ", -3, "http://localhost", "ws://localhost/tunnel",
       "http://127.0.0.1:18789", "127.0.0.1:18790", 15},
      {"relay and interval kept", "", "", "", " :9 ", 7, "http://localhost", "ws://localhost/tunnel",
       "http://127.0.0.1:18789", ":9", 7},
      {"relay on any free port", "", "", "", "127.0.0.1:0", 0, "http://localhost", "ws://localhost/tunnel",
       "http://127.0.0.1:18789", "127.0.0.1:0", 15},
      {"relay on the largest port", "", "", "", "[::1]:65535", 0, "http://localhost", "ws://localhost/tunnel",
       "http://127.0.0.1:18789", "[::1]:65535", 15},
      // What would fail only where it is used starts: the activities report it there.
      {"base that does not parse", "http://127.0.0.1 bad:5", "", "", "", 0, "http://127.0.0.1 bad:5",
       "ws://127.0.0.1 bad:5/tunnel", "http://127.0.0.1:18789", "127.0.0.1:18790", 15},
      {"base without a scheme", "127.0.0.1:5/", "", "", "", 0, "127.0.0.1:5", "127.0.0.1:5/tunnel",
       "http://127.0.0.1:18789", "127.0.0.1:18790", 15},
      {"gateway of slashes", "", "", "///", "", 0, "http://localhost", "ws://localhost/tunnel", "", "127.0.0.1:18790", 15},
      {"relay port out of range", "", "", "", ":99999", 0, "http://localhost", "ws://localhost/tunnel",
       "http://127.0.0.1:18789", ":99999", 15},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Server.BaseURL = c.base;
    cfg.Server.TunnelURL = c.tunnel;
    cfg.Gateway.LocalURL = c.gateway;
    cfg.Relay.ListenAddr = c.relay;
    cfg.Heartbeat.IntervalSeconds = c.interval;
    cfg.Node.Token = " tok\n";
    auto rt = buildRuntimeConfig(withDefaults(cfg));
    // Stops the test before rt is dereferenced, since a refused configuration holds no value.
    ASSERT_TRUE(rt) << c.name << ": " << rt.error().message;
    EXPECT_EQ(rt->BaseURL, c.wantBase) << c.name;
    EXPECT_EQ(rt->TunnelURL, c.wantTunnel) << c.name;
    EXPECT_EQ(rt->GatewayURL, c.wantGateway) << c.name;
    EXPECT_EQ(rt->RelayAddr, c.wantRelay) << c.name;
    EXPECT_EQ(rt->HeartbeatSeconds, c.wantInterval) << c.name;
    EXPECT_EQ(rt->Token, "tok") << c.name;
    EXPECT_EQ(rt->Version, "1.0.0") << c.name;
  }
}

// The start's refusals are the three lines exactly, whatever the origins say; the token's origin is
// carried for the lines that ask the operator to check the token.
TEST(RuntimeConfig, ValidationMessagesInOrder) {
  ConfigOrigins origins{.BaseURL = "-base-url", .Token = "-token-file /t", .GatewayURL = "-gateway",
                        .HeartbeatSeconds = "-heartbeat-interval"};
  // The first row has all three required values blank and must report the base URL, which fixes
  // the order of the tests. "///" is not blank but strips to nothing, and so does a blank base
  // derived from the tunnel "/". The bytes C2 A0 are a no-break space in UTF-8, which the token
  // trim must remove too.
  struct Case {
    std::string base, tunnel, token, gateway;
    int64_t interval;
    std::string want;
  } cases[] = {
      {" ", "", "", " ", 0, "baseUrl is required"},
      {"///", "", "t", "g", 0, "baseUrl is required"},
      {" ", "/", "t", "g", 0, "baseUrl is required"},
      {"http://h", "", " \xC2\xA0", " ", 0, "node token is required"},
      {"http://h", "", "t", " ", 0, "gateway localUrl is required"},
      {"http://h", "", "t", "http://g", 9223372037,
       "heartbeat intervalSeconds 9223372037 is too large (at most 9223372036) (from -heartbeat-interval)"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Server.BaseURL = c.base;
    cfg.Server.TunnelURL = c.tunnel;
    cfg.Node.Token = c.token;
    cfg.Gateway.LocalURL = c.gateway;
    cfg.Heartbeat.IntervalSeconds = c.interval;
    auto rt = buildRuntimeConfig(cfg, origins);
    ASSERT_FALSE(rt) << c.want;
    EXPECT_EQ(rt.error().message, c.want);
  }
  Config longest;
  longest.Server.BaseURL = "http://h";
  longest.Node.Token = "t";
  longest.Gateway.LocalURL = "http://g";
  // The largest period accepted: 9223372036 s is 9223372036000000000 ns, under the signed 64-bit
  // limit of 9223372036854775807, while the 9223372037 refused above would pass it.
  longest.Heartbeat.IntervalSeconds = kMaxHeartbeatSeconds;
  auto rt = buildRuntimeConfig(longest, origins);
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->TokenOrigin, "-token-file /t");
  EXPECT_EQ(tokenCheckHint(rt->TokenOrigin), "check the token from -token-file /t");
  // "console" is the origin startup records for a typed token; it names no option or file to look
  // at, so the hint words it differently.
  EXPECT_EQ(tokenCheckHint("console"), "check the token typed at the console");
}

TEST(RuntimeConfig, BaseFromTunnel) {
  // Trailing slashes go before the suffix is looked for, so /x/tunnel// gives /x, and one /tunnel
  // is removed, not two. Schemes are matched in lower case: WSS stays as it is though its suffix
  // still goes, and ftp passes through unchanged.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"wss://h/tunnel", "https://h"}, {"ws://h:8/x/tunnel//", "http://h:8/x"}, {"ws://h/tunnel/tunnel", "http://h/tunnel"},
      {"WSS://h/tunnel", "WSS://h"},   {"ftp://h", "ftp://h"},
  };
  for (const auto& c : cases) EXPECT_EQ(buildBaseURLFromTunnel(c.in), c.want) << c.in;
}
