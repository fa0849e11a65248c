/*
 * Turns URL text into the parts a request needs and back, and resolves redirects on top of that.
 * parseUrl cuts the text from the outside in (scheme, fragment, query, authority, path), checks
 * the authority's parts and percent-encodes the target. resolveLocation builds an absolute text
 * from the base and the reference and sends it through parseUrl again, so a redirect meets the
 * same checks as a first URL. The remaining functions work on plain text and need no parsed Url.
 */
#include "platform/text/url.h"

#include "platform/text/form.h"
#include "platform/text/quote.h"
#include "platform/base/strings.h"

namespace nodeclient {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// Shared by the path, userinfo and host checks, so a change here alters what all three accept.
constexpr ByteSet kSubDelims = ByteSet::of("!$&'()*+,;=");
// Bytes that may stand unencoded in the path of a request target; '%' stays as it is.
constexpr ByteSet kPathKeep = kUnreserved | kSubDelims | ByteSet::of(":@/%");
// '@' is included because parseUrl splits at the last '@', which leaves earlier ones inside the
// userinfo.
constexpr ByteSet kUserinfo = kUnreserved | kSubDelims | ByteSet::of(":%@");

// Length of the scheme at the start of s when s begins with "scheme:", else 0.
std::size_t schemeLength(std::string_view s) {
  // The first character must be a letter, so "://h/" has no scheme and gives 0.
  if (s.empty() || !isAlpha(s[0])) return 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return i;
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

std::string hostCharError(char c) { return "invalid character " + quoteString(std::string(1, c)) + " in host name"; }

// Checks characters, not the grouping of the address. The part after the first '%' is the zone and
// has its own set: in "fe80::1%25eth0" the address is "fe80::1" and the zone "25eth0".
Result<void> checkIPv6Literal(std::string_view inner) {
  std::size_t zone = inner.find('%');
  std::string_view addr = inner.substr(0, zone);
  if (addr.empty()) return fail(ErrorKind::Invalid, "invalid IPv6 host");
  for (char c : addr)
    if (!isHex(c) && c != ':' && c != '.') return fail(ErrorKind::Invalid, hostCharError(c));
  if (zone != std::string_view::npos) {
    for (char c : inner.substr(zone + 1))
      if (!kUnreserved.has(c) && c != '%') return fail(ErrorKind::Invalid, hostCharError(c));
  }
  return {};
}

Result<void> checkPort(std::string_view port) {
  bool ok = port.size() <= 5;
  for (char c : port) ok = ok && isDigit(c);
  if (ok && !port.empty() && std::stol(std::string(port)) > 65535) ok = false;
  if (!ok) return fail(ErrorKind::Invalid, "invalid port " + quoteString(":" + std::string(port)) + " after host");
  return {};
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string in) {
  // Each pass shortens the input or moves one segment to the output. For "/a/b/../d" the output
  // grows to "/a/b", "/../d" becomes "/d" and takes "/b" off again, and the result is "/a/d".
  std::string out;
  // Removes the last segment together with its slash. On an empty output it does nothing, so
  // surplus ".." segments cannot climb above the root.
  auto popSegment = [&out] {
    std::size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.erase(0, 3);
    } else if (in.starts_with("./")) {
      in.erase(0, 2);
    } else if (in.starts_with("/./")) {
      // Two of the three characters go, because the second slash has to start the next segment.
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.erase(0, 3);
      popSegment();
    } else if (in == "/..") {
      in = "/";
      popSegment();
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      // The search starts at 1 so that a leading slash stays with its segment: "/a/b" yields "/a"
      // and leaves "/b".
      std::size_t end = in.find('/', 1);
      if (end == std::string::npos) end = in.size();
      out.append(in, 0, end);
      in.erase(0, end);
    }
  }
  return out;
}

}  // namespace

std::string Url::hostname() const {
  std::string_view h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return toLowerAscii(h);
}

std::string Url::hostAndPort() const { return port.empty() ? host : host + ":" + port; }

std::string Url::str() const {
  // Joins the parts without encoding them; target has to be encoded already. resolveLocation
  // clears target first to get only the part before the path.
  std::string out = scheme + "://";
  if (!userinfo.empty()) out += userinfo + "@";
  out += hostAndPort();
  out += target;
  return out;
}

std::string Url::effectivePort() const {
  if (!port.empty()) return port;
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return "";
}

