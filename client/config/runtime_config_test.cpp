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

TEST(RuntimeConfig, ValidationMessagesInOrder) {
  struct Case {
    std::string base, tunnel, token, gateway;
    int64_t interval;
    std::string want;
  } cases[] = {
      {" ", "", "", " ", 0, "baseUrl is required"},
      {"///", "", "t", "g", 0, "baseUrl is required"},
      {"http://h", "", " \xC2\xA0", " ", 0, "node token is required"},
      {"http://h", "", "t", " ", 0, "gateway localUrl is required"},
      {"http://h", "", "t", "http://g", 9223372037,
       "heartbeat intervalSeconds 9223372037 is too large (at most 9223372036)"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Server.BaseURL = c.base;
    cfg.Server.TunnelURL = c.tunnel;
    cfg.Node.Token = c.token;
    cfg.Gateway.LocalURL = c.gateway;
    cfg.Heartbeat.IntervalSeconds = c.interval;
    auto rt = buildRuntimeConfig(cfg);
    ASSERT_FALSE(rt) << c.want;
    EXPECT_EQ(rt.error().message, c.want);
  }
  Config longest;
  longest.Server.BaseURL = "http://h";
  longest.Node.Token = "t";
  longest.Gateway.LocalURL = "http://g";
  longest.Heartbeat.IntervalSeconds = kMaxHeartbeatSeconds;
  EXPECT_TRUE(buildRuntimeConfig(longest));
}

// A value that would only fail at every later use is refused at the start, and the message names
// where the value came from.
TEST(RuntimeConfig, RefusesUnusableValuesNamingTheirOrigin) {
  ConfigOrigins origins{.BaseURL = "-base-url", .TunnelURL = "server.tunnelUrl in c.yaml", .Token = "-token",
                        .GatewayURL = "-gateway", .HeartbeatSeconds = "default", .RelayAddr = "-relay-addr"};
  struct Case {
    std::string base, tunnel, token, gateway, relay, want;
  } cases[] = {
      {"not-a-url", "", "t", "http://g", "", "invalid base URL \"not-a-url\" (from -base-url): missing protocol scheme"},
      {"http://a b", "", "t", "http://g", "", "invalid base URL \"http://a b\" (from -base-url): invalid character \" \" in host name"},
      {"http://u:secret@h:99999", "", "t", "http://g", "",
       "invalid base URL \"http://u:xxxxx@h:99999\" (from -base-url): invalid port \":99999\" after host"},
      {"http://h", "wss://", "t", "http://g", "", "invalid tunnel URL \"wss://\" (from server.tunnelUrl in c.yaml): missing host"},
      {"http://h", "", "t", "/", "", "invalid gateway URL \"\" (from -gateway): missing protocol scheme"},
      {"http://h", "", "t", "127.0.0.1:18789", "", "invalid gateway URL \"127.0.0.1:18789\" (from -gateway): missing protocol scheme"},
      {"http://h", "", "t", "http://g", "127.0.0.1:99999",
       "invalid relay address \"127.0.0.1:99999\" (from -relay-addr): port \"99999\" is out of range (0-65535)"},
      {"http://h", "", "t", "http://g", ":65536", "invalid relay address \":65536\" (from -relay-addr): port \"65536\" is out of range (0-65535)"},
      {"http://h", "", "t", "http://g", ":+80", "invalid relay address \":+80\" (from -relay-addr): port \"+80\" is not a decimal number"},
      {"http://h", "", "t", "http://g", "localhost:http",
       "invalid relay address \"localhost:http\" (from -relay-addr): port \"http\" is not a decimal number"},
      {"http://h", "", "t", "http://g", "127.0.0.1",
       "invalid relay address \"127.0.0.1\" (from -relay-addr): missing port in address"},
      // Blank values name the option that made them blank.
      {" ", "", "t", "http://g", "", "baseUrl is required (-base-url is blank)"},
      {"http://h", "", " ", "http://g", "", "node token is required (-token is blank)"},
      {"http://h", "", "t", " ", "", "gateway localUrl is required (-gateway is blank)"},
      // The order of the tests: an unusable base URL is reported before a missing token.
      {"not-a-url", "", " ", " ", ":+80", "invalid base URL \"not-a-url\" (from -base-url): missing protocol scheme"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Server.BaseURL = c.base;
    cfg.Server.TunnelURL = c.tunnel;
    cfg.Node.Token = c.token;
    cfg.Gateway.LocalURL = c.gateway;
    cfg.Relay.ListenAddr = c.relay;
    auto rt = buildRuntimeConfig(cfg, origins);
    ASSERT_FALSE(rt) << c.want;
    EXPECT_EQ(rt.error().message, c.want);
  }
}

TEST(RuntimeConfig, BaseFromTunnel) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"wss://h/tunnel", "https://h"}, {"ws://h:8/x/tunnel//", "http://h:8/x"}, {"ws://h/tunnel/tunnel", "http://h/tunnel"},
      {"WSS://h/tunnel", "WSS://h"},   {"ftp://h", "ftp://h"},
  };
  for (const auto& c : cases) EXPECT_EQ(buildBaseURLFromTunnel(c.in), c.want) << c.in;
}
