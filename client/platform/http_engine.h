#pragma once
// The transfer engine under the HTTP client: one libcurl multi handle per event loop, driven by the
// loop itself (curl's socket and timer callbacks become waits on the loop), so there is no thread of
// its own, nothing wakes up while no transfer runs, and every call, callback and completion happens on
// the loop's thread. One multi handle means one connection cache shared by every call on that loop.
//
// A hop is one request/response exchange, without redirects (the client above follows those).

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cancel.h"
#include "platform/http.h"

namespace nodeclient {

struct HopRequest {
  std::string url;
  std::string requestTarget;  // sent on the request line exactly as it stands
  std::string method;
  // Header lines in curl's syntax: "Name: value", "Name;" (empty value), "Name:" (suppress curl's own).
  std::vector<std::string> headerLines;
  std::string_view body;  // points into storage the caller keeps until the hop has ended
  bool sendBody = false;
  bool headOnly = false;   // HEAD: the answer has no body to wait for
  bool decodeGzip = false; // a gzip-coded answer is decoded (the caller offered gzip itself)
  std::string proxy;       // "" for a direct connection
  long timeoutMs = 1;
  std::size_t maxBodyBytes = 0;  // the decoded body may hold at most this many bytes
};

struct HopResult {
  enum class Outcome { Done, Failed, TimedOut, TooLarge, Cancelled };
  Outcome outcome = Outcome::Failed;
  std::string errorText;     // for Failed
  bool headersDone = false;  // status line and headers of a final (non-1xx) answer arrived
  bool decoded = false;      // a gzip coding was removed from the body
  int status = 0;
  HttpHeaders headers;
  std::string body;
};

// Performs one hop on the calling coroutine's event loop. A raised cancellation ends it at once with
// Outcome::Cancelled. Destroying the loop while a hop is in flight abandons it cleanly.
boost::asio::awaitable<HopResult> performHop(HopRequest request, Cancellation cancel);

}  // namespace nodeclient
