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

// The relay server's listening socket on addr. The address is checked first: a port that is not a
// decimal number from 0 to 65535 is refused rather than taken modulo 65536 or looked up as a service.
// The error reads "listen tcp ADDR: ...".
Result<HttpListener> listenRelay(const boost::asio::any_io_executor& executor, const std::string& addr);

// Serves until listening fails or the cancellation shuts the server down; logs the "listening" line
// before the listen attempt and an error line when serving ends for any reason but the shutdown.
// Serves routes when given (rt's own table otherwise). A raised retire ends it as a move elsewhere
// does: see serveRelayOn.
boost::asio::awaitable<void> runRelayServer(Cancellation cancel, RuntimeConfig rt,
                                            std::shared_ptr<RelayRoutes> routes, Cancellation retire);

// Serves on a listener already bound (by listenRelay) until cancel (a stop) or retire (the server
// moved to another address) ends it, as serveHttp says: once retired it takes no new connection, and
// the calls in flight finish under their own limits. Logs the "listening" line first.
boost::asio::awaitable<void> serveRelayOn(Cancellation cancel, Cancellation retire, HttpListener listener,
                                          std::shared_ptr<RelayRoutes> routes);

// The same as runRelayServer with an explicit route table and options, for tests.
boost::asio::awaitable<void> serveRelay(Cancellation cancel, std::string listenAddr, std::vector<Route> routes,
                                        HttpServerOptions options);

}  // namespace nodeclient
