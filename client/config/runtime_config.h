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

// Trims, derives, defaults and validates. Fails with "baseUrl is required", "node token is required" or
// "gateway localUrl is required" (followed by where the blank value came from, when origins says),
// when the base, tunnel or gateway URL does not parse as a URL, when the relay address is not
// host:port with a port from 0 to 65535, or when the heartbeat period is too long. The tests run in the
// order base URL, tunnel URL, token, gateway URL, heartbeat, relay address; the first failing one
// decides the message, which names the value's origin.
Result<RuntimeConfig> buildRuntimeConfig(Config cfg, const ConfigOrigins& origins = {});

std::string buildTunnelURL(std::string_view baseURL);
std::string buildBaseURLFromTunnel(std::string_view tunnelURL);

}  // namespace nodeclient
