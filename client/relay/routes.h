#pragma once
// The relay server's route table and how a request finds its route.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "config/runtime_config.h"
#include "platform/http/server.h"
#include "relay/reply.h"

namespace nodeclient {

// The seven routes of the relay server plus "/status", "/metrics" and "/ready", each handler bound to
// its own copy of what it needs.
std::vector<Route> buildRoutes(const RuntimeConfig& rt);

// Makes the request counters of every counted route (and of unknown paths) exist, at 0, so that each
// series is there from the start. "/status", "/metrics" and "/ready" are not counted.
void registerRouteCounters(const std::vector<Route>& routes);

// The steps before a route is chosen: the browser guard, then the target's path and query (an
// absolute-form target is served by its path). Gives the reply when the request ends here: a refusal,
// a 400 for a target that is no path, or the redirect of a path that is not clean to its clean form.
// The method and headers move from incoming to out.
std::optional<RelayReply> prepareRequest(HttpServerRequest& incoming, bool checkHost, RelayHttpRequest& out);

// The route whose path equals path exactly, or null.
const Route* findRoute(const std::vector<Route>& routes, std::string_view path);

// Serves one request: prepareRequest, then the route's handler, or the plain not-found reply.
boost::asio::awaitable<RelayReply> dispatch(std::shared_ptr<const std::vector<Route>> routes, bool checkHost,
                                            HttpServerRequest request);

}  // namespace nodeclient
