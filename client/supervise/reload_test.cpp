#include "supervise/reload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace nodeclient;

namespace {

RuntimeConfig running() {
  return RuntimeConfig{.BaseURL = "http://hub",
                       .TunnelURL = "ws://hub/tunnel",
                       .Token = "secret-1",
                       .GatewayURL = "http://127.0.0.1:18789",
                       .HeartbeatSeconds = 15,
                       .Version = "1.0.0",
                       .RelayAddr = "127.0.0.1:18790"};
}

}  // namespace

// Which activities each change restarts, and the words that say so.
TEST(Reload, ChangesTouchOnlyTheirActivities) {
  struct Case {
    const char* name;
    void (*change)(RuntimeConfig&);
    bool relayAddress, relayRoutes, heartbeat, tunnel;
    const char* line;
  } cases[] = {
      {"nothing", [](RuntimeConfig&) {}, false, false, false, false, "reload: nothing changed"},
      {"gateway", [](RuntimeConfig& c) { c.GatewayURL = "http://g2"; }, false, false, true, true,
       "reload: gateway http://127.0.0.1:18789 -> http://g2"},
      {"token", [](RuntimeConfig& c) { c.Token = "secret-2"; }, false, true, true, true, "reload: token changed"},
      {"hub", [](RuntimeConfig& c) { c.BaseURL = "http://h2"; }, false, true, true, false,
       "reload: hub http://hub -> http://h2"},
      {"tunnel", [](RuntimeConfig& c) { c.TunnelURL = "ws://t2"; }, false, false, false, true,
       "reload: tunnel ws://hub/tunnel -> ws://t2"},
      {"period", [](RuntimeConfig& c) { c.HeartbeatSeconds = 5; }, false, false, true, false,
       "reload: heartbeat interval 15s -> 5s"},
      {"relay and token",
       [](RuntimeConfig& c) {
         c.RelayAddr = "127.0.0.1:1";
         c.Token = "secret-2";
       },
       true, true, true, true, "reload: relay 127.0.0.1:18790 -> 127.0.0.1:1, token changed"},
      // A URL's password never shows; a change of the password alone is said as such.
      {"hub with a password", [](RuntimeConfig& c) { c.BaseURL = "http://u:secret-3@h2"; }, false, true, true, false,
       "reload: hub http://hub -> http://u:xxxxx@h2"},
      {"gateway password", [](RuntimeConfig& c) { c.GatewayURL = "http://u:secret-3@127.0.0.1:18789"; }, false, false,
       true, true, "reload: gateway http://127.0.0.1:18789 -> http://u:xxxxx@127.0.0.1:18789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeConfig loaded = running();
    c.change(loaded);
    ConfigChange change = compareConfigs(running(), loaded);
    EXPECT_EQ(change.relayAddress, c.relayAddress);
    EXPECT_EQ(change.relayRoutes, c.relayRoutes);
    EXPECT_EQ(change.heartbeat, c.heartbeat);
    EXPECT_EQ(change.tunnel, c.tunnel);
    std::string line = reloadLine(change);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(line.find("secret"), std::string::npos);
  }
  RuntimeConfig before = running(), after = running();
  before.BaseURL = "http://u:secret-1@hub";
  after.BaseURL = "http://u:secret-2@hub";
  ConfigChange change = compareConfigs(before, after);
  EXPECT_TRUE(change.heartbeat && change.relayRoutes);
  EXPECT_EQ(reloadLine(change), "reload: hub password changed");
}

// The token sources on a reload: option, file, token file; never the console.
TEST(Reload, ReadsTheTokenSourcesButNeverAsks) {
  auto dir = std::filesystem::temp_directory_path() / ("reload_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto config = (dir / "node.yaml").string();
  auto tokenFile = (dir / "token.txt").string();
  Options options;
  options.ConfigPath = config;

  std::ofstream(config) << "server:\n  baseUrl: http://hub\n";
  auto none = reloadRuntimeConfig(options, tokenFile);  // nothing anywhere: no prompt, an error
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message.starts_with("node token is required")) << none.error().message;
  // A token typed at the console at start stays while nothing else gives one.
  auto kept = reloadRuntimeConfig(options, tokenFile, "typed");
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(kept->Token, "typed");

  std::ofstream(tokenFile) << "  from-file\n";
  auto fromFile = reloadRuntimeConfig(options, tokenFile);
  ASSERT_TRUE(fromFile);
  EXPECT_EQ(fromFile->Token, "from-file");

  std::ofstream(config) << "server:\n  baseUrl: http://hub\nnode:\n  token: from-config\n";
  EXPECT_EQ(reloadRuntimeConfig(options, tokenFile)->Token, "from-config");
  options.Token = "from-option";
  EXPECT_EQ(reloadRuntimeConfig(options, tokenFile)->Token, "from-option");

  std::ofstream(config) << "server: [\n";
  EXPECT_FALSE(reloadRuntimeConfig(options, tokenFile));
  // What a start would only warn about, a reload refuses: the running configuration works.
  std::ofstream(config) << "server:\n  baseUrl: ftp://hub\n";
  auto unusable = reloadRuntimeConfig(options, tokenFile);
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error().message, "invalid base URL \"ftp://hub\" (from server.baseUrl in " + config +
                                          "): scheme must be http or https");
  std::filesystem::remove_all(dir);
}
