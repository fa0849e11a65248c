#pragma once
// The program's one URL vocabulary: a parser for absolute URLs with a host (http, https, ws, wss and
// any other scheme; callers decide which they serve) that yields the exact text sent, resolution of a
// redirect's Location, host:port splitting, and the forms used in error texts.

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace nodeclient {

struct Url {
  std::string scheme;    // lower case
  std::string userinfo;  // as written, empty when there is none
  std::string host;      // as written; an IPv6 literal keeps its brackets
  std::string port;      // digits, or empty
  std::string target;    // percent-encoded path and query, never empty, no fragment

  // Host name without IPv6 brackets, in lower case.
  std::string hostname() const;
  // host[:port] as written: what a Host header carries.
  std::string hostAndPort() const;
  // The URL as sent: scheme://[userinfo@]host[:port]target.
  std::string str() const;
  // The port given, or the one the scheme implies (80 for http and ws, 443 for https and wss).
  std::string effectivePort() const;
  bool secure() const { return scheme == "https" || scheme == "wss"; }
  bool operator==(const Url&) const = default;
};

// Parses an absolute URL with a scheme and a host. Lenient where it can be: bytes that a request
// target may not hold in its path (blanks, quotes, non-ASCII...) are percent-encoded, existing %XX
// escapes are kept, a query keeps every byte as it came but blanks (which are encoded), and a fragment is
// dropped. Fails
// on control characters, a bad host or port, and a malformed escape in the path; the error text names
// the problem, not the URL ("invalid character \" \" in host name").
Result<Url> parseUrl(std::string_view raw);

// Resolves a Location header value (absolute, scheme-relative, absolute-path or relative) against the
// URL of the request that received it.
Result<Url> resolveLocation(const Url& base, std::string_view location);

// The URL with any password in its userinfo replaced by "xxxxx", best effort on text that may not parse.
std::string redactUrl(std::string_view url);

// True when sub equals parent or is a subdomain of it (letter case ignored; IPv6 literals match only
// themselves).
bool isDomainOrSubdomain(std::string_view sub, std::string_view parent);

struct HostPort {
  std::string host;  // without IPv6 brackets; may be empty (":18790")
  std::string port;  // may be empty when no port was required
  bool bracketed = false;
};

// Splits "host:port", "[v6]:port" or ":port"; with portRequired false also a bare "host" or "[v6]".
// Errors read "address X: missing port in address" and the like.
Result<HostPort> splitHostPort(std::string_view hostport, bool portRequired = true);

}  // namespace nodeclient
