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
      {"no scheme", "h", "", "", "", 0, "h", "h/tunnel", "http://127.0.0.1:18789", "127.0.0.1:18790", 15},
      {"gateway slashes stripped", "", "", " http://g:1// ", "", 0, "http://localhost", "ws://localhost/tunnel",
       "http://g:1", "127.0.0.1:18790", 15},
      {"gateway of one slash gives empty", "", "", "/", "", 0, "http://localhost", "ws://localhost/tunnel", "",
       "127.0.0.1:18790", 15},
      {"blank relay address", "", "", "", "  ", -3, "http://localhost", "ws://localhost/tunnel",
       "http://127.0.0.1:18789", "127.0.0.1:18790", 15},
      {"relay and interval kept", "", "", "", " :9 ", 7, "http://localhost", "ws://localhost/tunnel",
       "http://127.0.0.1:18789", ":9", 7},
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
      {"http://h", "", "t", "g", 9223372037, "heartbeat intervalSeconds 9223372037 is too large (at most 9223372036)"},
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
  longest.Server.BaseURL = "h";
  longest.Node.Token = "t";
  longest.Gateway.LocalURL = "g";
  longest.Heartbeat.IntervalSeconds = kMaxHeartbeatSeconds;
  EXPECT_TRUE(buildRuntimeConfig(longest));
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
