/*
 * Turns YAML text into a Config by walking the document tree once. parseConfig hands each known
 * section to its own decoder, which matches keys by exact text and writes straight into that
 * section's struct; a key without a match goes to a callback and is no error. Failures travel
 * upwards as Result values. readConfigFile wraps this with the file access, the permission bits
 * and the path in parse errors, and loadConfigFile keeps just the record.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <functional>

#include "platform/base/files.h"
#include "platform/text/yaml.h"

namespace nodeclient {

namespace {

// The field is written only once decoding has succeeded, so a value of the wrong type leaves it as
// it was.
Result<void> setText(const YamlNode& node, std::string& field) {
  auto text = decodeYamlText(node);
  if (!text) return std::unexpected(text.error());
  field = std::move(*text);
  return {};
}

using Unknown = std::function<void(std::string_view)>;

Result<void> decodeServer(const YamlNode& node, ServerConfig& server, const Unknown& unknown) {
  return decodeYamlRecord(node, "ServerConfig", [&](std::string_view key, const YamlNode& value) -> Result<void> {
    if (key == "baseUrl") return setText(value, server.BaseURL);
    if (key == "tunnelUrl") return setText(value, server.TunnelURL);
    unknown(key);
    return {};
  });
}

Result<void> decodeNode(const YamlNode& node, NodeConfig& nodeConfig, const Unknown& unknown) {
  return decodeYamlRecord(node, "NodeConfig", [&](std::string_view key, const YamlNode& value) -> Result<void> {
    if (key == "token") return setText(value, nodeConfig.Token);
    if (key == "tokenFile") return setText(value, nodeConfig.TokenFile);
    if (key == "name") return setText(value, nodeConfig.Name);
    if (key == "description") return setText(value, nodeConfig.Description);
    if (key == "tags") {
      auto tags = decodeYamlTextList(value);
      if (!tags) return std::unexpected(tags.error());
      nodeConfig.Tags = std::move(*tags);
      return {};
    }
    unknown(key);
    return {};
  });
}

Result<void> decodeGateway(const YamlNode& node, GatewayConfig& gateway, const Unknown& unknown) {
  return decodeYamlRecord(node, "GatewayConfig", [&](std::string_view key, const YamlNode& value) -> Result<void> {
    if (key == "localUrl") return setText(value, gateway.LocalURL);
    unknown(key);
    return {};
  });
}

Result<void> decodeHeartbeat(const YamlNode& node, HeartbeatConfig& heartbeat, const Unknown& unknown) {
  return decodeYamlRecord(node, "HeartbeatConfig", [&](std::string_view key, const YamlNode& value) -> Result<void> {
    if (key == "intervalSeconds") {
      auto seconds = decodeYamlInt(value);
      if (!seconds) return std::unexpected(seconds.error());
      // The number is stored as read, sign included: -0b11 becomes -3. An absent key leaves the
      // struct's 0.
      heartbeat.IntervalSeconds = *seconds;
      return {};
    }
    unknown(key);
    return {};
  });
}

Result<void> decodeRelay(const YamlNode& node, RelayConfig& relay, const Unknown& unknown) {
  return decodeYamlRecord(node, "RelayConfig", [&](std::string_view key, const YamlNode& value) -> Result<void> {
    if (key == "listenAddr") return setText(value, relay.ListenAddr);
    unknown(key);
    return {};
  });
}

}  // namespace

Result<Config> parseConfig(std::string_view yaml, std::vector<std::string>* unknown) {
  auto doc = parseYaml(yaml);
  if (!doc) return std::unexpected(doc.error());
  Config config;
  // A document without a root counts as an empty configuration. This has to come before the
  // decoding below, which dereferences the root.
  if (doc->root() == nullptr) return config;
  // Builds the callback for one section. The inner lambda owns its section name, since it runs
  // after this call has returned. Key "baseURL" under "server" is noted as "server.baseURL"; with
  // an empty section the key stands alone, as "servers". With a null list nothing is recorded.
  auto note = [unknown](std::string section) {
    return [unknown, section = std::move(section)](std::string_view key) {
      if (unknown) unknown->push_back(section.empty() ? std::string(key) : section + "." + std::string(key));
    };
  };
  auto filled = decodeYamlRecord(*doc->root(), "Config", [&](std::string_view key, const YamlNode& value) -> Result<void> {
    if (key == "server") return decodeServer(value, config.Server, note("server"));
    if (key == "node") return decodeNode(value, config.Node, note("node"));
    if (key == "gateway") return decodeGateway(value, config.Gateway, note("gateway"));
    if (key == "heartbeat") return decodeHeartbeat(value, config.Heartbeat, note("heartbeat"));
    if (key == "relay") return decodeRelay(value, config.Relay, note("relay"));
    note("")(key);
    return {};
  });
  if (!filled) return std::unexpected(filled.error());
  return config;
}

Result<ConfigFile> readConfigFile(const std::string& path) {
  auto content = readFile(path);
  if (!content) {
    // Only a file or directory that does not exist counts as missing; "not a directory" is an error.
    if (content.error().kind == ErrorKind::NotFound) return ConfigFile{};
    return std::unexpected(content.error());
  }
  ConfigFile file;
  file.found = true;
  // The mask drops the file type bits, so 0100600 becomes 0600. A failing stat leaves mode at 0
  // and does not stop the load.
  if (struct stat st{}; ::stat(path.c_str(), &st) == 0) file.mode = st.st_mode & 07777;
  auto config = parseConfig(*content, &file.unknownKeys);
  if (!config) {
    // Working on a copy keeps the error's kind; only its message gains the path.
    Error error = config.error();
    error.message = "configuration file " + path + ": " + error.message;
    return std::unexpected(error);
  }
  file.config = std::move(*config);
  return file;
}

Result<Config> loadConfigFile(const std::string& path) {
  auto file = readConfigFile(path);
  if (!file) return std::unexpected(file.error());
  // The found flag is dropped here, so a missing file and an empty one look alike; a caller that
  // must tell them apart needs readConfigFile.
  return std::move(file->config);
}

}  // namespace nodeclient
