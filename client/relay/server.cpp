#include "relay/server.h"

#include <boost/asio/this_coro.hpp>
#include <memory>

#include "config/relay_addr.h"
#include "platform/base/log.h"
#include "relay/guard.h"
#include "relay/routes.h"
#include "status/status.h"

namespace asio = boost::asio;

namespace nodeclient {

HttpServerOptions relayServerOptions() { return HttpServerOptions{}; }

Result<HttpListener> listenRelay(const asio::any_io_executor& executor, const std::string& addr) {
  auto where = parseRelayAddr(addr);
  if (!where) return fail("listen tcp " + addr + ": " + where.error().message);
  return listenHttp(executor, addr, *where);
}

namespace {

// Serves on the bound listener. Whether it is beyond loopback is decided once, from the address the
// kernel bound rather than from its spelling (a name, a mapped IPv4 address), and that one answer
// turns the Host check on or off, gives the warning and goes to /status.
asio::awaitable<void> serveRoutes(Cancellation cancel, Cancellation retire, HttpListener listener,
                                  std::shared_ptr<RelayRoutes> routes, HttpServerOptions options) {
  registerRouteCounters(*routes->get());
  bool beyondLoopback = isBeyondLoopbackIP(listener.ip);
  // Port 0 or a name: the "listening" line did not say where the server is; this one does.
  std::string bound = (listener.ip.find(':') != std::string::npos ? "[" + listener.ip + "]" : listener.ip) + ":" +
                      std::to_string(listener.port);
  if (bound != listener.address) logLine("local relay server bound to " + bound);
  if (beyondLoopback) logLine(relayExposureLine(listener.address));
  status::node().relayBeyondLoopback = beyondLoopback;
  bool checkHost = !beyondLoopback;
  HttpHandler handler = [routes, checkHost](HttpServerRequest request) {
    return dispatch(routes->get(), checkHost, std::move(request));
  };
  auto served = co_await serveHttp(std::move(listener), std::move(handler), std::move(options), std::move(cancel),
                                   std::move(retire));
  if (!served) logLine("local relay server error: " + served.error().message);
}

// Logs the "listening" line, listens on listenAddr and serves.
asio::awaitable<void> listenAndServe(Cancellation cancel, Cancellation retire, std::string listenAddr,
                                     std::shared_ptr<RelayRoutes> routes, HttpServerOptions options) {
  // Before the listen attempt, so that the line is there also when listening fails.
  logLine("local relay server listening on " + listenAddr);
  auto executor = co_await asio::this_coro::executor;
  auto listener = listenRelay(executor, listenAddr);
  if (!listener) {
    logLine("local relay server error: " + listener.error().message);
    co_return;
  }
  co_await serveRoutes(std::move(cancel), std::move(retire), std::move(*listener), std::move(routes),
                       std::move(options));
}

}  // namespace

asio::awaitable<void> runRelayServer(Cancellation cancel, RuntimeConfig rt, std::shared_ptr<RelayRoutes> routes,
                                     Cancellation retire) {
  if (!routes) routes = std::make_shared<RelayRoutes>(buildRoutes(rt));
  co_await listenAndServe(std::move(cancel), std::move(retire), rt.RelayAddr, std::move(routes), relayServerOptions());
}

asio::awaitable<void> serveRelayOn(Cancellation cancel, Cancellation retire, HttpListener listener,
                                   std::shared_ptr<RelayRoutes> routes) {
  logLine("local relay server listening on " + listener.address);
  co_await serveRoutes(std::move(cancel), std::move(retire), std::move(listener), std::move(routes),
                       relayServerOptions());
}

asio::awaitable<void> serveRelay(Cancellation cancel, std::string listenAddr, std::vector<Route> routes,
                                 HttpServerOptions options) {
  auto table = std::make_shared<RelayRoutes>(std::move(routes));
  Cancellation never;
  co_await listenAndServe(std::move(cancel), never, std::move(listenAddr), std::move(table), std::move(options));
}

}  // namespace nodeclient
