#include "supervise/reload.h"

#include "config/token.h"
#include "platform/log.h"
#include "platform/strings.h"

namespace nodeclient {

Result<RuntimeConfig> reloadRuntimeConfig(const Options& options, const std::string& tokenPath) {
  auto file = readConfigFile(options.ConfigPath);
  if (!file) return std::unexpected(file.error());
  for (const auto& key : file->unknownKeys) {
    bool section = key.find('.') == std::string::npos;
    logLine("configuration file " + options.ConfigPath + ": unknown " + (section ? "section" : "key") + " \"" + key +
            "\" ignored");
  }
  Config config = std::move(file->config);
  applyOptions(options, config);
  applyDefaults(config);
  // The console is no source on a reload: the process may have none, and nobody is there to answer.
  if (trimSpace(config.Node.Token).empty()) {
    if (auto fromFile = readTokenFile(tokenPath); fromFile) config.Node.Token = *fromFile;
  }
  return buildRuntimeConfig(std::move(config));
}

ConfigChange compareConfigs(const RuntimeConfig& running, const RuntimeConfig& loaded) {
  ConfigChange change;
  auto compare = [&](const char* what, const std::string& before, const std::string& after) {
    if (before == after) return false;
    change.changes.push_back(std::string(what) + " " + before + " -> " + after);
    return true;
  };
  bool hub = compare("hub", running.BaseURL, loaded.BaseURL);
  bool tunnel = compare("tunnel", running.TunnelURL, loaded.TunnelURL);
  bool gateway = compare("gateway", running.GatewayURL, loaded.GatewayURL);
  bool relay = compare("relay", running.RelayAddr, loaded.RelayAddr);
  bool heartbeat = compare("heartbeat interval", std::to_string(running.HeartbeatSeconds) + "s",
                           std::to_string(loaded.HeartbeatSeconds) + "s");
  bool token = running.Token != loaded.Token;
  if (token) change.changes.emplace_back("token changed");

  change.relayAddress = relay;
  change.relayRoutes = !relay && (hub || token);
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
