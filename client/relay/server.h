#pragma once
// The local relay server: plain HTTP on RelayAddr through which local programs reach a fixed set of the
// hub's calls with the node token added.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "config/runtime_config.h"
#include "platform/cancel.h"
#include "platform/http_server.h"
#include "relay/reply.h"

namespace nodeclient {

// The relay server's limits: a request body may hold 64 MiB, the size of the largest message the node
// accepts from the hub, which bounds what a hub call can sensibly carry.
HttpServerOptions relayServerOptions();

// Serves until listening fails or the cancellation shuts the server down; logs the "listening" line
// before the listen attempt and an error line when serving ends for any reason but the shutdown.
boost::asio::awaitable<void> runRelayServer(Cancellation cancel, RuntimeConfig rt);

// The same with an explicit route table and options, for tests.
boost::asio::awaitable<void> serveRelay(Cancellation cancel, std::string listenAddr, std::vector<Route> routes,
                                        HttpServerOptions options);

}  // namespace nodeclient
