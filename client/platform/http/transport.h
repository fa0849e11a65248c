#pragma once
// The transport under the HTTP client: HTTP/1.1 exchanges over plain TCP or TLS, straight or through an
// HTTP proxy, on the calling coroutine's event loop, with one cache of kept-alive connections per loop.
// Nothing runs or wakes up while no exchange is in flight.
//
// A hop is one request/response exchange, without redirects (the client above follows those).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/cancel.h"
#include "platform/http/http.h"
#include "platform/text/url.h"

namespace nodeclient {

struct HopRequest {
  const Url* url = nullptr;    // where to (kept by the caller until the hop has ended); its target goes
                               // on the request line as it stands
  std::string connectionKey;   // which kept-alive connections may serve it (see connectionKey())
  std::string method;
  std::string headerLines;     // "Name: value\r\n" each, sent as they are after Host (before Content-Length)
  std::string_view body;       // points into storage the caller keeps until the hop has ended
  bool sendBody = false;       // Content-Length and the body go out (a zero length included)
  bool keepAlive = true;       // the request lets the connection carry another one after it
  std::optional<Url> proxy;    // an http:// proxy, or none for a direct connection
  std::chrono::steady_clock::time_point deadline;  // the whole exchange, connecting included
  std::size_t maxBodyBytes = 0;                    // the decoded body may hold at most this many bytes
};

struct HopResult {
  enum class Outcome { Done, Failed, TimedOut, TooLarge, Cancelled };
  Outcome outcome = Outcome::Failed;
  std::string errorText;     // for Failed
  bool headersDone = false;  // status line and headers of a final (non-1xx) answer arrived
  bool decoded = false;      // content codings were removed from the body
  int status = 0;
  HttpHeaders headers;
  std::string body;
};

// The key under which connections for url (through proxy, if any) are kept alive.
std::string connectionKey(const Url& url, const Url* proxy);

// Performs one hop on the calling coroutine's event loop; request (and what it points to) is the
// caller's until the hop has ended, so the hop is awaited where it is made. A raised cancellation ends it at once with
// Outcome::Cancelled. A kept-alive connection that turns out dead before any answer arrived is replaced
// by a new one once. The answer's body is decoded from its codings (see coding.h); one that cannot be
// decoded fails the hop, and so does a 101 answer (interim 1xx answers are passed over). A server that
// answers before it has read the whole request and closes (a 413 for a body it will not take) has its
// answer taken, not the failed write.
boost::asio::awaitable<HopResult> performHop(const HopRequest& request, Cancellation cancel);

}  // namespace nodeclient
