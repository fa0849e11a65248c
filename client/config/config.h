#pragma once
// The configuration record that the YAML file and the command-line options fill. Only startup uses it.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace nodeclient {

struct ServerConfig {
  std::string BaseURL;    // "baseUrl"
  std::string TunnelURL;  // "tunnelUrl"
};

struct NodeConfig {
  std::string Token;                // "token"
  std::string Name;                 // "name"
  std::string Description;          // "description"
  std::vector<std::string> Tags;    // "tags"
  std::string TokenFile;            // "tokenFile": a file holding the token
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
// operation and the path; a YAML syntax error or a value of the wrong type gives the YAML reader's text
// after "configuration file PATH: ".
Result<Config> loadConfigFile(const std::string& path);

// Parses YAML text into a Config (the part of loadConfigFile after the read). Keys that no section
// defines, and sections that are not one of the five, are ignored; when unknown is given they are added
// to it ("server.baseURL", "servers").
Result<Config> parseConfig(std::string_view yaml, std::vector<std::string>* unknown = nullptr);

// What loading the file found: the record, whether the file was there, and the keys it ignored.
struct ConfigFile {
  Config config;
  bool found = false;
  unsigned mode = 0;  // the file's permission bits, when found
  std::vector<std::string> unknownKeys;  // "server.baseURL" for a key, "servers" for a section
};

// loadConfigFile with the rest of the story.
Result<ConfigFile> readConfigFile(const std::string& path);

}  // namespace nodeclient
