#pragma once
// The CONNECT tunnel through an http proxy, on a connection to the proxy, before TLS to the origin.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "platform/http1.h"
#include "platform/http_pool.h"

namespace nodeclient {

// Answer heads are bounded as a whole; a single field may take all of it.
inline constexpr std::size_t kMaxAnswerHead = 1u << 20;
inline constexpr http1::Limits kAnswerLimits{.maxHeaderBytes = kMaxAnswerHead, .maxFieldBytes = kMaxAnswerHead,
                                             .maxStartLineBytes = kMaxAnswerHead};

// The Proxy-Authorization value for a proxy URL's user information.
std::string basicAuth(const std::string& userinfo);

// Why the tunnel was not opened: a read or write that failed (ec, for the caller to name), or else
// the proxy's answer (text, the whole error).
struct ProxyTunnelRefusal {
  boost::system::error_code ec;
  std::string text;
};

// Asks the proxy on conn for a tunnel to authority ("host:port", an IPv6 host in brackets), with
// Basic credentials when userinfo is not empty. The answer must be a 2xx, and nothing may follow it:
// the origin cannot speak before the TLS handshake starts.
boost::asio::awaitable<std::optional<ProxyTunnelRefusal>> openProxyTunnel(Conn& conn, std::string authority,
                                                                          std::string userinfo);

}  // namespace nodeclient
