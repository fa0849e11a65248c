#pragma once
// Proxy choice for outgoing HTTP requests, from the usual environment variables: HTTP_PROXY is
// honoured, ALL_PROXY is not, and loopback is never proxied.

#include <string>
#include <string_view>

namespace nodeclient {

struct ProxyEnv {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy
};

// Reads the variables; for each pair the upper-case one wins when it is set and not empty.
ProxyEnv proxyEnvFromProcess();

// The proxy URL to use for a request to scheme://host:port, or "" for a direct connection.
// host is the bare host name or IP address (no IPv6 brackets); port is the effective port.
// Never a proxy for "localhost" or a loopback address. NO_PROXY holds comma-separated entries:
// "*" (every host), an IP address or CIDR range, or a domain name ("example.com" matches it and its
// subdomains; ".example.com" and "*.example.com" only its subdomains), each optionally with ":port".
// A proxy value without a scheme is taken as an http:// URL.
std::string chooseProxy(const ProxyEnv& env, std::string_view scheme, std::string_view host, std::string_view port);

}  // namespace nodeclient
