/*
 * Decides from a request's Host, Origin and target whether it gets a 403 or, with nullopt, is let
 * through. The checks share one loopback test, which strips brackets and port and then compares
 * the name or the parsed address, with no DNS lookup. guardRequest sees only the headers and
 * guardTarget only the target, so a request with an absolute-form target needs both.
 */
#include "relay/guard.h"

#include <arpa/inet.h>

#include <cstring>

#include "platform/base/strings.h"

namespace nodeclient {

namespace {

// Checked on every request, so without allocating.
bool isLoopbackName(std::string_view host, bool allowV6) {
  if (equalFold(host, "localhost")) return true;
  // inet_pton wants a terminated string, which a view need not be, hence the copy; a host too long
  // for the buffer cannot be an address.
  char text[INET6_ADDRSTRLEN + 1];
  if (host.size() >= sizeof text) return false;
  host.copy(text, host.size());
  text[host.size()] = '\0';
  unsigned char bytes[16];
  // The whole text must parse as an address, so a name such as 127.0.0.1.example.com does not pass
  // for loopback.
  if (inet_pton(AF_INET, text, bytes) == 1) return bytes[0] == 127;
  static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!allowV6 || inet_pton(AF_INET6, text, bytes) != 1) return false;
  return std::memcmp(bytes, kLoopback6, 16) == 0 || (std::memcmp(bytes, kMapped, 12) == 0 && bytes[12] == 127);
}

}  // namespace

bool isLoopbackHost(std::string_view hostAndPort) {
  std::string_view host = hostAndPort;
  bool bracketed = hostAndPort.starts_with("[");
  if (bracketed) {
    // For "[::1]:8080" close is 4, rest is ":8080" and host becomes "::1".
    std::size_t close = hostAndPort.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = hostAndPort.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    host = hostAndPort.substr(1, close - 1);
  } else if (std::size_t colon = hostAndPort.rfind(':'); colon != std::string_view::npos) {
    if (hostAndPort.find(':') != colon) return false;  // a bare IPv6 address is not how a Host is written
    host = hostAndPort.substr(0, colon);
  }
  if (host.empty()) return false;
  // IPv6 is accepted only in its bracketed form, the way a Host header or an origin writes it.
  return isLoopbackName(host, bracketed);
}

std::optional<RelayReply> guardRequest(const RelayHttpRequest& request, bool checkHost) {
  if (checkHost) {
    auto host = firstHeader(request.headers, "Host");
    if (host && !host->empty() && !isLoopbackHost(*host)) return jsonErrorReply(403, "forbidden host");
  }
  // Unlike Host, an Origin is checked whatever checkHost says; a request without one passes this
  // step.
  if (auto origin = firstHeader(request.headers, "Origin")) {
    // An origin is scheme "://" host [":" port]; "null" and anything else are refused.
    auto sep = origin->find("://");
    std::string_view rest = sep == std::string_view::npos ? std::string_view() : origin->substr(sep + 3);
    if (rest.empty() || rest.find('/') != std::string_view::npos || !isLoopbackHost(rest))
      return jsonErrorReply(403, "forbidden origin");
  }
  return std::nullopt;
}

std::optional<std::string_view> targetAuthority(std::string_view target) {
  if (target.starts_with("/")) return std::nullopt;
  std::size_t scheme = target.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(scheme + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

std::optional<RelayReply> guardTarget(std::string_view target, bool checkHost) {
  if (!checkHost) return std::nullopt;
  auto authority = targetAuthority(target);
  if (authority && !isLoopbackHost(*authority)) return jsonErrorReply(403, "forbidden host");
  return std::nullopt;
}

}  // namespace nodeclient
