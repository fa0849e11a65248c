#pragma once
// A reload: the configuration file and the token sources read again, validated as at start, and what
// changed against the running configuration.

#include <string>
#include <vector>

#include "config/options.h"
#include "config/runtime_config.h"
#include "platform/base/error.h"

namespace nodeclient {

// The configuration as a start with these options would make it now, checked as -check checks it (a
// value that would fail at every use is refused too), except that the console is never asked for a
// token: a token typed there at start (consoleToken) stays when no other source gives one. A warning
// about a readable file holding the token is logged.
Result<RuntimeConfig> reloadRuntimeConfig(const Options& options, const std::string& tokenPath,
                                          const std::string& consoleToken = "");

// Which activities a new configuration touches, and the words that say what changed (never the
// token's value).
struct ConfigChange {
  bool relayAddress = false;  // the relay server listens elsewhere: a new one binds, the old one retires
  bool relayRoutes = false;   // hub or token: the relay server's handlers change
  bool heartbeat = false;
  bool tunnel = false;
  std::vector<std::string> changes;  // "gateway http://a -> http://b", "token changed"; no password shown
};
ConfigChange compareConfigs(const RuntimeConfig& running, const RuntimeConfig& loaded);

// The reload's log line: "reload: gateway A -> B, token changed" or "reload: nothing changed".
std::string reloadLine(const ConfigChange& change);

}  // namespace nodeclient
