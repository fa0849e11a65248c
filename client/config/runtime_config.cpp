/*
 * Turns a Config into the checked RuntimeConfig, filling gaps on the way. buildRuntimeConfig trims
 * the texts, derives whichever of the base and tunnel URLs is missing from the other, and fails on
 * the first required value that is absent. applyDefaults is a separate step that works on the
 * Config itself.
 */
#include "config/runtime_config.h"

#include "platform/base/strings.h"

namespace nodeclient {

// Emptiness is tested without trimming, so a value of blanks is left as it is.
void applyDefaults(Config& cfg) {
  if (cfg.Server.BaseURL.empty()) cfg.Server.BaseURL = defaultBaseURL;
  if (cfg.Gateway.LocalURL.empty()) cfg.Gateway.LocalURL = defaultGatewayURL;
  if (cfg.Relay.ListenAddr.empty()) cfg.Relay.ListenAddr = defaultRelayAddr;
}

std::string buildTunnelURL(std::string_view baseURL) {
  std::string_view b = stripTrailingSlashes(baseURL);
  if (b.starts_with("https://")) return "wss://" + std::string(b.substr(8)) + "/tunnel";
  if (b.starts_with("http://")) return "ws://" + std::string(b.substr(7)) + "/tunnel";
  // With any other scheme, or none, the text is kept and only the path is added.
  return std::string(b) + "/tunnel";
}

std::string buildBaseURLFromTunnel(std::string_view tunnelURL) {
  std::string t(stripTrailingSlashes(tunnelURL));
  if (t.starts_with("wss://")) t = "https://" + t.substr(6);
  else if (t.starts_with("ws://")) t = "http://" + t.substr(5);
  constexpr std::string_view suffix = "/tunnel";
  // The size test keeps the unsigned subtraction from wrapping when the text is shorter than the
  // suffix.
  if (t.size() >= suffix.size() && std::string_view(t).substr(t.size() - suffix.size()) == suffix)
    t.resize(t.size() - suffix.size());
  return t;
}

namespace {

std::string fromOrigin(const std::string& origin) { return origin.empty() ? "" : " (from " + origin + ")"; }

}  // namespace

Result<RuntimeConfig> buildRuntimeConfig(Config cfg, const ConfigOrigins& origins) {
  std::string base(trimSpace(cfg.Server.BaseURL));
  std::string tunnel(trimSpace(cfg.Server.TunnelURL));
  // At most one of these two steps acts, and a tunnel URL that was given is never rewritten from
  // the base. With both empty, the base check below fails.
  if (tunnel.empty() && !base.empty()) tunnel = buildTunnelURL(base);
  if (base.empty() && !tunnel.empty()) base = buildBaseURLFromTunnel(tunnel);
  // Stripping can leave nothing, so the emptiness check has to follow it.
  base = std::string(stripTrailingSlashes(base));
  if (base.empty()) return fail(std::string(kBaseURLRequired));

  std::string token(trimSpace(cfg.Node.Token));
  if (token.empty()) return fail(std::string(kTokenRequired));

  std::string_view gw = trimSpace(cfg.Gateway.LocalURL);
  if (gw.empty()) return fail(std::string(kGatewayRequired));
  gw = stripTrailingSlashes(gw);

  int64_t interval = cfg.Heartbeat.IntervalSeconds;
  // Zero or a negative number means the default, whereas a number above the maximum is an error
  // and is not clamped.
  if (interval <= 0) interval = kDefaultHeartbeatSeconds;
  if (interval > kMaxHeartbeatSeconds)
    return fail("heartbeat intervalSeconds " + std::to_string(interval) + " is too large (at most " +
                std::to_string(kMaxHeartbeatSeconds) + ")" + fromOrigin(origins.HeartbeatSeconds));

  std::string relayAddr(trimSpace(cfg.Relay.ListenAddr));
  // Unlike the gateway above, a blank relay address falls back to the default.
  if (relayAddr.empty()) relayAddr = defaultRelayAddr;

  return RuntimeConfig{.BaseURL = std::move(base),
                       .TunnelURL = std::move(tunnel),
                       .Token = std::move(token),
                       .GatewayURL = std::string(gw),
                       .HeartbeatSeconds = interval,
                       .Version = std::string(kClientVersion),
                       .RelayAddr = std::move(relayAddr),
                       .TokenOrigin = origins.Token};
}

std::string tokenCheckHint(const std::string& origin) {
  if (origin.empty()) return "check the node token";
  if (origin == "console") return "check the token typed at the console";
  return "check the token from " + origin;
}

}  // namespace nodeclient
