#pragma once
// The request and reply records of the local relay server's routes, and the reply forms its handlers
// share.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/cancel.h"
#include "platform/base/error.h"
#include "platform/http/http.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/text/json.h"

namespace nodeclient {

struct RelayHttpRequest {
  std::string method;    // as sent, letter case kept
  std::string path;      // decoded and clean
  std::string rawQuery;  // the text after "?", undecoded
  HttpHeaders headers;
  std::string body;
  Cancellation cancel;  // raised when the caller's connection closes while the request is handled
};

using RelayReply = HttpServerReply;

using RouteHandler = std::function<boost::asio::awaitable<RelayReply>(RelayHttpRequest)>;

struct Route {
  std::string path;
  RouteHandler handler;
  // Whether its requests are relay traffic: counted by route and status class and reported to the
  // traffic listener. The routes that show the node's own state are not, so watching costs no rows.
  bool traffic = true;
};

// Content-Type application/json, the status, and {"error":"<message>"} followed by a line feed.
RelayReply jsonErrorReply(int status, std::string_view message);

// The hub's answer handed back: its status, its first Content-Type (or application/json) and the body.
// Nothing else is copied.
RelayReply upstreamPassThrough(HttpResponse response);

// The reply for a finished upstream call: the pass-through when the hub's whole answer arrived,
// otherwise a 502 with the HTTP client's error text (for an answer cut off part-way, "... answer cut
// off after N bytes: <reason>", also logged as one line).
RelayReply upstreamReply(HttpResult result);

// The standard not-found reply (plain text).
RelayReply notFoundReply();

}  // namespace nodeclient
