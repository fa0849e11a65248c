#pragma once
// The local relay server: plain HTTP on RelayAddr through which local programs reach a fixed set of the
// hub's calls with the node token added.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <vector>

#include "config/runtime_config.h"
#include "platform/cancel.h"
#include "relay/reply.h"

struct RelayServerOptions {
  std::chrono::milliseconds headerLimit{5'000};    // to read a request's header
  std::chrono::milliseconds shutdownLimit{3'000};  // to let requests in progress finish on shutdown
};

// Serves until listening fails or the cancellation shuts the server down; logs the "listening" line
// before the listen attempt and an error line when serving ends for any reason but the shutdown.
boost::asio::awaitable<void> runRelayServer(Cancellation cancel, RuntimeConfig rt);

// The same with an explicit route table, for tests.
boost::asio::awaitable<void> serveRelay(Cancellation cancel, std::string listenAddr, std::vector<Route> routes,
                                        RelayServerOptions options = {});

// The seven routes, each handler bound to its own copy of the configuration.
std::vector<Route> buildRoutes(const RuntimeConfig& rt);
