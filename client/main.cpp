// node-client: attaches this machine to the hub. Startup turns options, the configuration file and the
// node token into one RuntimeConfig, then three activities share one event loop: the local relay server,
// the heartbeat loop and the tunnel loop. SIGTERM or SIGINT stops them cleanly (a second one ends the
// process at once); SIGHUP reloads the configuration.

#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <csignal>

#include "config/options.h"
#include "config/relay_addr.h"
#include "config/runtime_config.h"
#include "config/startup.h"
#include "config/token.h"
#include "platform/base/cancel.h"
#include "platform/base/log.h"
#include "platform/base/memory.h"
#include "platform/text/url.h"
#include "status/status.h"
#include "supervise/activities.h"
#include "supervise/reload.h"

namespace asio = boost::asio;
using namespace nodeclient;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void fatal(const Error& error) {
  logLine(error.message);
  flushLog();
  std::exit(1);
}

// "-check": the effective configuration on standard output, then any warning about it; exit status 0.
[[noreturn]] void exitAfterCheck(const StartupConfig& loaded, const std::vector<std::string>& warnings,
                                 const std::string& exposure) {
  std::string report = checkReport(loaded);
  for (const auto& line : warnings) report += line + "\n";
  if (!exposure.empty()) report += exposure + "\n";
  std::fwrite(report.data(), 1, report.size(), stdout);
  std::fflush(stdout);
  flushLog();
  std::exit(0);
}

// The relay server gets as many descriptors as the system allows, so that its callers run out long
// before the tunnel or the heartbeat would.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The URLs with any password masked: the line goes to the log.
std::string startLine(const std::string& configPath, bool configFound, const RuntimeConfig& rt) {
  std::string config = configFound ? configPath : configPath + " (not found: options and defaults apply)";
  return "node-client " + rt.Version + " starting: config " + config + ", hub " + redactUrl(rt.BaseURL) +
         ", tunnel " + redactUrl(rt.TunnelURL) + ", gateway " + redactUrl(rt.GatewayURL) + ", relay " + rt.RelayAddr;
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away must end a write with an error, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  tuneAllocator();

  Options options = parseOptions(argc, argv);
  if (std::string ignored = ignoredArgumentsLine(options); !ignored.empty()) logLine(ignored);
  raiseDescriptorLimit();

  // A start logs each warning as it arises; "-check" prints them after the configuration.
  std::vector<std::string> warnings;
  auto warn = [&](const std::string& line) { options.Check ? warnings.push_back(line) : logLine(line); };
  auto loaded = loadStartupConfig(
      options, StartupSteps{.tokenPath = tokenFilePath(), .mayPrompt = !options.Check, .check = options.Check, .warn = warn});
  if (!loaded) fatal(loaded.error());
  const RuntimeConfig* rt = &loaded->rt;
  if (options.Check) {
    // The strict view: what a start would only report as it fails, -check refuses.
    if (auto usable = checkUsable(*loaded); !usable) fatal(usable.error());
    exitAfterCheck(*loaded, warnings, relayExposureWarning(rt->RelayAddr));
  }
  logLine(startLine(options.ConfigPath, loaded->configFound, *rt));
  // A start goes on with values that will fail where they are used, and says so once here. (The relay
  // server's own warning, for an address beyond loopback, comes once it has bound.)
  for (const auto& line : problemWarnings(*loaded)) logLine(line);
  status::node().version = rt->Version;

  try {
    // One thread runs every socket and timer; the offload worker only posts its results back, which the
    // scheduler's own lock covers. So the per-socket locks can go.
    asio::io_context loop(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO);
    Cancellation cancel;
    std::string consoleToken = loaded->origins.Token == "console" ? rt->Token : "";
    Activities::Reloader reloader = [options, tokenPath = tokenFilePath(), consoleToken] {
      return reloadRuntimeConfig(options, tokenPath, consoleToken);
    };
    Activities activities(loop, cancel, std::move(reloader));
    activities.start(*rt);
    loop.run();
    cancel.raise();
  } catch (const std::exception& e) {
    // The loop's own parts could not be made: no descriptor left for its signal pipe, say.
    fatal(Error{.message = std::string("node-client stopped: ") + e.what()});
  }
  flushLog();
  return 0;
}
