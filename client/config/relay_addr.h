#pragma once
// The relay server's listen address: its syntax, and whether it reaches beyond loopback. The relay
// server adds the node token to every call it forwards and asks its callers for nothing, so an address
// that other machines can reach lets them act as this node on the hub.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/text/url.h"

namespace nodeclient {

// "host:port", "[v6]:port" or ":port" with a decimal port from 0 to 65535 (0: any free port, the
// bound one is logged). A sign, a service name or a number past 65535 is refused: the listener would
// otherwise take it modulo 65536 or look it up. The error names the problem, not where the value came
// from ("port \"99999\" is out of range (0-65535)").
Result<HostPort> parseRelayAddr(std::string_view addr);

// True for an IP address text that is neither in 127.0.0.0/8 nor ::1 (an IPv4-mapped loopback counts
// as loopback); the unspecified addresses 0.0.0.0 and :: are beyond loopback. Text that is no IP
// address is beyond loopback too.
bool isBeyondLoopbackIP(std::string_view ip);

// A host name's addresses as IP texts; the system's resolver unless a test gives another.
using HostResolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;
Result<std::vector<std::string>> resolveHostSystem(const std::string& host);

// Whether a server listening on addr can be reached beyond loopback. An empty host is every interface;
// an IP literal is judged as it is; a name is resolved (a blocking lookup) and judged by the address the
// server binds, its first IPv4 address or else its first. An address that does not parse, or a name
// that does not resolve, gives false: the listen fails then, and says so itself.
bool relayBeyondLoopback(std::string_view addr, const HostResolver& resolve = resolveHostSystem);

// The warning for a relay server listening on addr, beyond loopback: one line.
std::string relayExposureLine(std::string_view addr);

// "-check"'s view, before anything is bound: relayExposureLine for an address that relayBeyondLoopback
// judges beyond loopback, "" for a loopback one. (A running relay server judges by the address it bound.)
std::string relayExposureWarning(std::string_view addr, const HostResolver& resolve = resolveHostSystem);

}  // namespace nodeclient
