/*
 * Asks an HTTP proxy for a tunnel to an origin over a connection already made. One CONNECT request
 * is written, then the answer is read into the connection's buffer until its head is complete. No
 * value in the result means the tunnel is open; a refusal carries either a connection error or a
 * message about the answer. The connection is not closed here on refusal.
 */
#include "platform/http/proxy_tunnel.h"

#include <boost/asio/use_awaitable.hpp>

#include "platform/base/await.h"
#include "platform/base/digest.h"
#include "platform/text/form.h"
#include "platform/http/http.h"

namespace asio = boost::asio;

namespace nodeclient {

// If the percent-decoding yields nothing, the text is encoded as it was given.
std::string basicAuth(const std::string& userinfo) {
  return "Basic " + base64(percentDecode(userinfo, false).value_or(userinfo));
}

asio::awaitable<std::optional<ProxyTunnelRefusal>> openProxyTunnel(Conn& conn, Url origin, std::string userinfo) {
  // A colon in the host marks an IPv6 address, which needs brackets to stay apart from the port:
  // [2001:db8::1]:443.
  const std::string host = origin.hostname();
  const std::string authority = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                                origin.effectivePort();
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!userinfo.empty()) request += "Proxy-Authorization: " + basicAuth(userinfo) + "\r\n";
  request += "User-Agent: " + std::string(kDefaultUserAgent) + "\r\n\r\n";
  boost::system::error_code ec;
  co_await conn.asyncWrite(asio::buffer(request), useEc(ec));
  if (ec) co_return ProxyTunnelRefusal{ec, ""};
  http1::ResponseHead head;
  http1::HeadReader reader(kAnswerLimits);
  http1::Parse parsed;
  // Each round parses again from the start of the unconsumed bytes, so a head split over several
  // reads is handled.
  while ((parsed = reader.read(conn.in.view(), head)).state == http1::State::Incomplete) {
    std::size_t n = co_await conn.asyncReadSome(conn.in.prepare(16 * 1024), useEc(ec));
    conn.in.commit(n);
    if (ec || n == 0) co_return ProxyTunnelRefusal{ec ? ec : asio::error::eof, ""};
  }
  if (parsed.fault == http1::Fault::HeadTooLarge) co_return ProxyTunnelRefusal{{}, "proxyconnect tcp: answer header too large"};
  if (parsed.state == http1::State::Bad) co_return ProxyTunnelRefusal{{}, "proxyconnect tcp: malformed answer"};
  // Only the head is removed, so whatever remains in the buffer came after it.
  conn.in.consume(parsed.consumed);
  if (head.status / 100 != 2)
    co_return ProxyTunnelRefusal{{}, "proxyconnect tcp: the proxy answered " + std::to_string(head.status)};
  // What follows a 2xx belongs to the tunnel, where the server cannot speak before the TLS handshake
  // starts: bytes already there are not from the origin, and no handshake could accept them.
  if (conn.in.size() > 0)
    co_return ProxyTunnelRefusal{{}, "tls: handshake failed: " + std::to_string(conn.in.size()) +
                                         " bytes arrived through the proxy tunnel before the handshake"};
  co_return std::nullopt;
}

}  // namespace nodeclient
