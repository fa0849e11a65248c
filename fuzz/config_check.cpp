// The configuration loader and the option parser on any input: YAML text up to the first NUL byte, then
// command-line arguments separated by NUL bytes.
//
// Properties: nothing crashes and every failure is a value with a message (one line for the file's); a RuntimeConfig
// that builds holds what startup relies on (a trimmed, non-empty token, a non-empty base URL, base and
// gateway URLs without trailing slashes (a gateway of slashes alone is empty), a heartbeat period in range); options lay over the file as documented; the line that
// names ignored arguments never shows the value given to a token option.

#include <span>
#include <string>
#include <vector>

#include "check.h"
#include "config/config.h"
#include "config/options.h"
#include "config/runtime_config.h"
#include "platform/base/strings.h"

namespace nodeclient::fuzz {

namespace {

// A failure is a value with a message; a configuration failure's message is the one fatal log line.
void checkMessage(const Error& error, std::string_view what, bool oneLine = true) {
  FUZZ_ASSERT(!error.message.empty(), std::string(what) + " failed without a message");
  if (oneLine)
    FUZZ_ASSERT(error.message.find('\n') == std::string::npos,
                std::string(what) + " message spans lines: " + show(error.message));
}

void checkRuntime(const Config& config) {
  auto rt = buildRuntimeConfig(config);
  if (!rt) {
    checkMessage(rt.error(), "buildRuntimeConfig");
    return;
  }
  FUZZ_ASSERT(!rt->Token.empty() && trimSpace(rt->Token) == rt->Token, "token " + show(rt->Token));
  FUZZ_ASSERT(!rt->BaseURL.empty() && !rt->BaseURL.ends_with("/"), "base URL " + show(rt->BaseURL));
  FUZZ_ASSERT(!rt->GatewayURL.ends_with("/"), "gateway URL " + show(rt->GatewayURL));
  FUZZ_ASSERT(trimSpace(rt->GatewayURL) == rt->GatewayURL, "gateway URL " + show(rt->GatewayURL));
  FUZZ_ASSERT(!rt->TunnelURL.empty(), "no tunnel URL");
  FUZZ_ASSERT(rt->HeartbeatSeconds >= 1 && rt->HeartbeatSeconds <= kMaxHeartbeatSeconds,
              "heartbeat period " + std::to_string(rt->HeartbeatSeconds));
  FUZZ_ASSERT(!rt->RelayAddr.empty() && trimSpace(rt->RelayAddr) == rt->RelayAddr, "relay address " + show(rt->RelayAddr));
  FUZZ_ASSERT(rt->Version == kClientVersion, "version " + show(rt->Version));
}

// The token option's values among the arguments, as the flag syntax places them: "-token V",
// "--token V", "-token=V", "--token=V".
std::vector<std::size_t> tokenValuePositions(const std::vector<std::string>& args) {
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "-token" || args[i] == "--token") && i + 1 < args.size()) positions.push_back(++i);
    else if (args[i].starts_with("-token=") || args[i].starts_with("--token=")) positions.push_back(i);
  }
  return positions;
}

void checkIgnoredLine(Options options) {
  // Each token value becomes a marker that appears nowhere else; the line must not show it.
  std::string marker = "\x01secret\x01";
  for (const auto& arg : options.Ignored)
    while (arg.find(marker) != std::string::npos) marker += '\x01';
  for (std::size_t i : tokenValuePositions(options.Ignored)) {
    std::string& arg = options.Ignored[i];
    std::size_t eq = arg.starts_with("-") ? arg.find('=') : std::string::npos;
    arg = eq == std::string::npos ? marker : arg.substr(0, eq + 1) + marker;
  }
  std::string line = ignoredArgumentsLine(options);
  FUZZ_ASSERT(line.find(marker) == std::string::npos, "ignored-arguments line shows a token: " + show(line));
  FUZZ_ASSERT(line.empty() == options.Ignored.empty(), "ignored-arguments line " + show(line));
}

}  // namespace

void checkConfig(std::string_view data) {
  std::vector<std::string_view> parts = splitAt(data, '\0');
  std::string_view yaml = parts.front();
  std::vector<std::string> args(parts.begin() + 1, parts.end());

  std::vector<std::string> unknown;
  auto parsed = parseConfig(yaml, &unknown);
  Config config;
  if (parsed) {
    config = *parsed;
    checkRuntime(config);
    Config withDefaults = config;
    applyDefaults(withDefaults);
    checkRuntime(withDefaults);
  } else {
    checkMessage(parsed.error(), "parseConfig");
  }

  OptionsParse options = parseOptionArgs("node-client", std::span<const std::string>(args));
  FUZZ_ASSERT(options.usage.starts_with("Usage of node-client:\n"), "usage " + show(options.usage));
  if (options.outcome.kind == FlagOutcome::Kind::Error) {
    // The message quotes the argument as given, line breaks and all: it goes to standard error with the
    // usage listing, not to the log.
    checkMessage(Error{ErrorKind::Invalid, options.outcome.message}, "parseOptionArgs", false);
    return;
  }
  if (options.outcome.kind != FlagOutcome::Kind::Ok) return;
  checkIgnoredLine(options.options);

  const Options& o = options.options;
  Config layered = config;
  applyOptions(o, layered);
  FUZZ_ASSERT(layered.Node.Token == (o.Token.empty() ? config.Node.Token : o.Token), "token not laid over");
  FUZZ_ASSERT(layered.Server.BaseURL == (o.BaseURL.empty() ? config.Server.BaseURL : o.BaseURL), "base URL not laid over");
  FUZZ_ASSERT(layered.Gateway.LocalURL == (o.Gateway.empty() ? config.Gateway.LocalURL : o.Gateway), "gateway not laid over");
  FUZZ_ASSERT(layered.Heartbeat.IntervalSeconds ==
                  (o.HeartbeatInterval > 0 ? o.HeartbeatInterval : config.Heartbeat.IntervalSeconds),
              "heartbeat not laid over");
  applyDefaults(layered);
  checkRuntime(layered);
}

}  // namespace nodeclient::fuzz
