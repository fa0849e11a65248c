#pragma once
// The relay server's route table and how a request finds its route.

#include <memory>
#include <vector>

#include "config/runtime_config.h"
#include "platform/http_server.h"
#include "relay/reply.h"

namespace nodeclient {

// The seven routes of the relay server plus "/status" and "/metrics", each handler bound to its own
// copy of what it needs.
std::vector<Route> buildRoutes(const RuntimeConfig& rt);

// Serves one request: the browser guard, the target's path (a path that is not clean is redirected to
// its clean form), then the route whose path equals it, or the plain not-found reply.
boost::asio::awaitable<RelayReply> dispatch(std::shared_ptr<const std::vector<Route>> routes, bool checkHost,
                                            HttpServerRequest request);

}  // namespace nodeclient
