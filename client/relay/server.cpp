#include "relay/server.h"

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <ctime>
#include <list>

#include "platform/async.h"
#include "platform/log.h"
#include "platform/strings.h"
#include "platform/timer.h"
#include "relay/guard.h"
#include "relay/paths.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

enum class ConnState { Idle, Reading, Active };

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  ConnState state = ConnState::Idle;
  bool headerPending = false;  // the header timer closes the connection only while this holds

  void close() {
    boost::system::error_code ignored;
    socket.close(ignored);
  }
};

struct ServerState {
  std::vector<Route> routes;
  RelayServerOptions options;
  bool checkHost = false;
  bool shuttingDown = false;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::list<std::weak_ptr<Connection>> connections;

  bool anyOpen() {
    connections.remove_if([](const auto& c) { return c.expired(); });
    return !connections.empty();
  }
};

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm gmt{};
  gmtime_r(&now, &gmt);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
  return std::string(buf, n);
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

RelayReply plainReply(int status, std::string text) {
  return RelayReply{.status = status, .headers = {{"Content-Type", "text/plain; charset=utf-8"}}, .body = std::move(text)};
}

// Turns a request target into its path and query; a 400 reply for a target that is not a path.
std::optional<RelayReply> splitTarget(std::string_view target, RelayHttpRequest& request, std::string& rawPath) {
  if (auto scheme = target.find("://"); !startsWith(target, "/") && scheme != std::string_view::npos) {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (!startsWith(target, "/")) return plainReply(400, "400 Bad Request");
  auto q = target.find('?');
  rawPath = target.substr(0, q);
  request.rawQuery = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  auto decoded = decodePath(rawPath);
  if (!decoded) return plainReply(400, "400 Bad Request");
  request.path = std::move(*decoded);
  return std::nullopt;
}

asio::awaitable<RelayReply> dispatch(ServerState& server, RelayHttpRequest& request, std::string_view target) {
  if (auto refused = guardRequest(request, server.checkHost)) co_return *refused;
  std::string rawPath;
  if (auto bad = splitTarget(target, request, rawPath)) co_return *bad;

  std::string clean = cleanPath(request.path);
  if (clean != request.path) {
    std::string location = escapePath(clean);
    if (!request.rawQuery.empty()) location += "?" + request.rawQuery;
    RelayReply reply{.status = 301, .headers = {{"Location", location}}, .body = {}};
    if (request.method == "GET" || request.method == "HEAD") {
      reply.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
      reply.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
    }
    co_return reply;
  }
  for (auto& route : server.routes)
    if (route.path == request.path) co_return co_await route.handler(request);
  co_return notFoundReply();
}

// Raises the request's cancellation when the caller closes its connection while the request is handled.
// Data arriving instead (a pipelined request) ends the watch and stays in the socket for the next read.
void watchForHangUp(const std::shared_ptr<Connection>& conn, const Cancellation& cancel) {
  conn->socket.async_wait(tcp::socket::wait_read, [conn, cancel](boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted || !conn->socket.is_open()) return;
    char byte;
    ssize_t n = ::recv(conn->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (ec || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) cancel.raise();
  });
}

http::response<http::string_body> toResponse(RelayReply reply, const http::request<http::string_body>& req) {
  http::response<http::string_body> res;
  res.version(req.version() >= 10 ? req.version() : 11);  // a request that did not parse gets HTTP/1.1
  res.result(static_cast<unsigned>(reply.status));
  for (auto& [name, value] : reply.headers) res.insert(name, value);
  res.set(http::field::date, httpDate());
  int s = reply.status;
  bool bodyAllowed = !(s / 100 == 1 || s == 204 || s == 304);
  if (!bodyAllowed) reply.body.clear();
  std::size_t length = reply.body.size();
  res.body() = std::move(reply.body);
  if (bodyAllowed) res.content_length(length);
  if (req.method() == http::verb::head) res.body().clear();
  return res;
}

asio::awaitable<void> serveConnection(std::shared_ptr<ServerState> server, std::shared_ptr<Connection> conn) {
  beast::flat_buffer buffer;
  asio::steady_timer headerTimer(conn->socket.get_executor());
  // A header not complete in time closes the connection without a reply.
  auto armHeaderTimer = [&] {
    conn->headerPending = true;
    headerTimer.expires_after(server->options.headerLimit);
    headerTimer.async_wait([conn](boost::system::error_code ec) {
      if (!ec && conn->headerPending) conn->close();
    });
  };

  bool first = true;
  while (!server->shuttingDown || first) {
    boost::system::error_code ec;
    if (first) armHeaderTimer();
    if (buffer.size() == 0) {
      conn->state = ConnState::Idle;
      co_await conn->socket.async_wait(tcp::socket::wait_read, use_ec(ec));
      if (ec || server->shuttingDown) break;
    }
    if (!first) armHeaderTimer();
    conn->state = ConnState::Reading;
    first = false;

    http::request_parser<http::string_body> parser;
    parser.header_limit(1u << 20);
    parser.body_limit(boost::none);
    co_await http::async_read_header(conn->socket, buffer, parser, use_ec(ec));
    conn->headerPending = false;
    headerTimer.cancel();
    if (ec) {
      if (ec == http::error::header_limit && conn->socket.is_open()) {
        auto res = toResponse(plainReply(431, "431 Request Header Fields Too Large"), parser.get());
        res.keep_alive(false);
        co_await http::async_write(conn->socket, res, use_ec(ec));
      } else if (ec != http::error::end_of_stream && ec != asio::error::eof && conn->socket.is_open() &&
                 buffer.size() > 0) {
        auto res = toResponse(plainReply(400, "400 Bad Request"), parser.get());
        res.keep_alive(false);
        co_await http::async_write(conn->socket, res, use_ec(ec));
      }
      break;
    }
    if (beast::iequals(parser.get()[http::field::expect], "100-continue") && parser.get().version() >= 11) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      co_await http::async_write(conn->socket, cont, use_ec(ec));
      if (ec) break;
    }
    co_await http::async_read(conn->socket, buffer, parser, use_ec(ec));
    if (ec) break;

    auto req = parser.release();
    conn->state = ConnState::Active;
    RelayHttpRequest request;
    request.method = std::string(req.method_string());
    for (const auto& field : req) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(req.body());
    watchForHangUp(conn, request.cancel);
    RelayReply reply = co_await dispatch(*server, request, req.target());
    conn->socket.cancel(ec);

    bool keepAlive = req.keep_alive() && !server->shuttingDown;
    auto res = toResponse(std::move(reply), req);
    res.keep_alive(keepAlive);
    co_await http::async_write(conn->socket, res, use_ec(ec));
    if (ec || !keepAlive) break;
  }
  conn->headerPending = false;
  headerTimer.cancel();
  boost::system::error_code ignored;
  conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
  conn->close();
}

