/*
 * Decides whether a request goes through a proxy or straight to its host. The environment is read
 * into a ProxyEnv first, and the choice is then made from that value and the request's scheme,
 * host and port alone. The exclusion list is walked entry by entry: each is parsed into a kind
 * with its data, and the first that matches ends the walk with an empty string, a direct
 * connection. Entries that cannot be parsed are skipped, so one bad entry does not disable the
 * rest.
 */
#include "platform/http/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/base/strings.h"

namespace nodeclient {

namespace {

// An IP address as 16 bytes; IPv4 addresses (and IPv4-mapped IPv6 ones) are held in mapped form so
// that both spellings compare equal.
using Ip = std::array<uint8_t, 16>;

std::optional<Ip> parseIp(std::string_view s) {
  std::string text(s);
  Ip ip{};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(&ip[12], &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool isV4(const Ip& ip) {
  for (int i = 0; i < 10; ++i)
    if (ip[i] != 0) return false;
  return ip[10] == 0xff && ip[11] == 0xff;
}

bool isLoopback(const Ip& ip) {
  if (isV4(ip)) return ip[12] == 127;
  for (int i = 0; i < 15; ++i)
    if (ip[i] != 0) return false;
  return ip[15] == 1;
}

bool prefixMatch(const Ip& a, const Ip& b, int bits) {
  // Compares whole bytes, then the bits left over. With bits 108, thirteen bytes are compared in
  // full and the fourteenth under mask 0xf0; with bits 0 the loop does not run and everything
  // matches.
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

struct NoProxyEntry {
  enum Kind { kAll, kCidr, kIp, kDomain } kind = kAll;
  Ip ip{};
  int bits = 0;
  std::string domain;  // with a leading dot
  bool matchHost = false;
  std::string port;    // empty: any port
};

std::optional<NoProxyEntry> parseEntry(std::string_view p) {
  NoProxyEntry e;
  if (p == "*") return e;
  if (size_t slash = p.find('/'); slash != std::string_view::npos) {
    auto ip = parseIp(p.substr(0, slash));
    std::string_view len = p.substr(slash + 1);
    // The limit of three characters also keeps the sum below at 999 or less, so it cannot
    // overflow.
    if (!ip || len.empty() || len.size() > 3) return std::nullopt;
    int bits = 0;
    for (char c : len) {
      if (c < '0' || c > '9') return std::nullopt;
      bits = bits * 10 + (c - '0');
    }
    bool v4 = p.substr(0, slash).find(':') == std::string_view::npos;
    if (bits > (v4 ? 32 : 128)) return std::nullopt;
    e.kind = NoProxyEntry::kCidr;
    e.ip = *ip;
    e.bits = v4 ? bits + 96 : bits;
    return e;
  }
  std::string_view host = p;
  if (p.starts_with("[")) {
    size_t close = p.find("]:");
    if (close != std::string_view::npos) {
      host = p.substr(1, close - 1);
      e.port = std::string(p.substr(close + 2));
    } else if (p.ends_with("]")) {
      host = p.substr(1, p.size() - 2);
    }
  } else if (size_t colon = p.find(':'); colon != std::string_view::npos && p.find(':', colon + 1) == std::string_view::npos) {
    // Exactly one colon separates a port. An address such as 2001:db8::1 has more and stays whole,
    // so it needs brackets to carry a port.
    host = p.substr(0, colon);
    e.port = std::string(p.substr(colon + 1));
  }
  if (host.empty()) return std::nullopt;
  if (auto ip = parseIp(host)) {
    e.kind = NoProxyEntry::kIp;
    e.ip = *ip;
    return e;
  }
  if (host.starts_with("*.")) host.remove_prefix(1);
  e.kind = NoProxyEntry::kDomain;
  // "example.com" is stored as ".example.com" with matchHost set; "*.example.com" has lost its
  // star by now, begins with a dot and leaves matchHost false.
  e.matchHost = host[0] != '.';
  e.domain = e.matchHost ? "." + std::string(host) : std::string(host);
  return e;
}

std::string firstSet(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return "";
}

}  // namespace

ProxyEnv proxyEnvFromProcess() {
  return {firstSet("HTTP_PROXY", "http_proxy"), firstSet("HTTPS_PROXY", "https_proxy"),
          firstSet("NO_PROXY", "no_proxy")};
}

std::string chooseProxy(const ProxyEnv& env, std::string_view scheme, std::string_view host, std::string_view port) {
  std::string proxy = scheme == "http" ? env.httpProxy : scheme == "https" ? env.httpsProxy : "";
  proxy = std::string(trimSpace(proxy));
  if (proxy.empty()) return "";

  std::string name = toLowerAscii(trimSpace(host));
  if (name == "localhost") return "";
  auto ip = parseIp(name);
  if (ip && isLoopback(*ip)) return "";

  std::string_view list = env.noProxy;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string item = toLowerAscii(trimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;
    auto entry = parseEntry(item);
    if (!entry) continue;
    bool portOk = entry->port.empty() || entry->port == port;
    switch (entry->kind) {
      case NoProxyEntry::kAll:
        return "";
      case NoProxyEntry::kCidr:
        if (ip && prefixMatch(*ip, entry->ip, entry->bits)) return "";
        break;
      case NoProxyEntry::kIp:
        if (ip && *ip == entry->ip && portOk) return "";
        break;
      case NoProxyEntry::kDomain:
        // The stored dot keeps badexample.com from matching example.com; the host itself is
        // compared with the dot cut off.
        if ((name.ends_with(entry->domain) || (entry->matchHost && name == entry->domain.substr(1))) && portOk)
          return "";
        break;
    }
  }
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace nodeclient
