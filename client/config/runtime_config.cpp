#include "config/runtime_config.h"

#include "config/relay_addr.h"
#include "platform/text/quote.h"
#include "platform/base/strings.h"
#include "platform/text/url.h"

namespace nodeclient {

void applyDefaults(Config& cfg) {
  if (cfg.Server.BaseURL.empty()) cfg.Server.BaseURL = defaultBaseURL;
  if (cfg.Gateway.LocalURL.empty()) cfg.Gateway.LocalURL = defaultGatewayURL;
  if (cfg.Relay.ListenAddr.empty()) cfg.Relay.ListenAddr = defaultRelayAddr;
}

std::string buildTunnelURL(std::string_view baseURL) {
  std::string_view b = stripTrailingSlashes(baseURL);
  if (b.starts_with("https://")) return "wss://" + std::string(b.substr(8)) + "/tunnel";
  if (b.starts_with("http://")) return "ws://" + std::string(b.substr(7)) + "/tunnel";
  return std::string(b) + "/tunnel";
}

std::string buildBaseURLFromTunnel(std::string_view tunnelURL) {
  std::string t(stripTrailingSlashes(tunnelURL));
  if (t.starts_with("wss://")) t = "https://" + t.substr(6);
  else if (t.starts_with("ws://")) t = "http://" + t.substr(5);
  constexpr std::string_view suffix = "/tunnel";
  if (t.size() >= suffix.size() && std::string_view(t).substr(t.size() - suffix.size()) == suffix)
    t.resize(t.size() - suffix.size());
  return t;
}

namespace {

// " (-base-url is blank)", or "" when the origin is not known.
std::string blankOrigin(const std::string& origin) { return origin.empty() ? "" : " (" + origin + " is blank)"; }

std::string fromOrigin(const std::string& origin) {
  if (origin.empty()) return "";
  return origin.starts_with("derived") ? " (" + origin + ")" : " (from " + origin + ")";
}

// A URL that would only fail at every later use is refused now.
Result<void> checkUrl(std::string_view what, std::string_view url, const std::string& origin) {
  auto parsed = parseUrl(url);
  if (parsed) return {};
  return fail(ErrorKind::Invalid, "invalid " + std::string(what) + " " + quoteString(redactUrl(url)) +
                                      fromOrigin(origin) + ": " + parsed.error().message);
}

Result<std::string> relayAddress(std::string_view configured, const std::string& origin) {
  std::string addr(trimSpace(configured));
  if (addr.empty()) return std::string(defaultRelayAddr);
  if (auto where = parseRelayAddr(addr); !where)
    return fail(ErrorKind::Invalid,
                "invalid relay address " + quoteString(addr) + fromOrigin(origin) + ": " + where.error().message);
  return addr;
}

}  // namespace

Result<RuntimeConfig> buildRuntimeConfig(Config cfg, const ConfigOrigins& origins) {
  std::string base(trimSpace(cfg.Server.BaseURL));
  std::string tunnel(trimSpace(cfg.Server.TunnelURL));
  if (tunnel.empty() && !base.empty()) tunnel = buildTunnelURL(base);
  if (base.empty() && !tunnel.empty()) base = buildBaseURLFromTunnel(tunnel);
  base = std::string(stripTrailingSlashes(base));
  if (base.empty()) return fail("baseUrl is required" + blankOrigin(origins.BaseURL));
  if (auto ok = checkUrl("base URL", base, origins.BaseURL); !ok) return std::unexpected(ok.error());
  if (auto ok = checkUrl("tunnel URL", tunnel, origins.TunnelURL); !ok) return std::unexpected(ok.error());

  std::string token(trimSpace(cfg.Node.Token));
  if (token.empty()) return fail("node token is required" + blankOrigin(origins.Token));

  std::string_view gw = trimSpace(cfg.Gateway.LocalURL);
  if (gw.empty()) return fail("gateway localUrl is required" + blankOrigin(origins.GatewayURL));
  gw = stripTrailingSlashes(gw);
  if (auto ok = checkUrl("gateway URL", gw, origins.GatewayURL); !ok) return std::unexpected(ok.error());

  int64_t interval = cfg.Heartbeat.IntervalSeconds;
  if (interval <= 0) interval = kDefaultHeartbeatSeconds;
  if (interval > kMaxHeartbeatSeconds)
    return fail("heartbeat intervalSeconds " + std::to_string(interval) + " is too large (at most " +
                std::to_string(kMaxHeartbeatSeconds) + ")" + fromOrigin(origins.HeartbeatSeconds));

  auto relayAddr = relayAddress(cfg.Relay.ListenAddr, origins.RelayAddr);
  if (!relayAddr) return std::unexpected(relayAddr.error());

  return RuntimeConfig{.BaseURL = std::move(base),
                       .TunnelURL = std::move(tunnel),
                       .Token = std::move(token),
                       .GatewayURL = std::string(gw),
                       .HeartbeatSeconds = interval,
                       .Version = std::string(kClientVersion),
                       .RelayAddr = std::move(*relayAddr)};
}

}  // namespace nodeclient
