#pragma once
// URL handling for the HTTP client: a lenient parser for absolute http-style URLs that produces the
// exact URL handed to libcurl, resolution of a redirect's Location against the URL that was asked,
// and the text forms used in error messages.

#include <string>
#include <string_view>

#include "platform/error.h"

struct HttpUrl {
  std::string scheme;    // lower case
  std::string userinfo;  // as written, empty when there is none
  std::string host;      // as written; an IPv6 literal keeps its brackets
  std::string port;      // digits, or empty
  std::string target;    // percent-encoded path and query, never empty, no fragment

  // Host name without IPv6 brackets, in lower case.
  std::string hostname() const;
  // The URL as sent: scheme://[userinfo@]host[:port]target.
  std::string str() const;
  // The port number given or implied by the scheme (80 for http, 443 for https), as text.
  std::string effectivePort() const;
};

// Parses an absolute URL with a scheme and a host. Lenient where it can be: bytes that a request
// target may not hold (blanks, quotes, non-ASCII...) are percent-encoded, existing %XX escapes are kept,
// and a fragment is dropped. Fails on control characters, a bad host or port, and a malformed escape
// in the path; the error text names the problem but not the URL.
Result<HttpUrl> parseHttpUrl(std::string_view raw);

// Resolves a Location header value (absolute, scheme-relative, absolute-path or relative) against the
// URL of the request that received it.
Result<HttpUrl> resolveLocation(const HttpUrl& base, std::string_view location);

// The URL with any password in its userinfo replaced by "xxxxx", best effort on text that may not parse.
std::string redactUrl(std::string_view url);

// A double-quoted form of s with quote, backslash and control bytes escaped.
std::string quoteText(std::string_view s);

// True when sub equals parent or is a subdomain of it (letter case ignored; IPv6 literals match only
// themselves).
bool isDomainOrSubdomain(std::string_view sub, std::string_view parent);
