#include "platform/http/dial.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <memory>

#include "platform/base/await.h"
#include "platform/base/files.h"
#include "platform/base/strings.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace nodeclient {

namespace {

// Loopback names resolve to loopback addresses without asking anyone.
bool isLocalhostName(std::string_view host) {
  return equalFold(host, "localhost") || (host.size() > 10 && equalFold(host.substr(host.size() - 10), ".localhost"));
}

unsigned short portNumber(std::string_view port) {
  unsigned short n = 0;
  std::from_chars(port.data(), port.data() + port.size(), n);
  return n;
}

// nullopt when a socket for the first endpoint opens, else "socket: too many open files" and the like.
// Asio's connect over a range reports a socket it could not open (no descriptors left, say) as
// "operation aborted"; opening one first names the real cause. The connect closes this socket and
// opens its own, which then gets the descriptor back.
std::optional<std::string> socketProblem(tcp::socket& socket, const Endpoints& endpoints) {
  if (endpoints.empty()) return std::nullopt;
  boost::system::error_code ec;
  socket.open(endpoints.front().protocol(), ec);
  if (!ec) return std::nullopt;
  return "socket: " + systemErrorText(ec.value());
}

DialFailure failed(const boost::system::error_code& ec, DialFailure::Step step) {
  if (ec == beast::error::timeout) return {DialFailure::Kind::TimedOut, step, ""};
  bool cutOff = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
  return {DialFailure::Kind::Failed, step, cutOff ? "unexpected EOF" : ec.message()};
}

asio::ssl::context* makeTlsClientContext() {
  try {
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    boost::system::error_code ignored;
    // Without trusted roots every certificate fails verification: nothing else to do about it here.
    context->set_default_verify_paths(ignored);
    context->set_verify_mode(asio::ssl::verify_peer, ignored);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    return context.release();
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

asio::awaitable<std::expected<Endpoints, DialFailure>> lookupHost(std::string host, std::string port,
                                                                  std::chrono::steady_clock::time_point deadline,
                                                                  Cancellation cancel) {
  const unsigned short number = portNumber(port);
  boost::system::error_code ec;
  if (auto address = asio::ip::make_address(host, ec); !ec) co_return Endpoints{tcp::endpoint(address, number)};
  if (isLocalhostName(host))
    co_return Endpoints{tcp::endpoint(asio::ip::address_v4::loopback(), number),
                        tcp::endpoint(asio::ip::address_v6::loopback(), number)};
  if (cancel.raised()) co_return std::unexpected(DialFailure{DialFailure::Kind::Cancelled});

  // The resolver's own work cannot be given a deadline: a timer that holds it weakly stops it, and so
  // does a raised cancellation.
  auto executor = co_await asio::this_coro::executor;
  auto resolver = std::make_shared<tcp::resolver>(executor);
  std::weak_ptr<tcp::resolver> weak = resolver;
  auto guard = std::make_shared<asio::steady_timer>(executor, deadline);
  auto expired = [weak](boost::system::error_code e) {
    if (auto r = weak.lock(); r && !e) r->cancel();
  };
  guard->async_wait(std::move(expired));
  auto subscription = cancel.onRaise([weak] {
    if (auto r = weak.lock()) r->cancel();
  });
  auto results = co_await resolver->async_resolve(host, port, useEc(ec));
  guard->cancel();
  subscription.reset();
  if (cancel.raised()) co_return std::unexpected(DialFailure{DialFailure::Kind::Cancelled});
  if (ec == asio::error::operation_aborted) co_return std::unexpected(DialFailure{DialFailure::Kind::TimedOut});
  if (ec)
    co_return std::unexpected(
        DialFailure{DialFailure::Kind::Failed, DialFailure::Step::Lookup, "lookup " + host + ": " + ec.message()});
  Endpoints endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

asio::awaitable<std::optional<DialFailure>> connectTcp(TcpStream& stream, Endpoints endpoints,
                                                       std::chrono::steady_clock::time_point deadline) {
  if (auto problem = socketProblem(stream.socket(), endpoints))
    co_return DialFailure{DialFailure::Kind::Failed, DialFailure::Step::Socket, *problem};
  stream.expires_at(deadline);
  boost::system::error_code ec;
  co_await stream.async_connect(endpoints, useEc(ec));
  if (ec) co_return failed(ec, DialFailure::Step::Connect);
  stream.socket().set_option(tcp::no_delay(true), ec);
  co_return std::nullopt;
}

asio::ssl::context* tlsClientContext() {
  // Made once, on first use, and kept for the life of the process.
  static asio::ssl::context* const context = makeTlsClientContext();
  return context;
}

asio::awaitable<std::optional<DialFailure>> handshakeTls(TlsStream& stream, std::string host) {
  boost::system::error_code notAddress;
  asio::ip::make_address(host, notAddress);
  if (notAddress) SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());  // SNI for names only
  stream.set_verify_callback(asio::ssl::host_name_verification(host));
  boost::system::error_code ec;
  co_await stream.async_handshake(asio::ssl::stream_base::client, useEc(ec));
  if (ec) co_return failed(ec, DialFailure::Step::Tls);
  co_return std::nullopt;
}

}  // namespace nodeclient
