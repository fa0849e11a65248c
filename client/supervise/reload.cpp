#include "supervise/reload.h"

#include "config/startup.h"
#include "platform/base/log.h"
#include "platform/base/strings.h"
#include "platform/text/url.h"

namespace nodeclient {

Result<RuntimeConfig> reloadRuntimeConfig(const Options& options, const std::string& tokenPath,
                                          const std::string& consoleToken) {
  // The same steps as a start, but the console is never asked: the process may have none, and nobody
  // is there to answer.
  auto warn = [](const std::string& line) { logLine(line); };
  auto loaded = loadStartupConfig(
      options, StartupSteps{.tokenPath = tokenPath, .mayPrompt = false, .warn = warn, .keptToken = consoleToken});
  if (!loaded) return std::unexpected(loaded.error());
  // A running node keeps what works rather than take values that would fail at every use.
  if (auto usable = checkUsable(*loaded); !usable) return std::unexpected(usable.error());
  return std::move(loaded->rt);
}

ConfigChange compareConfigs(const RuntimeConfig& running, const RuntimeConfig& loaded) {
  ConfigChange change;
  auto compare = [&](const char* what, const std::string& before, const std::string& after) {
    if (before == after) return false;
    change.changes.push_back(std::string(what) + " " + before + " -> " + after);
    return true;
  };
  // URLs are shown with any password masked (and compared whole, so a new password still counts).
  auto compareUrls = [&](const char* what, const std::string& before, const std::string& after) {
    if (before == after) return false;
    if (!compare(what, redactUrl(before), redactUrl(after))) change.changes.push_back(std::string(what) + " password changed");
    return true;
  };
  bool hub = compareUrls("hub", running.BaseURL, loaded.BaseURL);
  bool tunnel = compareUrls("tunnel", running.TunnelURL, loaded.TunnelURL);
  bool gateway = compareUrls("gateway", running.GatewayURL, loaded.GatewayURL);
  bool relay = compare("relay", running.RelayAddr, loaded.RelayAddr);
  bool heartbeat = compare("heartbeat interval", std::to_string(running.HeartbeatSeconds) + "s",
                           std::to_string(loaded.HeartbeatSeconds) + "s");
  bool token = running.Token != loaded.Token;
  if (token) change.changes.emplace_back("token changed");

  change.relayAddress = relay;
  change.relayRoutes = hub || token;
  change.heartbeat = hub || token || gateway || heartbeat;
  change.tunnel = tunnel || token || gateway;
  return change;
}

std::string reloadLine(const ConfigChange& change) {
  if (change.changes.empty()) return "reload: nothing changed";
  std::string line = "reload: ";
  for (std::size_t i = 0; i < change.changes.size(); ++i) line += (i ? ", " : "") + change.changes[i];
  return line;
}

}  // namespace nodeclient
