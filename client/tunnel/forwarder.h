#pragma once
// Performs one tunnel request against the local gateway and turns the outcome into the tunnel answer.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "platform/base/cancel.h"
#include "platform/base/error.h"
#include "tunnel/messages.h"

namespace nodeclient {

inline constexpr std::chrono::milliseconds kGatewayTimeLimit{120'000};

// Never fails: every request gets exactly one answer of type "res" carrying the request's rid; a failure
// becomes a 502 from errorResponse.
boost::asio::awaitable<TunnelResponse> forwardToGateway(Cancellation cancel, std::string gatewayURL,
                                                        TunnelRequest request,
                                                        std::chrono::milliseconds timeLimit = kGatewayTimeLimit);

// A 502 answer whose body is {"error":"<text>"} with content type application/json.
TunnelResponse errorResponse(std::string rid, const Error& error);

// The canonical form of a header name (x-trace-id becomes X-Trace-Id); a name with a character that
// header names do not allow is returned unchanged.
std::string canonicalHeaderName(std::string_view name);

}  // namespace nodeclient