// Opens the listening socket for "host:port" ("" host: every interface).
Result<std::unique_ptr<tcp::acceptor>> listenOn(asio::any_io_executor executor, const std::string& addr) {
  std::string prefix = "listen tcp " + addr + ": ";
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return fail(prefix + "address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (startsWith(host, "[") && host.size() >= 2 && host.back() == ']') host = host.substr(1, host.size() - 2);

  tcp::resolver resolver(executor);
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (host.empty()) {
    endpoints = {tcp::endpoint(tcp::v6(), 0), tcp::endpoint(tcp::v4(), 0)};
    auto resolved = resolver.resolve(tcp::v4(), "0.0.0.0", port, tcp::resolver::numeric_host, ec);
    if (ec) return fail(prefix + "unknown port " + port);
    for (auto& e : endpoints) e.port(resolved.begin()->endpoint().port());
  } else {
    auto resolved = resolver.resolve(host, port, ec);
    if (ec) return fail(prefix + "lookup " + host + ": " + ec.message());
    // A name such as "localhost" is served on its IPv4 address when it has one.
    endpoints = {resolved.begin()->endpoint()};
    for (const auto& entry : resolved)
      if (entry.endpoint().address().is_v4()) {
        endpoints = {entry.endpoint()};
        break;
      }
  }

  for (const auto& endpoint : endpoints) {
    auto acceptor = std::make_unique<tcp::acceptor>(executor);
    acceptor->open(endpoint.protocol(), ec);
    if (ec) continue;
    if (endpoint.address().is_v6()) acceptor->set_option(asio::ip::v6_only(false), ec);
    acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor->bind(endpoint, ec);
    if (ec) return fail(prefix + "bind: " + ec.message());
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(prefix + "listen: " + ec.message());
    return acceptor;
  }
  return fail(prefix + "socket: " + ec.message());
}

bool isTemporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::connection_aborted ||
         ec == asio::error::no_memory || ec.value() == ENFILE;
}

asio::awaitable<void> shutdownWatcher(Cancellation cancel, std::shared_ptr<ServerState> server) {
  Cancellation never;
  if (!co_await sleepUntilOrCancel(std::chrono::steady_clock::time_point::max(), cancel)) co_return;
  server->shuttingDown = true;
  boost::system::error_code ignored;
  if (server->acceptor) server->acceptor->close(ignored);
  // Idle connections close now; requests in progress get until the deadline, and are not cut off then.
  auto deadline = std::chrono::steady_clock::now() + server->options.shutdownLimit;
  while (server->anyOpen() && std::chrono::steady_clock::now() < deadline) {
    for (auto& weak : server->connections)
      if (auto conn = weak.lock(); conn && conn->state == ConnState::Idle) conn->close();
    co_await sleepOrCancel(std::min<std::chrono::steady_clock::duration>(50ms, deadline - std::chrono::steady_clock::now()),
                           never);
  }
}

}  // namespace

asio::awaitable<void> serveRelay(Cancellation cancel, std::string listenAddr, std::vector<Route> routes,
                                 RelayServerOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto server = std::make_shared<ServerState>();
  server->routes = std::move(routes);
  server->options = options;
  server->checkHost = isLoopbackListenAddress(listenAddr);
  asio::co_spawn(executor, shutdownWatcher(cancel, server), asio::detached);

  logLine("local relay server listening on " + listenAddr);
  if (server->shuttingDown) co_return;
  auto acceptor = listenOn(executor, listenAddr);
  if (!acceptor) {
    logLine("local relay server error: " + acceptor.error().message);
    co_return;
  }
  server->acceptor = std::move(*acceptor);

  auto retryDelay = 5ms;
  while (true) {
    boost::system::error_code ec;
    tcp::socket socket = co_await server->acceptor->async_accept(use_ec(ec));
    if (server->shuttingDown) co_return;
    if (ec && isTemporaryAcceptError(ec)) {
      co_await sleepOrCancel(retryDelay, Cancellation());
      retryDelay = std::min<std::chrono::milliseconds>(retryDelay * 2, 1s);
      continue;
    }
    if (ec) {
      logLine("local relay server error: accept tcp " + listenAddr + ": " + ec.message());
      co_return;
    }
    retryDelay = 5ms;
    auto conn = std::make_shared<Connection>(std::move(socket));
    server->connections.push_back(conn);
    asio::co_spawn(executor, serveConnection(server, conn), asio::detached);
  }
}

asio::awaitable<void> runRelayServer(Cancellation cancel, RuntimeConfig rt) {
  std::string addr = rt.RelayAddr;
  co_await serveRelay(std::move(cancel), std::move(addr), buildRoutes(rt));
}
