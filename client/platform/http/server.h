#pragma once
// A small HTTP/1.x server: accept, request parsing with limits, keep-alive and pipelining, time limits
// per phase, a cap on connections, one budget for the bytes held for callers (heads and bodies), and
// graceful shutdown. It knows nothing of routes: every request goes to one handler, which gives one
// reply.
//
// Requests are read by the HTTP/1.1 codec's request rules (platform/http/http1.h), strict so that no proxy
// in front can read a request differently: a Transfer-Encoding other than exactly "chunked", both
// Transfer-Encoding and Content-Length, differing Content-Lengths, empty elements in either field's
// list, two Host fields (or none on HTTP/1.1), obs-folded lines, bare line feeds, control bytes in a
// field and malformed chunks are all answered 400 and the connection is closed.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/cancel.h"
#include "platform/base/error.h"
#include "platform/http/http1.h"
#include "platform/http/http.h"
#include "platform/text/url.h"

namespace nodeclient {

// The request size limits (the codec's: header, field, request line, body, field count).
using HttpLimits = http1::Limits;

// Field lines a request head may hold (431 beyond). Parsed, each field costs about 100 bytes beside its
// own, so a 1 MiB head of 4-byte lines ("a:" CR LF, some 262,000 fields) would take over 10 times its
// size; at 1000 the largest head parses into about 1.1 times its bytes. Callers send a few dozen;
// nginx's default buffers (32 KiB) and h11's bound (16 KiB) stop a head of such lines at 4,000-8,000.
inline constexpr std::size_t kMaxRequestFields = 1000;

// ---- parsing (no sockets: usable on bytes alone) ----

using RequestHead = http1::RequestHead;

struct HeadParse {
  enum class State { Incomplete, Done, Bad } state = State::Incomplete;
  std::size_t consumed = 0;  // bytes of the head (Done)
  int status = 0;            // Bad: the status to answer with (400, 413, 414, 431, 505)
};

// Parses the request head at the start of data by the codec's request rules; a head refused gets the
// status this server answers it with. Empty lines before the request line are skipped.
HeadParse parseRequestHead(std::string_view data, const HttpLimits& limits, RequestHead& head);

// The status a request refused by the codec is answered with.
int refusalStatus(http1::Fault fault);
int refusalStatus(http1::ChunkError error);

// The reason phrase of a status code ("Not Found"), or "" when it has none.
std::string_view statusText(int status);

// ---- serving ----

struct HttpServerRequest {
  std::string method;
  std::string target;  // as sent
  int minorVersion = 1;
  HttpHeaders headers;
  std::string body;
  // Raised when the caller's connection breaks (a reset) while the request is handled, or when a
  // shutdown runs out of time. A caller that only closes its side is still answered.
  Cancellation cancel;
};

struct HttpServerReply {
  int status = 200;
  HttpHeaders headers;  // Date, Content-Length and Connection are the server's own
  std::string body;
};

using HttpHandler = std::function<boost::asio::awaitable<HttpServerReply>(HttpServerRequest)>;

struct HttpServerOptions {
  // To read a request's head: from accept for a connection's first request, from its first byte for a
  // later one. It ends once the head is complete; the connection is then closed without a reply.
  std::chrono::milliseconds headerLimit{5'000};
  std::chrono::milliseconds shutdownLimit{3'000};  // to let requests in progress finish on shutdown
  // A body may take as long as its caller keeps sending, and a reply as long as its caller keeps
  // reading: each ends only after this long without a byte (a body with a 408 reply).
  std::chrono::milliseconds bodyProgressLimit{60'000};
  std::chrono::milliseconds writeProgressLimit{60'000};
  // And a body must keep up this many bytes a second on average: it is read for at most
  // bodyProgressLimit, plus one second for every bodyMinRate bytes of it (408 beyond). 0: no minimum.
  std::size_t bodyMinRate = 64u << 10;
  HttpLimits limits{.maxFields = kMaxRequestFields};
  // Bytes held for callers at once, across all connections: each connection's read buffer, the body
  // it reads and the parsed head of its request, past its own first 32 KiB. Room is taken as bytes
  // arrive, never for a declared length. When a caller's next bytes do not fit, the connections reading
  // a request that made the least progress lately (the fewest bytes received, each fading over about a
  // second) give theirs up, each answered 503 with Retry-After; when the caller made the least, it does.
  std::size_t budget = 256u << 20;
  // Open connections at most; 0 derives the cap from the descriptor limit. Past it, the oldest idle
  // keep-alive connection is closed; with none idle, the one that has gone longest without a byte
  // while its request is read; with none of those either, the new connection.
  std::size_t maxConnections = 0;
};

// The cap derived from the descriptor limit: half of what is left after a reserve for the rest of the
// program (every relay connection may hold a second descriptor towards the hub), at most 4096.
std::size_t defaultMaxConnections();

// A socket bound and listening, not yet served: a caller can bind a new address before it lets go of
// the old one. ip and port are where the kernel bound it ("127.0.0.1", 41234; "::" for every
// interface; "::ffff:127.0.0.1"), whatever the address's spelling.
struct ListenSocket;
struct HttpListener {
  std::shared_ptr<ListenSocket> socket;
  std::string address;  // as written, for error texts
  std::string ip;
  unsigned short port = 0;
};

// Binds and listens on where (an empty host: every interface; a name: its IPv4 address when it has
// one); a name is looked up before this returns. The error reads "listen tcp ADDRESS: bind: address
// already in use"; address is the listen address as written, for those texts.
Result<HttpListener> listenHttp(const boost::asio::any_io_executor& executor, const std::string& address,
                                const HostPort& where);

// Serves on listener until one of two cancellations ends it:
// - shutdown ends serving gracefully: listening stops, idle connections close, requests in progress get
//   shutdownLimit to finish, then their cancellations are raised so each gets its reply (an error reply
//   at worst) before the connection closes;
// - retire stops listening and closes idle connections the same way, but the requests in progress, and
//   those whose head or body is on its way, finish under their own limits, each connection closing
//   after its reply; a shutdown raised meanwhile takes over with its limit.
// Returns once every connection has ended; gives the error when accepting fails for good ("accept tcp
// ADDRESS: ..."), nothing once shut down or retired.
boost::asio::awaitable<Result<void>> serveHttp(HttpListener listener, HttpHandler handler, HttpServerOptions options,
                                               Cancellation shutdown, Cancellation retire);

// listenHttp on where, then serveHttp with shutdown alone; gives the listener's error when it cannot
// listen.
boost::asio::awaitable<Result<void>> serveHttp(std::string address, HostPort where, HttpHandler handler,
                                               HttpServerOptions options, Cancellation shutdown);

}  // namespace nodeclient
