/*
 * Parses absolute URLs into scheme, userinfo, host, port and request target, resolves
 * redirect-style references against a parsed base, and prepares URL text for messages.
 * parseHttpUrl cuts the text from the outside in (fragment, query, authority, path), checks the
 * pieces and stores a target that is already percent-encoded. resolveLocation builds an absolute
 * string from the base and the reference, sends it back through parseHttpUrl, then removes dot
 * segments, so both routes share the same checks. Failures travel as Result errors, with offending
 * input passed through quoteText.
 */
#include "platform/http_url.h"

#include <cstdio>

#include "platform/strings.h"

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The cast matters where char is signed: bytes from 0x80 up would be negative there and count as
// control characters.
bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Bytes that may stand unencoded in the path of a request target ('%' is checked separately).
bool pathByteAllowed(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/'; }

// Length of the scheme at the start of s when s begins with "scheme:", else 0.
size_t schemeLength(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return i;
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

void appendEscaped(std::string& out, char c) {
  static const char kHex[] = "0123456789ABCDEF";
  auto b = static_cast<unsigned char>(c);
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

// Percent-encodes every byte the target may not hold; '%' stays as it is. A query keeps every visible
// ASCII byte as it came, so a query passed on from a caller reaches the server byte for byte.
std::string encodeTargetPart(std::string_view s, bool query) {
  // A space becomes %20 in path and query alike. Bytes from 0x80 up fail the visibleAscii test
  // whether char is signed or not, so they are escaped too.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    bool visibleAscii = c > 0x20 && c < 0x7f;
    if (pathByteAllowed(c) || c == '%' || (query && visibleAscii)) {
      out += c;
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string hostCharError(char c) { return "invalid character " + quoteText(std::string(1, c)) + " in host name"; }

Result<void> checkIPv6Literal(std::string_view inner) {
  // Splits "fe80::1%25eth0" into address "fe80::1" and zone "25eth0", since each part allows
  // different characters. Without a '%', substr(0, npos) keeps the whole text as the address.
  size_t zone = inner.find('%');
  std::string_view addr = inner.substr(0, zone);
  if (addr.empty()) return fail("invalid IPv6 host");
  for (char c : addr)
    if (!isHex(c) && c != ':' && c != '.') return fail(hostCharError(c));
  if (zone != std::string_view::npos) {
    for (char c : inner.substr(zone + 1))
      if (!isUnreserved(c) && c != '%') return fail(hostCharError(c));
  }
  return {};
}

Result<void> checkPort(std::string_view port) {
  // The length and digit tests must come before std::stol, which throws on text it can't convert
  // or that is out of range. An empty port passes, so "host:" is accepted; "65536" is refused.
  bool ok = port.size() <= 5;
  for (char c : port) ok = ok && isDigit(c);
  if (ok && !port.empty() && std::stol(std::string(port)) > 65535) ok = false;
  if (!ok) return fail("invalid port " + quoteText(":" + std::string(port)) + " after host");
  return {};
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string in) {
  // Moves segments from the front of in to out, and each ".." drops the last one moved. For
  // "/a/b/../c", out grows to "/a/b", shrinks to "/a", then ends as "/a/c".
  std::string out;
  // With no slash left in out, everything is erased, so surplus ".." segments can't climb above
  // the root.
  auto popSegment = [&out] {
    size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (startsWith(in, "../")) {
      in.erase(0, 3);
    } else if (startsWith(in, "./")) {
      in.erase(0, 2);
    } else if (startsWith(in, "/./")) {
      // Removes two of the three characters, because the remaining '/' begins the next segment.
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (startsWith(in, "/../")) {
      in.erase(0, 3);
      popSegment();
    } else if (in == "/..") {
      in = "/";
      popSegment();
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      // The search starts at 1 to skip the segment's own leading slash. At least one character is
      // therefore moved each round, and the loop ends.
      size_t end = in.find('/', 1);
      if (end == std::string::npos) end = in.size();
      out.append(in, 0, end);
      in.erase(0, end);
    }
  }
  return out;
}

}  // namespace

// Strips the brackets, so "[::1]" gives "::1", and lowercases the name; the host field itself
// keeps both as written.
std::string HttpUrl::hostname() const {
  std::string_view h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return toLowerAscii(h);
}

std::string HttpUrl::str() const {
  std::string out = scheme + "://";
  if (!userinfo.empty()) out += userinfo + "@";
  out += host;
  if (!port.empty()) out += ":" + port;
  out += target;
  return out;
}

// Returns an empty string when no port was given and the scheme is neither http nor https. The
// comparison relies on parseHttpUrl having lowercased the scheme.
std::string HttpUrl::effectivePort() const {
  if (!port.empty()) return port;
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return "";
}

Result<HttpUrl> parseHttpUrl(std::string_view raw) {
  for (char c : raw)
    if (isControl(c)) return fail("invalid control character in URL");

  size_t schemeLen = schemeLength(raw);
  if (schemeLen == 0) return fail("missing protocol scheme");
  HttpUrl u;
  u.scheme = toLowerAscii(raw.substr(0, schemeLen));
  std::string_view rest = raw.substr(schemeLen + 1);
  // The fragment goes first, so that a '?' inside it isn't taken for the start of a query.
  rest = rest.substr(0, rest.find('#'));

  bool hasQuery = false;
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    hasQuery = true;
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!startsWith(rest, "//")) return fail("missing host");
  rest.remove_prefix(2);
  // The authority ends at the first slash, which keeps any '@' or ':' in the path out of the
  // searches below.
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  std::string_view hostport = authority;
  // The last '@' separates userinfo from host: "a@b@host" yields userinfo "a@b" and host "host".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    for (char c : userinfo)
      if (!isUnreserved(c) && !isSubDelim(c) && c != ':' && c != '%' && c != '@') return fail("invalid userinfo");
    u.userinfo = std::string(userinfo);
    hostport = authority.substr(at + 1);
  }

  if (startsWith(hostport, "[")) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    if (auto r = checkIPv6Literal(hostport.substr(1, close - 1)); !r) return std::unexpected(r.error());
    u.host = std::string(hostport.substr(0, close + 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("invalid port " + quoteText(after) + " after host");
      u.port = std::string(after.substr(1));
    }
  } else {
    // Splitting at the last colon leaves "a:b" as the host of "a:b:80", and the character check
    // below then refuses its colon. Bytes from 0x80 up are let through.
    size_t colon = hostport.rfind(':');
    u.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) u.port = std::string(hostport.substr(colon + 1));
    for (char c : u.host)
      if (static_cast<unsigned char>(c) < 0x80 && !isUnreserved(c) && !isSubDelim(c)) return fail(hostCharError(c));
  }
  if (auto r = checkPort(u.port); !r) return std::unexpected(r.error());
  if (u.host.empty()) return fail("missing host");

  // Must run before encodeTargetPart, which copies '%' unchanged. "/%4" fails because two hex
  // digits have to follow. Only the path is checked; a query keeps its escapes as they came.
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && (i + 2 >= path.size() || !isHex(path[i + 1]) || !isHex(path[i + 2])))
      return fail("invalid URL escape " + quoteText(path.substr(i, 3)));
  }
  u.target = path.empty() ? "/" : encodeTargetPart(path, false);
  if (hasQuery) u.target += "?" + encodeTargetPart(query, true);
  return u;
}