Result<Url> parseUrl(std::string_view raw) {
  // Runs over the whole text before anything is cut off, so a control character in the fragment is
  // refused too.
  for (char c : raw)
    if (isControl(c)) return fail(ErrorKind::Invalid, "invalid control character in URL");

  std::size_t schemeLen = schemeLength(raw);
  if (schemeLen == 0) return fail(ErrorKind::Invalid, "missing protocol scheme");
  Url u;
  u.scheme = toLowerAscii(raw.substr(0, schemeLen));
  std::string_view rest = raw.substr(schemeLen + 1);
  rest = rest.substr(0, rest.find('#'));

  bool hasQuery = false;
  std::string_view query;
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    hasQuery = true;
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("//")) return fail(ErrorKind::Invalid, "missing host");
  rest.remove_prefix(2);
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  std::string_view hostport = authority;
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    for (char c : userinfo)
      if (!kUserinfo.has(c)) return fail(ErrorKind::Invalid, "invalid userinfo");
    u.userinfo = std::string(userinfo);
    hostport = authority.substr(at + 1);
  }

  // An IPv6 literal holds colons of its own, so its port is looked for only behind the ']'.
  if (hostport.starts_with("[")) {
    std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return fail(ErrorKind::Invalid, "missing ']' in host");
    if (auto r = checkIPv6Literal(hostport.substr(1, close - 1)); !r) return std::unexpected(r.error());
    u.host = std::string(hostport.substr(0, close + 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail(ErrorKind::Invalid, "invalid port " + quoteString(after) + " after host");
      u.port = std::string(after.substr(1));
    }
  } else {
    std::size_t colon = hostport.rfind(':');
    // Without a colon the position is npos, and substr then takes the whole text as host.
    u.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) u.port = std::string(hostport.substr(colon + 1));
    for (char c : u.host)
      if (static_cast<unsigned char>(c) < 0x80 && !kUnreserved.has(c) && !kSubDelims.has(c))
        return fail(ErrorKind::Invalid, hostCharError(c));
  }
  if (auto r = checkPort(u.port); !r) return std::unexpected(r.error());
  if (u.host.empty()) return fail(ErrorKind::Invalid, "missing host");

  // Must precede the encoding, which keeps '%' as it is and would let a broken escape through. In
  // "/a%2" the '%' at index 2 would need index 4, past the end, so the error quotes "%2". The
  // query is not checked for escapes.
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && (i + 2 >= path.size() || !isHex(path[i + 1]) || !isHex(path[i + 2])))
      return fail(ErrorKind::Invalid, "invalid URL escape " + quoteString(path.substr(i, 3)));
  }
  u.target = path.empty() ? "/" : percentEncode(path, kPathKeep);
  if (hasQuery) u.target += "?" + percentEncode(query, kQueryKeep);
  return u;
}

Result<Url> resolveLocation(const Url& base, std::string_view location) {
  for (char c : location)
    if (isControl(c)) return fail(ErrorKind::Invalid, "invalid control character in URL");
  location = location.substr(0, location.find('#'));

  std::string absolute;
  // Text before a colon counts as a scheme, so "a:b" is taken as absolute and parseUrl then
  // refuses it for lack of a host.
  if (schemeLength(location) > 0) {
    absolute = std::string(location);
  } else if (location.starts_with("//")) {
    // Only the scheme comes from the base; its userinfo and port are not carried to the other
    // host.
    absolute = base.scheme + ":" + std::string(location);
  } else {
    std::string_view baseTarget = base.target;
    std::size_t bq = baseTarget.find('?');
    std::string_view basePath = baseTarget.substr(0, bq);
    std::string_view refPath = location.substr(0, location.find('?'));
    std::string_view refRest = location.substr(refPath.size());  // "" or "?query"
    std::string path;
    std::string_view tail = refRest;
    if (refPath.empty()) {
      path = std::string(basePath);
      // The base's query survives only an empty reference; "?z=2" replaces it.
      if (refRest.empty() && bq != std::string_view::npos) tail = baseTarget.substr(bq);
    } else if (refPath[0] == '/') {
      path = std::string(refPath);
    } else {
      // The base path is kept up to and including its last slash: "/a/b/c" with "d" gives
      // "/a/b/d". The query was cut off before, so a slash in it cannot count.
      std::size_t lastSlash = basePath.rfind('/');
      path = std::string(basePath.substr(0, lastSlash == std::string_view::npos ? 0 : lastSlash + 1));
      if (path.empty()) path = "/";
      path += refPath;
    }
    Url origin = base;
    origin.target.clear();
    absolute = origin.str() + path + std::string(tail);
  }

  auto u = parseUrl(absolute);
  if (!u) return u;
  // Dot segments are removed from the path alone, so "/../" inside a query stays. This applies to
  // absolute locations as well.
  std::size_t q = u->target.find('?');
  std::string path = removeDotSegments(u->target.substr(0, q));
  if (path.empty()) path = "/";
  u->target = path + (q == std::string::npos ? "" : u->target.substr(q));
  return u;
}

std::string redactUrl(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  std::size_t start = sep + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start + colon + 1)) + "xxxxx" + std::string(url.substr(start + at));
}

bool isDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  std::string s = toLowerAscii(sub), p = toLowerAscii(parent);
  if (s == p) return true;
  // Without this, a zone could pass for a subdomain: "fe80::1%25.example.com" ends in
  // ".example.com".
  if (s.find_first_of(":%") != std::string::npos) return false;
  // The character before the suffix must be a dot, which rules out "badexample.com" for
  // "example.com", and the size test asks for at least one character before that dot.
  return s.size() > p.size() + 1 && s.ends_with(p) && s[s.size() - p.size() - 1] == '.';
}

Result<HostPort> splitHostPort(std::string_view hostport, bool portRequired) {
  auto problem = [&](std::string_view what) {
    return fail(ErrorKind::Invalid, "address " + std::string(hostport) + ": " + std::string(what));
  };
  HostPort out;
  std::string_view rest;
  if (hostport.starts_with("[")) {
    std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return problem("missing ']' in address");
    out.host = std::string(hostport.substr(1, close - 1));
    out.bracketed = true;
    rest = hostport.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return problem("unexpected text after ']'");
  } else {
    std::size_t colon = hostport.rfind(':');
    if (colon == std::string_view::npos) {
      if (portRequired) return problem("missing port in address");
      out.host = std::string(hostport);
      return out;
    }
    // First and last colon differ when there is more than one; "::1:80" without brackets does not
    // show where the address ends.
    if (hostport.find(':') != colon) return problem("too many colons in address");
    out.host = std::string(hostport.substr(0, colon));
    // Keeps the colon, as the bracketed branch does, so that both can drop one character at the
    // end.
    rest = hostport.substr(colon);
  }
  if (rest.empty()) {
    if (portRequired) return problem("missing port in address");
    return out;
  }
  out.port = std::string(rest.substr(1));
  return out;
}

}  // namespace nodeclient
