#pragma once
// The one outgoing HTTP client of the program. Every request goes through httpDo, which runs it on a
// process-wide libcurl multi handle (one connection cache for the whole process) driven by a thread of
// its own, and completes on the calling coroutine's executor.
//
// Behaviour, the same for every caller:
// - one overall time limit per call, covering connecting, redirects and reading the whole body;
//   a raised cancellation ends a call in flight at once;
// - redirects (301, 302, 303, 307, 308 with a Location) followed, at most 10 in a row; after 301/302/303
//   the next request is a GET without body (HEAD stays HEAD), after 307/308 method and body repeat; each
//   follow-up carries a Referer of the previous URL; Authorization and Cookie are dropped when the new
//   host is neither the first request's host nor a subdomain of it;
// - proxies from HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy, NO_PROXY/no_proxy, never for localhost
//   or loopback addresses;
// - gzip offered and decoded only when the caller set neither Accept-Encoding nor Range and the method
//   is not HEAD; otherwise the body arrives exactly as sent;
// - only the caller's headers go out, plus Host, Content-Length for a body and a default User-Agent
//   (replaced by the caller's); headers named Host, Content-Length, Transfer-Encoding or Trailer are
//   ignored; a header name that is not an HTTP token or a value holding CR, LF or NUL fails the call
//   before anything is sent.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cancel.h"
#include "platform/error.h"

// Header fields in order; names as given, compared without regard to letter case.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// True for a non-empty HTTP token (the characters allowed in methods and header names).
bool isHttpToken(std::string_view s);

// True when a header value holds no CR, LF or NUL, the bytes that would let it inject other headers.
bool isValidHeaderValue(std::string_view v);

// The first value of the named header, or nullopt.
std::optional<std::string> firstHeader(const HttpHeaders& headers, std::string_view name);

struct HttpRequest {
  std::string method;
  std::string url;
  HttpHeaders headers;
  std::string body;

  // Replaces every header of that name (any letter case) with one entry.
  void setHeader(std::string name, std::string value);
};

// Forms a request: fails when the method is not an HTTP token or the URL does not parse as an absolute
// URL with a scheme and a host. The error text names the problem and the URL.
Result<HttpRequest> newHttpRequest(std::string method, std::string url, std::string body = {});

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
};

// The outcome of a call. Exactly one of these holds:
// - response and no error: the whole answer arrived;
// - error and no response: no answer (refused, time limit before the headers, cancelled, bad header...);
// - response and error: status and headers arrived but reading the body failed (time limit, broken
//   connection); body holds the bytes received so far.
struct HttpResult {
  std::optional<HttpResponse> response;
  std::optional<Error> error;

  bool ok() const { return response && !error; }
};

// Performs the request. Error texts read like `Get "URL": <reason>`.
// Call it from a coroutine on any event loop (several loops on several threads may share the client);
// the result is delivered on the calling coroutine's executor. The cancellation is copied and must be
// raised on that loop's thread. A time limit of zero or less fails at once. Destroying the loop while a
// call is in flight abandons the call cleanly (its transfer is ended, nothing completes later).
boost::asio::awaitable<HttpResult> httpDo(HttpRequest request, std::chrono::milliseconds timeLimit,
                                          const Cancellation& cancel);

// The default User-Agent: this program's name and version.
inline constexpr std::string_view kDefaultUserAgent = "node-client/1.0.0";
