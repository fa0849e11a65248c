#pragma once
// The one outgoing HTTP client of the program. Every request goes through httpDo, which applies the
// rules below and runs each exchange on the calling event loop's transport (one cache of kept-alive
// connections per loop, shared by every call on it).
//
// Behaviour, the same for every caller:
// - one overall time limit per call, covering connecting, redirects and reading the whole body;
//   a raised cancellation ends a call in flight at once;
// - redirects (301, 302, 303, 307, 308 with a Location) followed, at most 10 in a row; after 301/302/303
//   the next request is a GET without body (HEAD stays HEAD), after 307/308 method and body repeat; each
//   follow-up carries a Referer of the previous URL; Authorization and Cookie are dropped when the new
//   host is neither the first request's host nor a subdomain of it, when the redirect leaves https for
//   http, or when it changes the port; the body of a redirect is not used, so one that breaks off does
//   not stop it;
// - proxies from HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy, NO_PROXY/no_proxy, never for localhost
//   or loopback addresses;
// - gzip offered ("Accept-Encoding: gzip") when the caller set neither Accept-Encoding nor Range and
//   the method is not HEAD; a coded answer is decoded whoever asked for it (gzip, x-gzip, deflate in
//   its zlib or raw form, several stacked; its Content-Encoding and Content-Length dropped), since no
//   caller can carry a coded body on; an answer in another coding fails the call;
// - a 101 answer fails the call (no upgrade can be carried on); other 1xx answers are passed over;
// - a server that answers before it has read the whole request and closes gives that answer;
// - the decoded body of an answer holds at most kMaxAnswerBytes: a larger one fails the call with an
//   error of kind TooLarge (never a body cut at the bound);
// - only the caller's headers go out, plus Host, Content-Length for a body and a default User-Agent
//   (replaced by the caller's); headers named Host, Content-Length, Transfer-Encoding or Trailer are
//   ignored; a header name that is not an HTTP token or a value holding a control byte fails the call
//   before anything is sent.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/base/cancel.h"
#include "platform/base/error.h"
#include "platform/http/http.h"
#include "platform/text/url.h"

namespace nodeclient {

// The largest answer body the client holds: the size of the largest message the node accepts from the
// hub.
inline constexpr std::size_t kMaxAnswerBytes = 64u << 20;

struct HttpRequest {
  std::string method;
  Url url;  // the target bytes go on the request line exactly as they stand here
  HttpHeaders headers;
  std::string body;
  std::size_t maxAnswerBytes = kMaxAnswerBytes;  // tests lower it

  // Replaces every header of that name (any letter case) with one entry.
  void setHeader(std::string name, std::string value) { nodeclient::setHeader(headers, std::move(name), std::move(value)); }
};

// Forms a request: fails (kind Invalid) when the method is not an HTTP token or the URL does not parse
// as an absolute URL with a scheme and a host. The error text names the problem and the URL.
Result<HttpRequest> newHttpRequest(std::string method, std::string url, std::string body = {});

// The same with a URL parsed already.
Result<HttpRequest> newHttpRequest(std::string method, Url url, std::string body = {});

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
};

// The outcome of a call. Exactly one of these holds:
// - response and no error: the whole answer arrived;
// - error and no response: no answer (refused, time limit before the headers, cancelled, a header not
//   allowed, an answer larger than the bound...);
// - response and error: status and headers arrived but reading the body failed (time limit, broken
//   connection, a broken coded stream, a TLS connection ended without close_notify); body holds the bytes
//   received so far and the error text says "answer cut off after N bytes: <reason>".
// An answer whose head cannot be trusted to frame its body (conflicting lengths, transfer codings other
// than chunked or gzip then chunked, a status outside 100-599, a CR, LF or NUL in a field value), or
// whose body is in a content coding that cannot be decoded, or a 101, is an error without response.
// The error's kind tells Invalid (nothing was sent), Cancelled, TimedOut and TooLarge apart.
struct HttpResult {
  std::optional<HttpResponse> response;
  std::optional<Error> error;

  bool ok() const { return response && !error; }
};

// Performs the request. Error texts read like `Get "URL": <reason>`. The result is delivered on the
// calling coroutine's executor; the cancellation must be raised on that loop's thread. A time limit of
// zero or less fails at once.
boost::asio::awaitable<HttpResult> httpDo(HttpRequest request, std::chrono::milliseconds timeLimit,
                                          Cancellation cancel);

}  // namespace nodeclient
