#pragma once
// The CONNECT tunnel through an http proxy, on a connection to the proxy, before TLS to the origin.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "platform/http/pool.h"
#include "platform/text/url.h"

namespace nodeclient {

// The Proxy-Authorization value for a proxy URL's user information.
std::string basicAuth(const std::string& userinfo);

// Why the tunnel was not opened: a read or write that failed (ec, for the caller to name), or else
// the proxy's answer (text, the whole error).
struct ProxyTunnelRefusal {
  boost::system::error_code ec;
  std::string text;
};

// Asks the proxy on conn for a tunnel to origin's host and port, with Basic credentials when userinfo
// is not empty. The answer must be a 2xx, and nothing may follow it: the origin cannot speak before
// the TLS handshake starts.
boost::asio::awaitable<std::optional<ProxyTunnelRefusal>> openProxyTunnel(Conn& conn, Url origin, std::string userinfo);

}  // namespace nodeclient
