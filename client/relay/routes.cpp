#include <map>

#include "hub/api.h"
#include "relay/handlers.h"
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
  using enum QueryForwarding;
  return {
      {"/relay", relayHandler(rt)},
      {"/directory", proxyHandler(rt, {"GET", hub::kDirectoryPath, Directory, false, "local directory query="})},
      {"/friends", proxyHandler(rt, {"GET", hub::kFriendsPath, Raw, false, "local friends query="})},
      {"/blacklist", proxyHandler(rt, {"GET", hub::kBlacklistPath, Raw, false, ""})},
      {"/blacklist/add", proxyHandler(rt, {"POST", hub::kBlacklistAddPath, Dropped, true, ""})},
      {"/blacklist/remove", proxyHandler(rt, {"POST", hub::kBlacklistRemovePath, Dropped, true, ""})},
      {"/health", healthHandler(rt.RelayAddr)},
  };
}
