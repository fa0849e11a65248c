#include "relay/server.h"

#include <memory>

#include "config/relay_addr.h"
#include "platform/base/log.h"
#include "platform/text/url.h"
#include "relay/guard.h"
#include "relay/routes.h"
#include "status/status.h"

namespace asio = boost::asio;

namespace nodeclient {

HttpServerOptions relayServerOptions() { return HttpServerOptions{}; }

namespace {

asio::awaitable<void> serveRoutes(Cancellation cancel, std::string listenAddr, std::shared_ptr<RelayRoutes> routes,
                                  HttpServerOptions options) {
  logLine("local relay server listening on " + listenAddr);
  auto where = splitHostPort(listenAddr);
  if (!where) {
    logLine("local relay server error: listen tcp " + listenAddr + ": " + where.error().message);
    co_return;
  }
  bool checkHost = isLoopbackListenHost(*where);
  HttpHandler handler = [routes, checkHost](HttpServerRequest request) {
    return dispatch(routes->get(), checkHost, std::move(request));
  };
  options.onListening = [listenAddr](const std::string& ip, unsigned short port) {
    // Port 0 or a name: the line above did not say where the server is; this one does.
    std::string bound = (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
    if (bound != listenAddr) logLine("local relay server bound to " + bound);
    status::node().relayBeyondLoopback = isBeyondLoopbackIP(ip);
  };
  auto served = co_await serveHttp(listenAddr, *where, std::move(handler), options, cancel);
  if (!served) logLine("local relay server error: " + served.error().message);
}

}  // namespace

asio::awaitable<void> serveRelay(Cancellation cancel, std::string listenAddr, std::vector<Route> routes,
                                 HttpServerOptions options) {
  auto table = std::make_shared<RelayRoutes>(std::move(routes));
  co_await serveRoutes(std::move(cancel), std::move(listenAddr), std::move(table), options);
}

asio::awaitable<void> runRelayServer(Cancellation cancel, RuntimeConfig rt, std::shared_ptr<RelayRoutes> routes) {
  if (!routes) routes = std::make_shared<RelayRoutes>(buildRoutes(rt));
  registerRouteCounters(*routes->get());
  std::string addr = rt.RelayAddr;
  co_await serveRoutes(std::move(cancel), std::move(addr), std::move(routes), relayServerOptions());
}

}  // namespace nodeclient
