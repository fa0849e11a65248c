#pragma once
// The resolved configuration every activity receives a copy of, and how startup derives it.

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "platform/base/error.h"

namespace nodeclient {

struct RuntimeConfig {
  std::string BaseURL;       // hub REST base, no trailing slash
  std::string TunnelURL;     // hub WebSocket URL, trailing slashes kept
  std::string Token;         // node token, trimmed, never empty
  std::string GatewayURL;    // local gateway base, trailing slashes stripped
  int64_t HeartbeatSeconds = 0;
  std::string Version;       // "1.0.0"
  std::string RelayAddr;     // local relay server listen address
  // Where the token came from, in words ("-token-file /etc/node-client/token"), for the lines that ask
  // the operator to check it; empty when not known.
  std::string TokenOrigin;
};

// The default hub is the local machine: the node token is never sent to a host the user did not name.
inline constexpr std::string_view defaultBaseURL = "http://localhost";
inline constexpr std::string_view defaultGatewayURL = "http://127.0.0.1:18789";
inline constexpr std::string_view defaultRelayAddr = "127.0.0.1:18790";
inline constexpr std::string_view kClientVersion = "1.0.0";
inline constexpr int64_t kDefaultHeartbeatSeconds = 15;
// The longest heartbeat period whose length in nanoseconds fits a signed 64-bit number.
inline constexpr int64_t kMaxHeartbeatSeconds = INT64_MAX / 1'000'000'000;

// Where each value came from, in words: "-base-url", "server.baseUrl in ./config.yaml", "default",
// "derived from -base-url". Messages name it; an empty one is left out.
struct ConfigOrigins {
  std::string BaseURL;
  std::string TunnelURL;
  std::string Token;
  std::string GatewayURL;
  std::string HeartbeatSeconds;
  std::string RelayAddr;
};

// Fills the fields that are still empty with the built-in defaults (startup, before the token step).
void applyDefaults(Config& cfg);

// The three messages of a start refused for a blank required value, exactly.
inline constexpr std::string_view kBaseURLRequired = "baseUrl is required";
inline constexpr std::string_view kTokenRequired = "node token is required";
inline constexpr std::string_view kGatewayRequired = "gateway localUrl is required";

// Trims, derives, defaults and validates. Fails with kBaseURLRequired, kTokenRequired or
// kGatewayRequired, tested in that order, or when the heartbeat period is too long (the message names
// its origin). Nothing else is refused here: a URL that does not parse or a relay address that cannot
// be listened on fails where it is used, and is reported there (see startup.h for what -check and a
// start say about them). The gateway is tested before its slashes are stripped, so a gateway of
// slashes alone gives an empty GatewayURL.
Result<RuntimeConfig> buildRuntimeConfig(Config cfg, const ConfigOrigins& origins = {});

// The line's hint for a token the hub refused: which source to check ("check the token from -token").
std::string tokenCheckHint(const std::string& origin);

std::string buildTunnelURL(std::string_view baseURL);
std::string buildBaseURLFromTunnel(std::string_view tunnelURL);

}  // namespace nodeclient
