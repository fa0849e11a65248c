/*
 * Checks the relay's listen address and judges whether it reaches beyond loopback. parseRelayAddr
 * enforces the syntax and port range, while relayBeyondLoopback splits the address, resolves a
 * name if there is one, and leaves the verdict to isBeyondLoopbackIP. The resolver is passed in,
 * so the judgement can run without the system's lookup. relayExposureWarning joins that verdict to
 * the text from relayExposureLine.
 */
#include "config/relay_addr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/text/quote.h"

namespace nodeclient {

Result<HostPort> parseRelayAddr(std::string_view addr) {
  auto where = splitHostPort(addr);
  if (!where) {
    // The reason alone: the address is quoted by whoever reports this, and may hold any byte.
    std::string reason = where.error().message;
    if (std::string prefix = "address " + std::string(addr) + ": "; reason.starts_with(prefix)) reason.erase(0, prefix.size());
    return fail(ErrorKind::Invalid, reason);
  }
  const std::string& port = where->port;
  // Must come before std::stoul, which would accept a sign and throw on text without digits.
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
    return fail(ErrorKind::Invalid, "port " + quoteString(port) + " is not a decimal number");
  // The length is tested first, so std::stoul sees at most 99999 and cannot overflow. Leading
  // zeros count towards it: "00080" passes and "000080" is refused.
  if (port.size() > 5 || std::stoul(port) > 65535)
    return fail(ErrorKind::Invalid, "port " + quoteString(port) + " is out of range (0-65535)");
  return where;
}

bool isBeyondLoopbackIP(std::string_view ip) {
  std::string text(ip);
  unsigned char bytes[16];
  // inet_pton writes network byte order, so bytes[0] is the first octet: 127 for 127.255.0.9.
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return bytes[0] != 127;
  if (inet_pton(AF_INET6, text.c_str(), bytes) != 1) return true;
  static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes, kLoopback6, 16) == 0) return false;
  return !(std::memcmp(bytes, kMapped, 12) == 0 && bytes[12] == 127);
}

Result<std::vector<std::string>> resolveHostSystem(const std::string& host) {
  addrinfo hints{};
  // Without a socket type, getaddrinfo would list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0)
    return fail("lookup " + host + ": " + gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    // The address sits at a different offset in each structure. The family is checked before
    // inet_ntop reads through this pointer.
    const void* where = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                                : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) && inet_ntop(a->ai_family, where, text, sizeof text))
      out.emplace_back(text);
  }
  freeaddrinfo(list);
  return out;
}

bool relayBeyondLoopback(std::string_view addr, const HostResolver& resolve) {
  auto where = splitHostPort(addr);
  if (!where) return false;
  if (where->host.empty()) return true;
  unsigned char bytes[16];
  // A literal is judged directly, without calling the resolver.
  if (inet_pton(AF_INET, where->host.c_str(), bytes) == 1 || inet_pton(AF_INET6, where->host.c_str(), bytes) == 1)
    return isBeyondLoopbackIP(where->host);
  auto addresses = resolve(where->host);
  if (!addresses || addresses->empty()) return false;
  // The listener binds the name's first IPv4 address when it has one.
  for (const auto& ip : *addresses)
    if (ip.find(':') == std::string::npos) return isBeyondLoopbackIP(ip);
  // Reached only when no address is IPv4, as every text contains a colon.
  return isBeyondLoopbackIP(addresses->front());
}

std::string relayExposureWarning(std::string_view addr, const HostResolver& resolve) {
  if (!relayBeyondLoopback(addr, resolve)) return {};
  return relayExposureLine(addr);
}

std::string relayExposureLine(std::string_view addr) {
  return "warning: the local relay server listens on " + std::string(addr) +
         ", beyond loopback: it adds the node token to every call it forwards, so anyone who can reach that "
         "address can act as this node on the hub; keep it on loopback (-relay-addr 127.0.0.1:18790) or put "
         "an authenticating proxy in front of it";
}

}  // namespace nodeclient
