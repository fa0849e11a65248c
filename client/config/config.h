#pragma once
// The configuration record that the YAML file and the command-line options fill. Only startup uses it.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"

struct ServerConfig {
  std::string BaseURL;    // "baseUrl"
  std::string TunnelURL;  // "tunnelUrl"
};

struct NodeConfig {
  std::string Token;                // "token"
  std::string Name;                 // "name"
  std::string Description;          // "description"
  std::vector<std::string> Tags;    // "tags"
};

struct GatewayConfig {
  std::string LocalURL;  // "localUrl"
};

struct HeartbeatConfig {
  int64_t IntervalSeconds = 0;  // "intervalSeconds"
};

struct RelayConfig {
  std::string ListenAddr;  // "listenAddr"
};

struct Config {
  ServerConfig Server;        // "server"
  NodeConfig Node;            // "node"
  GatewayConfig Gateway;      // "gateway"
  HeartbeatConfig Heartbeat;  // "heartbeat"
  RelayConfig Relay;          // "relay"
};

// Reads and parses the YAML file at path. A missing file (or a missing directory on its path) gives an
// all-empty Config and no error; any other read failure gives the system's error text naming the
// operation and the path; a YAML syntax error or a value of the wrong type gives the YAML reader's text.
Result<Config> loadConfigFile(const std::string& path);

// Parses YAML text into a Config (the part of loadConfigFile after the read).
Result<Config> parseConfig(std::string_view yaml);
