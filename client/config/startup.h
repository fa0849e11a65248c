#pragma once
// The start's configuration steps in one place, shared by a start and by "-check": the file, the
// options over it, the defaults, the node token, and the validated RuntimeConfig, with where each value
// came from.

#include <functional>
#include <string>

#include "config/options.h"
#include "config/runtime_config.h"
#include "platform/base/error.h"

namespace nodeclient {

struct StartupConfig {
  RuntimeConfig rt;
  ConfigOrigins origins;
  std::string configPath;
  bool configFound = false;
};

struct StartupSteps {
  std::string tokenPath;    // token.txt beside the executable
  bool mayPrompt = true;    // false for "-check": the console is never asked
  std::function<void(const std::string&)> warn;  // one line per warning, as it arises
  // A reload of a process whose token was typed at the console: that token stays when no other source
  // gives one now (nobody is there to ask again).
  std::string keptToken;
};

// Loads, lays over, defaults, resolves the token and validates, exactly as a start does. The token:
// "-token", else "-token-file", else the file's node.token or node.tokenFile (not both), else token.txt,
// else the console (when it may be asked). A token file must be unreadable by group and others. Warns
// about unknown keys, and about a configuration file that holds the token and that group or others
// may read. Errors name the option or the file key their value came from.
Result<StartupConfig> loadStartupConfig(const Options& options, const StartupSteps& steps);

// What "-check" prints: each value of the effective configuration and where it came from, the token
// masked (only its length shown), then "configuration OK".
std::string checkReport(const StartupConfig& config);

// The token as "-check" shows it: never its characters.
std::string maskToken(std::string_view token);

}  // namespace nodeclient
