#include "relay/guard.h"

#include <boost/asio/ip/address.hpp>

#include "platform/strings.h"

namespace nodeclient {

namespace {

bool isLoopbackName(std::string_view host, bool allowV6) {
  if (equalFold(host, "localhost")) return true;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (addr.is_v4()) return addr.to_v4().to_bytes()[0] == 127;
  return allowV6 && addr.to_v6().is_loopback();
}

}  // namespace

bool isLoopbackListenHost(const HostPort& listen) {
  return !listen.host.empty() && isLoopbackName(listen.host, true);
}

bool isLoopbackHost(std::string_view hostAndPort) {
  auto split = splitHostPort(hostAndPort, false);
  if (!split || split->host.empty()) return false;
  // IPv6 is accepted only in its bracketed form, the way a Host header or an origin writes it.
  return isLoopbackName(split->host, split->bracketed);
}

std::optional<RelayReply> guardRequest(const RelayHttpRequest& request, bool checkHost) {
  if (checkHost) {
    auto host = firstHeader(request.headers, "Host");
    if (host && !host->empty() && !isLoopbackHost(*host)) return jsonErrorReply(403, "forbidden host");
  }
  if (auto origin = firstHeader(request.headers, "Origin")) {
    // An origin is scheme "://" host [":" port]; "null" and anything else are refused.
    auto sep = origin->find("://");
    std::string_view rest = sep == std::string_view::npos ? std::string_view() : origin->substr(sep + 3);
    if (rest.empty() || rest.find('/') != std::string_view::npos || !isLoopbackHost(rest))
      return jsonErrorReply(403, "forbidden origin");
  }
  return std::nullopt;
}

}  // namespace nodeclient
