#pragma once
// The relay server's endpoints that forward local calls to the hub with the node token added.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "hub/client.h"
#include "platform/base/cancel.h"
#include "platform/base/error.h"
#include "relay/reply.h"

namespace nodeclient {

// "/relay": a tool invocation for another node, by node id or by contact number.
RouteHandler relayHandler(hub::Client hub);

// Finds a node id in the hub's directory: the entry whose contact number equals contactNo exactly,
// otherwise the first entry. Fails with "contact is required", "contact not found", or the HTTP client's
// or JSON reader's error.
boost::asio::awaitable<Result<int64_t>> resolveNodeIDByContactNo(Cancellation ctx, hub::Client hub,
                                                                 std::string contactNo);

// What a proxy member does with the incoming query string.
enum class QueryForwarding { Directory, Raw, Dropped };

// One member of the directory, friends and blacklist family.
struct ProxyMember {
  std::string_view method;        // the one accepted, and the one sent upstream
  std::string_view upstreamPath;  // appended to the base URL
  QueryForwarding query;
  bool blacklistBody;             // POST members: the body is a BlacklistRequest
  std::string_view logPrefix;     // "" for no log line
};

RouteHandler proxyHandler(hub::Client hub, ProxyMember member);

// The query forwarded for "/directory": parsed, "q" filled from "contactNo" when both "q" and "keyword"
// are blank, and encoded again with the keys in order.
std::string directoryQuery(std::string_view rawQuery);

}  // namespace nodeclient
