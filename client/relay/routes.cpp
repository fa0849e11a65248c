#include <map>

#include "relay/server.h"

namespace {

// "/health": any method; the query and the body are ignored.
RouteHandler healthHandler(std::string relayAddr) {
  return [relayAddr](RelayHttpRequest&) -> boost::asio::awaitable<RelayReply> {
    co_return RelayReply{
        .status = 200,
        .headers = {{"Content-Type", "application/json"}},
        .body = json::toJsonLine(std::map<std::string, std::string>{{"relayAddr", relayAddr}, {"status", "ok"}})};
  };
}

}  // namespace

std::vector<Route> buildRoutes(const RuntimeConfig& rt) {
  std::vector<Route> routes;
  routes.push_back({"/health", healthHandler(rt.RelayAddr)});
  return routes;
}
