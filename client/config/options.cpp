#include "config/options.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "config/tags.h"

OptionsParse parseOptionArgs(std::string_view program, std::span<const std::string> args) {
  FlagSet flags{std::string(program)};
  const Options defaults;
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

  OptionsParse result;
  result.outcome = flags.parse(args);
  result.usage = flags.usage();
  result.options = Options{*configPath, *token,     *gateway,   *name,
                           *description, *tags,     *baseURL,   *tunnelURL,
                           *heartbeatInterval, *relayAddr};
  return result;
}

Options parseOptions(int argc, char** argv) {
  std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  OptionsParse parsed = parseOptionArgs(program, args);
  switch (parsed.outcome.kind) {
    case FlagOutcome::Kind::Ok:
      return std::move(parsed.options);
    case FlagOutcome::Kind::Help:
      std::fwrite(parsed.usage.data(), 1, parsed.usage.size(), stderr);
      std::fflush(stderr);
      std::exit(0);
    case FlagOutcome::Kind::Error:
      break;
  }
  std::string text = parsed.outcome.message + "\n" + parsed.usage;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::exit(2);
}

void applyOptions(const Options& options, Config& config) {
  auto apply = [](const std::string& value, std::string& field) {
    if (!value.empty()) field = value;
  };
  apply(options.Token, config.Node.Token);
  apply(options.Gateway, config.Gateway.LocalURL);
  apply(options.Name, config.Node.Name);
  apply(options.Description, config.Node.Description);
  if (!options.Tags.empty()) config.Node.Tags = splitTags(options.Tags);
  apply(options.BaseURL, config.Server.BaseURL);
  apply(options.TunnelURL, config.Server.TunnelURL);
  if (options.HeartbeatInterval > 0) config.Heartbeat.IntervalSeconds = options.HeartbeatInterval;
  apply(options.RelayAddr, config.Relay.ListenAddr);
}
