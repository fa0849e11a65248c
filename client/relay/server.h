#pragma once
// The local relay server: plain HTTP on RelayAddr through which local programs reach a fixed set of the
// hub's calls with the node token added.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "config/runtime_config.h"
#include "platform/base/cancel.h"
#include "platform/http/server.h"
#include "relay/reply.h"

namespace nodeclient {

// The relay server's limits: a request body may hold 64 MiB, the size of the largest message the node
// accepts from the hub, which bounds what a hub call can sensibly carry.
HttpServerOptions relayServerOptions();

// The route table a running relay server serves. A reload that changes the hub or the token swaps it
// without a rebind; each request uses the table that was current when it arrived.
class RelayRoutes {
 public:
  explicit RelayRoutes(std::vector<Route> routes) { set(std::move(routes)); }
  void set(std::vector<Route> routes) { table_ = std::make_shared<const std::vector<Route>>(std::move(routes)); }
  std::shared_ptr<const std::vector<Route>> get() const { return table_; }

 private:
  std::shared_ptr<const std::vector<Route>> table_;
};

// Serves until listening fails or the cancellation shuts the server down; logs the "listening" line
// before the listen attempt and an error line when serving ends for any reason but the shutdown.
// Serves routes when given (rt's own table otherwise).
boost::asio::awaitable<void> runRelayServer(Cancellation cancel, RuntimeConfig rt,
                                            std::shared_ptr<RelayRoutes> routes = nullptr);

// The same with an explicit route table and options, for tests.
boost::asio::awaitable<void> serveRelay(Cancellation cancel, std::string listenAddr, std::vector<Route> routes,
                                        HttpServerOptions options);

}  // namespace nodeclient
