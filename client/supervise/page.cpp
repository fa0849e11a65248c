#include "supervise/page.h"

#include "relay/routes.h"
#include "status/traffic.h"
#include "ui/history.h"
#include "ui/page.h"

namespace asio = boost::asio;

namespace nodeclient {

namespace {

// Read-only: GET and HEAD, as for the node's other state routes.
asio::awaitable<RelayReply> pageRouteReply(RelayHttpRequest req) {
  if (req.method != "GET" && req.method != "HEAD") co_return jsonErrorReply(405, "method not allowed");
  auto reply = ui::pageReply(req.path, req.rawQuery);
  co_return reply ? std::move(*reply) : notFoundReply();
}

}  // namespace

std::vector<Route> relayRoutesWithPage(const RuntimeConfig& rt) {
  std::vector<Route> routes = buildRoutes(rt);
  for (std::string_view path : ui::pagePaths())
    routes.push_back({std::string(path), [](RelayHttpRequest req) { return pageRouteReply(std::move(req)); }, false});
  return routes;
}

void recordTrafficForPage() { status::setTrafficListener(&ui::history()); }

}  // namespace nodeclient
