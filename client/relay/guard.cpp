#include "relay/guard.h"

#include <boost/asio/ip/address.hpp>

#include "platform/strings.h"

namespace {

// Splits "host:port", "[v6]:port" or a bare host into its host part, brackets removed.
std::string_view hostPart(std::string_view hostAndPort) {
  if (startsWith(hostAndPort, "[")) {
    auto close = hostAndPort.find(']');
    if (close == std::string_view::npos) return {};
    std::string_view rest = hostAndPort.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return {};
    return hostAndPort.substr(1, close - 1);
  }
  auto colon = hostAndPort.find(':');
  if (colon != std::string_view::npos && hostAndPort.find(':', colon + 1) != std::string_view::npos)
    return hostAndPort;  // a bare IPv6 address
  return hostAndPort.substr(0, colon);
}

bool isLoopbackName(std::string_view host, bool allowBareV6) {
  if (equalFold(host, "localhost")) return true;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (addr.is_v4()) return addr.to_v4().to_bytes()[0] == 127;
  return allowBareV6 && addr.to_v6().is_loopback();
}

}  // namespace

bool isLoopbackListenAddress(std::string_view listenAddr) {
  auto colon = listenAddr.rfind(':');
  std::string_view host = colon == std::string_view::npos ? listenAddr : listenAddr.substr(0, colon);
  if (startsWith(host, "[") && host.size() >= 2 && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !host.empty() && isLoopbackName(host, true);
}

bool isLoopbackHost(std::string_view hostAndPort) {
  bool bracketed = startsWith(hostAndPort, "[");
  std::string_view host = hostPart(hostAndPort);
  if (host.empty()) return false;
  // IPv6 is accepted only in its bracketed form, the way a Host header or an origin writes it.
  return isLoopbackName(host, bracketed);
}

std::optional<RelayReply> guardRequest(const RelayHttpRequest& request, bool checkHost) {
  if (checkHost) {
    auto host = firstHeader(request.headers, "Host");
    if (host && !host->empty() && !isLoopbackHost(*host)) return jsonErrorReply(403, "forbidden host");
  }
  if (auto origin = firstHeader(request.headers, "Origin")) {
    // An origin is scheme "://" host [":" port]; "null" and anything else are refused.
    auto sep = origin->find("://");
    std::string_view rest = sep == std::string::npos ? std::string_view() : std::string_view(*origin).substr(sep + 3);
    if (rest.empty() || rest.find('/') != std::string_view::npos || !isLoopbackHost(rest))
      return jsonErrorReply(403, "forbidden origin");
  }
  return std::nullopt;
}
