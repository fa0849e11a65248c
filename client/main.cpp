// node-client: attaches this machine to the hub. Startup turns options, the configuration file and the
// node token into one RuntimeConfig, then three activities share one event loop: the local relay server,
// the heartbeat loop and the tunnel loop.

#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "config/options.h"
#include "config/runtime_config.h"
#include "config/token.h"
#include "platform/cancel.h"
#include "platform/log.h"
#include "presence/heartbeat.h"
#include "relay/server.h"
#include "tunnel/tunnel.h"

namespace asio = boost::asio;

namespace {

[[noreturn]] void fatal(const Error& error) {
  logLine(error.message);
  std::exit(1);
}

// An activity must not end silently: an exception escaping one is logged (the others carry on).
auto logEscape(const char* activity) {
  return [activity](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      logLine(std::string(activity) + " stopped: " + ex.what());
    } catch (...) {
      logLine(std::string(activity) + " stopped");
    }
  };
}

// Raises the shared cancellation on every way out of main once it exists.
struct RaiseOnExit {
  const Cancellation& cancel;
  ~RaiseOnExit() { cancel.raise(); }
};

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away must end a write with an error, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  Options options = parseOptions(argc, argv);
  auto config = loadConfigFile(options.ConfigPath);
  if (!config) fatal(config.error());
  applyOptions(options, *config);
  applyDefaults(*config);
  if (auto token = resolveToken(*config, options.Token, tokenFilePath()); !token) fatal(token.error());
  auto rt = buildRuntimeConfig(std::move(*config));
  if (!rt) fatal(rt.error());

  asio::io_context loop;
  Cancellation cancel;
  RaiseOnExit raiseOnExit{cancel};
  asio::co_spawn(loop, runRelayServer(cancel, *rt), logEscape("local relay server"));
  asio::co_spawn(loop, heartbeatLoop(cancel, *rt), logEscape("heartbeat"));
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        co_await runTunnelLoop(cancel, *rt);
        cancel.raise();
      },
      logEscape("tunnel"));
  loop.run();
  return 0;
}
