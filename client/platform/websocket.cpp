#include "platform/websocket.h"

#include <openssl/ssl.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "platform/async.h"
#include "platform/strings.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Target {
  bool secure = false;
  std::string host;      // without brackets, for resolving and the server name
  std::string port;
  std::string hostHeader;  // host and port as written in the URL
  std::string resource;    // path and query
};

Result<Target> parseTarget(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail("malformed ws or wss URL \"" + url + "\": " + parsed.error().message());
  const auto& u = *parsed;
  Target t;
  std::string scheme = toLowerAscii(u.scheme());
  if (scheme == "wss") t.secure = true;
  else if (scheme != "ws") return fail("malformed ws or wss URL \"" + url + "\": scheme must be ws or wss");
  if (u.has_userinfo()) return fail("malformed ws or wss URL \"" + url + "\": user information is not allowed");
  if (!u.has_authority() || u.encoded_host().empty())
    return fail("malformed ws or wss URL \"" + url + "\": missing host");
  t.host = u.host_type() == boost::urls::host_type::ipv6 ? std::string(u.host_address()) : std::string(u.host());
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (t.secure ? "443" : "80");
  t.hostHeader = std::string(u.encoded_host_and_port());
  t.resource = std::string(u.encoded_path());
  if (t.resource.empty()) t.resource = "/";
  if (u.has_query()) t.resource += "?" + std::string(u.encoded_query());
  return t;
}

template <class Stream>
class Connection final : public WebSocketConnection {
 public:
  template <class... Args>
  explicit Connection(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  websocket::stream<Stream>& ws() { return ws_; }
  tcp::socket& socket() { return beast::get_lowest_layer(ws_).socket(); }

  asio::awaitable<Result<std::string>> read() override {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    co_await ws_.async_read(buffer, use_ec(ec));
    if (ec) co_return fail(describe(ec));
    co_return beast::buffers_to_string(buffer.data());
  }

  asio::awaitable<Result<void>> writeText(std::string message, std::chrono::milliseconds limit) override {
    ws_.text(true);
    asio::steady_timer watchdog(co_await asio::this_coro::executor, limit);
    bool expired = false;
    watchdog.async_wait([this, &expired](boost::system::error_code ec) {
      if (!ec) {
        expired = true;
        close();
      }
    });
    boost::system::error_code ec;
    co_await ws_.async_write(asio::buffer(message), use_ec(ec));
    watchdog.cancel();
    if (expired) co_return fail("write timed out after " + std::to_string(limit.count()) + " ms");
    if (ec) co_return fail(describe(ec));
    co_return Result<void>{};
  }

  void close() override {
    boost::system::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

 private:
  static std::string describe(const boost::system::error_code& ec) {
    if (ec == websocket::error::closed) return "websocket: close frame received";
    return ec.message();
  }

  websocket::stream<Stream> ws_;
};

using PlainConnection = Connection<beast::tcp_stream>;
using TlsConnection = Connection<beast::ssl_stream<beast::tcp_stream>>;

std::string dialError(const std::string& url, const std::string& what) { return "dial " + url + ": " + what; }

template <class Conn>
void configure(Conn& conn, const HttpHeaders& headers, const WebSocketOptions& options) {
  auto& ws = conn.ws();
  ws.read_message_max(options.maxMessageBytes);
  ws.auto_fragment(false);
  // No timeouts of the stream itself: the dial has its own bound and a hub may stay silent for ever.
  websocket::stream_base::timeout t{};
  t.handshake_timeout = websocket::stream_base::none();
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    req.set(http::field::user_agent, kDefaultUserAgent);
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<WebSocketConnection>>> dialWebSocket(std::string url, HttpHeaders headers,
                                                                            WebSocketOptions options) {
  auto target = parseTarget(url);
  if (!target) co_return std::unexpected(target.error());
  for (const auto& [name, value] : headers)
    if (!isValidHeaderValue(value))
      co_return fail(dialError(url, "invalid header value for " + name));

  auto executor = co_await asio::this_coro::executor;
  std::unique_ptr<PlainConnection> plain;
  std::unique_ptr<TlsConnection> tls;
  asio::ssl::context tlsContext(asio::ssl::context::tls_client);
  if (target->secure) {
    tlsContext.set_default_verify_paths();
    tlsContext.set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(tlsContext.native_handle(), TLS1_2_VERSION);
    tls = std::make_unique<TlsConnection>(executor, tlsContext);
  } else {
    plain = std::make_unique<PlainConnection>(executor);
  }
  tcp::socket& socket = tls ? tls->socket() : plain->socket();

  // One bound for the whole dial: when it passes, the socket is closed and the pending step fails.
  bool expired = false;
  asio::steady_timer watchdog(executor, options.handshakeLimit);
  tcp::resolver resolver(executor);
  watchdog.async_wait([&](boost::system::error_code ec) {
    if (ec) return;
    expired = true;
    resolver.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  auto timedOut = [&] {
    return dialError(url, "timed out after " + std::to_string(options.handshakeLimit.count()) + " ms");
  };

  boost::system::error_code ec;
  auto endpoints = co_await resolver.async_resolve(target->host, target->port, use_ec(ec));
  if (expired) co_return fail(timedOut());
  if (ec) co_return fail(dialError(url, "lookup " + target->host + ": " + ec.message()));

  co_await asio::async_connect(socket, endpoints, use_ec(ec));
  if (expired) co_return fail(timedOut());
  if (ec) co_return fail(dialError(url, ec.message()));
  socket.set_option(asio::socket_base::keep_alive(true), ec);

  websocket::response_type response;
  if (tls) {
    configure(*tls, headers, options);
    auto& stream = tls->ws().next_layer();
    boost::system::error_code addrEc;
    asio::ip::make_address(target->host, addrEc);
    if (addrEc) SSL_set_tlsext_host_name(stream.native_handle(), target->host.c_str());  // SNI for names only
    stream.set_verify_callback(asio::ssl::host_name_verification(target->host));
    co_await stream.async_handshake(asio::ssl::stream_base::client, use_ec(ec));
    if (expired) co_return fail(timedOut());
    if (ec) co_return fail(dialError(url, "tls: " + ec.message()));
    co_await tls->ws().async_handshake(response, target->hostHeader, target->resource, use_ec(ec));
  } else {
    configure(*plain, headers, options);
    co_await plain->ws().async_handshake(response, target->hostHeader, target->resource, use_ec(ec));
  }
  watchdog.cancel();
  if (expired) co_return fail(timedOut());
  if (ec) {
    if (response.result_int() != 0 && response.result_int() != 101)
      co_return fail(dialError(url, "bad handshake (status " + std::to_string(response.result_int()) + ")"));
    co_return fail(dialError(url, "handshake: " + ec.message()));
  }
  if (tls) co_return std::unique_ptr<WebSocketConnection>(std::move(tls));
  co_return std::unique_ptr<WebSocketConnection>(std::move(plain));
}
