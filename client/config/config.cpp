#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/yaml.h"

namespace {

Result<void> setText(const YamlNode& node, std::string& field) {
  auto text = decodeYamlText(node);
  if (!text) return std::unexpected(text.error());
  field = std::move(*text);
  return {};
}

Result<void> decodeServer(const YamlNode& node, ServerConfig& server) {
  return decodeYamlRecord(node, "ServerConfig", [&](std::string_view key, const YamlNode& value) -> Result<void> {
    if (key == "baseUrl") return setText(value, server.BaseURL);
    if (key == "tunnelUrl") return setText(value, server.TunnelURL);
    return {};
  });
}

Result<void> decodeNode(const YamlNode& node, NodeConfig& nodeConfig) {
  return decodeYamlRecord(node, "NodeConfig", [&](std::string_view key, const YamlNode& value) -> Result<void> {
    if (key == "token") return setText(value, nodeConfig.Token);
    if (key == "name") return setText(value, nodeConfig.Name);
    if (key == "description") return setText(value, nodeConfig.Description);
    if (key == "tags") {
      auto tags = decodeYamlTextList(value);
      if (!tags) return std::unexpected(tags.error());
      nodeConfig.Tags = std::move(*tags);
    }
    return {};
  });
}

Result<void> decodeGateway(const YamlNode& node, GatewayConfig& gateway) {
  return decodeYamlRecord(node, "GatewayConfig", [&](std::string_view key, const YamlNode& value) -> Result<void> {
    if (key == "localUrl") return setText(value, gateway.LocalURL);
    return {};
  });
}

Result<void> decodeHeartbeat(const YamlNode& node, HeartbeatConfig& heartbeat) {
  return decodeYamlRecord(node, "HeartbeatConfig", [&](std::string_view key, const YamlNode& value) -> Result<void> {
    if (key == "intervalSeconds") {
      auto seconds = decodeYamlInt(value);
      if (!seconds) return std::unexpected(seconds.error());
      heartbeat.IntervalSeconds = *seconds;
    }
    return {};
  });
}

Result<void> decodeRelay(const YamlNode& node, RelayConfig& relay) {
  return decodeYamlRecord(node, "RelayConfig", [&](std::string_view key, const YamlNode& value) -> Result<void> {
    if (key == "listenAddr") return setText(value, relay.ListenAddr);
    return {};
  });
}

// The system's text for errno as a lower-case phrase ("permission denied").
std::string systemText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

struct ReadFailure {
  int err;
  std::string message;  // "open PATH: ..." or "read PATH: ..."
};

std::expected<std::string, ReadFailure> readWholeFile(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(ReadFailure{EINVAL, "open " + path + ": invalid argument"});
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    return std::unexpected(ReadFailure{err, "open " + path + ": " + systemText(err)});
  }
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(ReadFailure{err, "read " + path + ": " + systemText(err)});
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

Result<Config> parseConfig(std::string_view yaml) {
  auto doc = parseYaml(yaml);
  if (!doc) return std::unexpected(doc.error());
  Config config;
  if (doc->root() == nullptr) return config;
  auto filled = decodeYamlRecord(*doc->root(), "Config", [&](std::string_view key, const YamlNode& value) -> Result<void> {
    if (key == "server") return decodeServer(value, config.Server);
    if (key == "node") return decodeNode(value, config.Node);
    if (key == "gateway") return decodeGateway(value, config.Gateway);
    if (key == "heartbeat") return decodeHeartbeat(value, config.Heartbeat);
    if (key == "relay") return decodeRelay(value, config.Relay);
    return {};
  });
  if (!filled) return std::unexpected(filled.error());
  return config;
}

Result<Config> loadConfigFile(const std::string& path) {
  auto content = readWholeFile(path);
  if (!content) {
    // Only a file or directory that does not exist counts as missing; "not a directory" is an error.
    if (content.error().err == ENOENT) return Config{};
    return fail(content.error().message);
  }
  return parseConfig(*content);
}
