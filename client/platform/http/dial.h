#pragma once
// Dialling a server, for the HTTP transport and the WebSocket client alike: the name lookup bounded by
// a deadline, the TCP connect, and the TLS handshake as a client with the one TLS context of the
// process (the system's trusted roots, or SSL_CERT_FILE / SSL_CERT_DIR; TLS 1.2 or newer; the peer's
// certificate verified, and checked against the host name or IP address; SNI for a host name only).
// The steps are separate so that a proxy's CONNECT can come between the connect and the handshake.
// The OpenSSL calls live in dial.cpp; this header gives the stream types the two users read and write.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/cancel.h"

namespace nodeclient {

using TcpStream = boost::beast::tcp_stream;
using TlsStream = boost::asio::ssl::stream<TcpStream>;
using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

struct DialFailure {
  enum class Kind { Failed, TimedOut, Cancelled };
  enum class Step { Lookup, Socket, Connect, Tls };
  Kind kind = Kind::Failed;
  Step step = Step::Lookup;
  // For Failed: "lookup <host>: <reason>" (Lookup), "socket: <reason>" (Socket), or the reason alone
  // (Connect, Tls), where a peer's early close reads "unexpected EOF".
  std::string text;
};

// The addresses of host: an IP literal as it is, "localhost" and names ending in ".localhost" as the
// loopback addresses (asking no one), any other name as the system's resolver gives them. The lookup
// is given up at deadline (TimedOut) or when cancel is raised (Cancelled).
boost::asio::awaitable<std::expected<Endpoints, DialFailure>> lookupHost(std::string host, std::string port,
                                                                         std::chrono::steady_clock::time_point deadline,
                                                                         Cancellation cancel);

// Connects stream to the first of endpoints that answers, with no-delay on. The deadline is set on the
// stream and stays there for what follows (a proxy's CONNECT, the TLS handshake); a cancel() of the
// stream ends the connect with Failed.
boost::asio::awaitable<std::optional<DialFailure>> connectTcp(TcpStream& stream, Endpoints endpoints,
                                                              std::chrono::steady_clock::time_point deadline);

// The TLS context every client connection of the process uses; null when OpenSSL cannot make one.
boost::asio::ssl::context* tlsClientContext();

// The TLS handshake over a connected stream made with tlsClientContext(), as a client of host (the
// name or IP literal the caller asked for), by the deadline already set on the stream.
boost::asio::awaitable<std::optional<DialFailure>> handshakeTls(TlsStream& stream, std::string host);

}  // namespace nodeclient
