/*
 * Turns command-line arguments into an Options value and lets that value override a Config.
 * parseOptionArgs does the parsing without side effects, while parseOptions wraps it for the real
 * process and owns the printing and exit codes. applyOptions then copies over just the options
 * that carry a value, so a setting left off the command line keeps what the Config already had.
 * Arguments the parser left unread travel along in Options, and ignoredArgumentsLine turns them
 * into one log line with token values masked.
 */
#include "config/options.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "config/runtime_config.h"
#include "config/tags.h"
#include "build_info.h"

namespace nodeclient {

OptionsParse parseOptionArgs(std::string_view program, std::span<const std::string> args) {
  FlagSet flags{std::string(program)};
  const Options defaults;
  // Each add call hands back a pointer that holds the default for now. The values are final only
  // after flags.parse has run, so they are copied into the result below that call, while flags is
  // still alive.
  auto* configPath = flags.addString("config", defaults.ConfigPath, "");
  auto* token = flags.addString("token", "", "");
  auto* gateway = flags.addString("gateway", "", "");
  auto* name = flags.addString("name", "", "");
  auto* description = flags.addString("description", "", "");
  auto* tags = flags.addString("tags", "", "");
  auto* baseURL = flags.addString("base-url", "", "");
  auto* tunnelURL = flags.addString("tunnel-url", "", "");
  auto* heartbeatInterval = flags.addInt("heartbeat-interval", 0, "");
  auto* relayAddr = flags.addString("relay-addr", "", "");
  auto* version = flags.addBool("version", false, "print the version and exit");
  auto* tokenFile = flags.addString("token-file", "", "read the node token from `file` (mode 0600 or stricter)");
  auto* check = flags.addBool("check", false, "check the configuration, print it with the token masked, and exit");

  OptionsParse result;
  result.outcome = flags.parse(args);
  result.usage = flags.usage();
  Options& o = result.options;
  o.ConfigPath = *configPath;
  o.Token = *token;
  o.Gateway = *gateway;
  o.Name = *name;
  o.Description = *description;
  o.Tags = *tags;
  o.BaseURL = *baseURL;
  o.TunnelURL = *tunnelURL;
  o.HeartbeatInterval = *heartbeatInterval;
  o.RelayAddr = *relayAddr;
  o.Version = *version;
  o.TokenFile = *tokenFile;
  o.Check = *check;
  o.Ignored = flags.remaining();
  o.StoppedAtDashes = flags.stoppedAtDashes();
  return result;
}

Options parseOptions(int argc, char** argv) {
  // argc can be 0 and argv[0] null, in which case the usage heading gets an empty program name.
  std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  OptionsParse parsed = parseOptionArgs(program, args);
  switch (parsed.outcome.kind) {
    case FlagOutcome::Kind::Ok:
      // Version is looked at only after a successful parse, so "-version -bogus" ends as an error
      // with status 2 and prints no version.
      if (parsed.options.Version) {
        std::string line = versionText();
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        std::exit(0);
      }
      return std::move(parsed.options);
    case FlagOutcome::Kind::Help:
      std::fwrite(parsed.usage.data(), 1, parsed.usage.size(), stderr);
      std::fflush(stderr);
      std::exit(0);
    case FlagOutcome::Kind::Error:
      break;
  }
  // Only the Error case gets here, since the other two return or exit. The problem line comes
  // first, then the usage listing.
  std::string text = parsed.outcome.message + "\n" + parsed.usage;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::exit(2);
}

std::string versionText() {
  return "node-client " + std::string(kClientVersion) + "\ncommit " + std::string(kBuildCommit) + ", built " +
         std::string(kBuildDate) + "\n";
}

void applyOptions(const Options& options, Config& config) {
  auto apply = [](const std::string& value, std::string& field) {
    if (!value.empty()) field = value;
  };
  apply(options.Token, config.Node.Token);
  apply(options.Gateway, config.Gateway.LocalURL);
  apply(options.Name, config.Node.Name);
  apply(options.Description, config.Node.Description);
  // The new list replaces the old one and is not merged with it. The emptiness test is on the raw
  // text, so " , " counts as given and clears the tags.
  if (!options.Tags.empty()) config.Node.Tags = splitTags(options.Tags);
  apply(options.BaseURL, config.Server.BaseURL);
  apply(options.TunnelURL, config.Server.TunnelURL);
  // 0 is the value of an interval that was not given, so it cannot override anything, and neither
  // can a negative number.
  if (options.HeartbeatInterval > 0) config.Heartbeat.IntervalSeconds = options.HeartbeatInterval;
  apply(options.RelayAddr, config.Relay.ListenAddr);
}

std::string ignoredArgumentsLine(const Options& options) {
  const auto& args = options.Ignored;
  if (args.empty()) return {};
  // The value given to a token option never reaches the log.
  std::vector<std::string> shown;
  // Set after a bare "-token" or "--token", whose value is the following argument. If nothing
  // follows, the flag alone is shown.
  bool hideNext = false;
  for (const auto& arg : args) {
    if (hideNext) {
      shown.push_back("***");
      hideNext = false;
      continue;
    }
    std::string_view a = arg;
    // The option name without one or two leading dashes, or empty for a plain word, so "-token",
    // "--token" and their "=" forms are recognised alike.
    std::string_view bare = a.starts_with("--") ? a.substr(2) : a.starts_with("-") ? a.substr(1) : std::string_view();
    if (bare == "token") {
      hideNext = true;
    } else if (bare.starts_with("token=")) {
      // Keeps the dashes as typed: "--token=T" has 9 characters and bare has 7, so the first 2 are
      // kept and the result is "--token=***".
      shown.push_back(std::string(a.substr(0, a.size() - bare.size())) + "token=***");
      continue;
    }
    shown.push_back(arg);
  }
  auto join = [](auto begin, auto end) {
    std::string out;
    for (auto it = begin; it != end; ++it) {
      if (!out.empty()) out += ' ';
      out += *it;
    }
    return out;
  };
  if (options.StoppedAtDashes) return "ignoring arguments after \"--\": " + join(shown.begin(), shown.end());
  // The loop adds exactly one entry to shown per argument, so the sizes match and skipping shown's
  // first entry below skips the argument already quoted.
  if (shown.size() == 1) return "ignoring argument \"" + args.front() + "\"";
  return "ignoring arguments after \"" + args.front() + "\": " + join(shown.begin() + 1, shown.end());
}

}  // namespace nodeclient