Result<HttpUrl> resolveLocation(const HttpUrl& base, std::string_view location) {
  // parseHttpUrl repeats this check, but only after the fragment has been cut off here.
  for (char c : location)
    if (isControl(c)) return fail("invalid control character in URL");
  location = location.substr(0, location.find('#'));

  std::string absolute;
  if (schemeLength(location) > 0) {
    absolute = std::string(location);
  } else if (startsWith(location, "//")) {
    absolute = base.scheme + ":" + std::string(location);
  } else {
    std::string_view baseTarget = base.target;
    size_t bq = baseTarget.find('?');
    std::string_view basePath = baseTarget.substr(0, bq);
    std::string_view refPath = location.substr(0, location.find('?'));
    std::string_view refRest = location.substr(refPath.size());  // "" or "?query"
    std::string path;
    std::string_view tail = refRest;
    // With base target "/a/b?x=1", an empty reference gives "/a/b?x=1", "?y=2" gives "/a/b?y=2",
    // and "c" replaces the last segment to give "/a/c".
    if (refPath.empty()) {
      path = std::string(basePath);
      if (refRest.empty() && bq != std::string_view::npos) tail = baseTarget.substr(bq);
    } else if (refPath[0] == '/') {
      path = std::string(refPath);
    } else {
      size_t lastSlash = basePath.rfind('/');
      path = std::string(basePath.substr(0, lastSlash == std::string_view::npos ? 0 : lastSlash + 1));
      if (path.empty()) path = "/";
      path += refPath;
    }
    // With its target cleared, str() yields just scheme, userinfo, host and port, so a relative
    // reference keeps the base's userinfo.
    HttpUrl origin = base;
    origin.target.clear();
    absolute = origin.str() + path + std::string(tail);
  }

  auto u = parseHttpUrl(absolute);
  if (!u) return u;
  size_t q = u->target.find('?');
  // Only the path is normalised; dots in the query stay untouched. This applies to absolute
  // locations as well, whereas parseHttpUrl alone leaves dot segments in place.
  std::string path = removeDotSegments(u->target.substr(0, q));
  if (path.empty()) path = "/";
  u->target = path + (q == std::string::npos ? "" : u->target.substr(q));
  return u;
}

std::string redactUrl(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  size_t start = sep + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  // The first colon ends the user name, so a password containing colons is replaced whole.
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start + colon + 1)) + "xxxxx" + std::string(url.substr(start + at));
}

std::string quoteText(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (isControl(c)) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Requires a dot just before the parent's name: "a.example.com" matches "example.com",
// "badexample.com" doesn't.
bool isDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  std::string s = toLowerAscii(sub), p = toLowerAscii(parent);
  if (s == p) return true;
  // IPv6 text can match only by equality, otherwise a zone as in "::1%.example.com" would pass as
  // a subdomain.
  if (s.find_first_of(":%") != std::string::npos) return false;
  // The size test comes first to keep the index from wrapping below zero, and it demands at least
  // one character before the dot.
  return s.size() > p.size() + 1 && s.ends_with(p) && s[s.size() - p.size() - 1] == '.';
}
