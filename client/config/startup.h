#pragma once
// The start's configuration steps in one place, shared by a start and by "-check": the file, the
// options over it, the defaults, the node token, and the validated RuntimeConfig, with where each value
// came from.

#include <functional>
#include <string>
#include <vector>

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
  bool mayPrompt = true;    // false for "-check" and a reload: the console is never asked
  // "-check": a refusal for a blank value says where the value came from, and the file's unknown keys
  // are reported (a start and a reload pass over them without a word).
  bool check = false;
  std::function<void(const std::string&)> warn;  // one line per warning, as it arises
  // A reload of a process whose token was typed at the console: that token stays when no other source
  // gives one now (nobody is there to ask again).
  std::string keptToken;
};

// Loads, lays over, defaults, resolves the token and validates, exactly as a start does. The token:
// "-token", else "-token-file", else the file's node.token or node.tokenFile (not both), else token.txt,
// else the console (when it may be asked). A token file must be unreadable by group and others. Warns
// about a configuration file that holds the token and that group or others may read, and for
// "-check" about unknown keys. A refusal is the start's own line ("baseUrl is required"); for
// "-check" it goes on to say where the blank value came from ("baseUrl is required (-base-url is
// blank)").
Result<StartupConfig> loadStartupConfig(const Options& options, const StartupSteps& steps);

// What buildRuntimeConfig lets through but would fail at every use: a base or gateway URL that does
// not parse or is not http or https, a tunnel URL that does not parse, is not ws or wss or carries user
// information, a token holding a byte that no header value may carry (CR, LF, NUL, another control
// byte), a relay address that cannot be listened on. Each names the value (a URL's password masked)
// and where it came from: 'invalid base URL "not-a-url" (from -base-url): missing protocol scheme'.
struct ConfigProblem {
  std::string text;
  std::string effect;  // how it will fail: "each tunnel attempt will fail"
};
std::vector<ConfigProblem> configProblems(const StartupConfig& config);

// "-check" and a reload refuse the first problem, in the order above.
Result<void> checkUsable(const StartupConfig& config);

// A start goes on as the contract says, with one warning line per problem: "warning: TEXT; EFFECT".
std::vector<std::string> problemWarnings(const StartupConfig& config);

// What "-check" prints: each value of the effective configuration and where it came from, the token
// masked (only its length shown), then "configuration OK".
std::string checkReport(const StartupConfig& config);

// The token as "-check" shows it: never its characters.
std::string maskToken(std::string_view token);

}  // namespace nodeclient
