// URL handling for the gateway and hub calls on any input: four lines, a gateway (or hub) URL, a tunnel
// request path (or hub query), a redirect's Location, and a "host:port" text.
//
// Properties: a request never leaves the configured host and port, whatever the path, the query or a
// relative Location says; credentials follow a redirect only to the same host or a subdomain; a URL's
// text (str()) re-parses to the same URL; a password never shows in the redacted form; and libcurl, which is handed str() and connects to the host it reads there, reads
// the same host and port as we do wherever both parsers accept the text.
//
// Accepted differences with libcurl (only host and port are compared, and only when both accept):
// - IPv6 zone ids: libcurl gives the zone apart (CURLUPART_ZONEID) and accepts it with or without the
//   "25" of "%25"; we keep it inside the bracketed host. The addresses are compared, not the zones.
// - IPv6 and IPv4 spellings: libcurl rewrites addresses to a normal form ("[0::1]" as "[::1]",
//   "127.1" or "0x7f000001" as "127.0.0.1"); we keep them as written and the resolver reads them as
//   libcurl does, so the addresses are compared.
// - Host letter case: compared without regard to it.
// - A port with leading zeros ("080"): compared as a number.
// - A Location such as ".x://host" or "1x://host": libcurl 7.88 resolves it as an absolute URL, though
//   a scheme begins with a letter and RFC 3986 makes it a relative path, which we follow (the request
//   stays on the base's host). libcurl's resolution is not compared for these, nor for a Location with
//   a scheme other than http, https, ws and wss (libcurl, for one, takes a scheme over 40 characters
//   for part of a relative path; the HTTP client refuses other schemes anyway).
// - Texts that only one side accepts (libcurl refuses many sub-delimiters in host names and a "@" in
//   the user information, which we accept; we refuse "%" escapes in host names, which libcurl decodes)
//   are not compared: a request libcurl refuses fails, it does not go elsewhere.

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <optional>

#include "check.h"
#include "hub/api.h"
#include "hub/client.h"
#include "platform/base/strings.h"
#include "platform/text/url.h"

namespace nodeclient::fuzz {

namespace {

struct CurlUrl {
  std::string host;  // as libcurl gives it: an IPv6 literal in brackets, without its zone
  std::string port;  // explicit or the scheme's default; empty when libcurl knows none
};

using CurlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::string curlPart(CURLU* h, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(h, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

// The flags the easy interface parses a URL with (our URLs always carry a scheme; the engine sets
// CURLOPT_PATH_AS_IS).
constexpr unsigned kCurlFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_GUESS_SCHEME;

std::optional<CurlUrl> curlRead(CURLU* h) {
  CurlUrl out{curlPart(h, CURLUPART_HOST, 0), curlPart(h, CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  if (out.host.empty()) return std::nullopt;
  return out;
}

std::optional<CurlUrl> curlParse(const std::string& url) {
  CurlHandle h(curl_url(), curl_url_cleanup);
  if (curl_url_set(h.get(), CURLUPART_URL, url.c_str(), kCurlFlags) != CURLUE_OK) return std::nullopt;
  return curlRead(h.get());
}

// libcurl's own resolution of a Location against a base URL.
std::optional<CurlUrl> curlResolve(const std::string& base, const std::string& location) {
  CurlHandle h(curl_url(), curl_url_cleanup);
  if (curl_url_set(h.get(), CURLUPART_URL, base.c_str(), kCurlFlags) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(h.get(), CURLUPART_URL, location.c_str(), kCurlFlags) != CURLUE_OK) return std::nullopt;
  return curlRead(h.get());
}

bool sameAddress(const std::string& ours, const std::string& theirs) {
  if (equalFold(ours, theirs)) return true;
  if (ours.starts_with("[") && theirs.starts_with("[")) {
    std::string a = ours.substr(1, ours.find_first_of("%]") - 1), b = theirs.substr(1, theirs.find_first_of("%]") - 1);
    in6_addr x{}, y{};
    return inet_pton(AF_INET6, a.c_str(), &x) == 1 && inet_pton(AF_INET6, b.c_str(), &y) == 1 &&
           std::memcmp(&x, &y, sizeof x) == 0;
  }
  in_addr x{}, y{};
  return inet_aton(ours.c_str(), &x) != 0 && inet_pton(AF_INET, theirs.c_str(), &y) == 1 && x.s_addr == y.s_addr;
}

// Whether s starts with "scheme:" (a letter, then letters, digits, "+", "-" or "."), as a URL does and
// a relative reference does not.
bool hasScheme(std::string_view s) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || !alpha(s[0])) return false;
  for (char c : s.substr(1)) {
    if (c == ':') return true;
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// "1a://x" or ".b://x": what libcurl 7.88 resolves as an absolute URL, though a scheme begins with a letter
// and RFC 3986 makes these relative paths (which we follow).
bool schemeLikeWithoutLetter(std::string_view s) {
  std::size_t colon = s.find(':');
  if (colon == 0 || colon == std::string_view::npos || hasScheme(s)) return false;
  for (char c : s.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

bool served(const Url& u) { return u.scheme == "http" || u.scheme == "https" || u.scheme == "ws" || u.scheme == "wss"; }

void compareWithCurl(const Url& ours, const std::optional<CurlUrl>& theirs, std::string_view what) {
  if (!theirs) return;
  FUZZ_ASSERT(sameAddress(ours.host, theirs->host),
              std::string(what) + ": host " + show(ours.host) + ", libcurl reads " + show(theirs->host) + " in " + show(ours.str()));
  if (!served(ours) || theirs->port.empty()) return;
  FUZZ_ASSERT(std::stol(ours.effectivePort()) == std::stol(theirs->port),
              std::string(what) + ": port " + show(ours.effectivePort()) + ", libcurl reads " + show(theirs->port) +
                  " in " + show(ours.str()));
}

bool sameUrl(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.userinfo == b.userinfo && a.host == b.host && a.port == b.port && a.target == b.target;
}

// Same scheme, user information, host and effective port: the request goes where base goes.
bool sameOrigin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.userinfo == b.userinfo && a.hostname() == b.hostname() &&
         a.effectivePort() == b.effectivePort();
}

void checkParsed(const Url& u, std::string_view what) {
  FUZZ_ASSERT(!u.host.empty() && u.target.starts_with("/"), std::string(what) + ": " + show(u.str()));
  FUZZ_ASSERT(u.target.find('#') == std::string::npos, std::string(what) + ": fragment kept in " + show(u.target));
  if (served(u)) {
    std::string port = u.effectivePort();
    FUZZ_ASSERT(!port.empty() && port.size() <= 5 && std::stol(port) <= 65535, std::string(what) + ": port " + show(port));
  }
  std::string text = u.str();
  auto again = parseUrl(text);
  FUZZ_ASSERT(again.has_value(), std::string(what) + ": " + show(text) + " does not re-parse: " + again.error().message);
  FUZZ_ASSERT(sameUrl(u, *again), std::string(what) + ": " + show(text) + " re-parses as " + show(again->str()));
  compareWithCurl(u, curlParse(text), what);

  // The password, and only it, is hidden.
  if (std::size_t colon = u.userinfo.find(':'); colon != std::string::npos) {
    std::string want = u.scheme + "://" + u.userinfo.substr(0, colon + 1) + "xxxxx@" + u.hostAndPort() + u.target;
    FUZZ_ASSERT(redactUrl(text) == want, std::string(what) + ": redacted as " + show(redactUrl(text)));
  } else {
    FUZZ_ASSERT(redactUrl(text) == text, std::string(what) + ": redacted as " + show(redactUrl(text)));
  }
}

void checkResolve(const Url& base, std::string_view location) {
  auto r = resolveLocation(base, location);
  if (!r) return;
  checkParsed(*r, "resolved Location");
  std::string_view path = std::string_view(r->target).substr(0, r->target.find('?'));
  for (std::string_view dots : {"/./", "/../"})
    FUZZ_ASSERT(path.find(dots) == std::string_view::npos && !path.ends_with(dots.substr(0, dots.size() - 1)),
                "dot segment left in " + show(r->target));
  // Credentials follow a redirect only to the same host or one of its subdomains.
  std::string from = base.hostname(), to = r->hostname();
  if (isDomainOrSubdomain(to, from))
    FUZZ_ASSERT(to == from || (to.ends_with("." + from) && !from.empty()),
                "credentials would follow a redirect from " + show(from) + " to " + show(to));
  std::string_view plain = location.substr(0, location.find('#'));
  if (!hasScheme(plain) && !plain.starts_with("//"))
    FUZZ_ASSERT(sameOrigin(*r, base), "Location " + show(location) + " takes " + show(base.str()) + " to " + show(r->str()));
  bool comparable = hasScheme(plain) ? served(Url{.scheme = toLowerAscii(plain.substr(0, plain.find(':')))})
                                     : !schemeLikeWithoutLetter(plain);
  if (comparable)
    compareWithCurl(*r, curlResolve(base.str(), std::string(location)), "Location resolved by libcurl");
}

void checkSplit(std::string_view text) {
  for (bool portRequired : {true, false}) {
    auto split = splitHostPort(text, portRequired);
    if (!split) {
      FUZZ_ASSERT(split.error().message.starts_with("address "), "error " + show(split.error().message));
      continue;
    }
    std::string joined = split->bracketed ? "[" + split->host + "]" : split->host;
    std::string withPort = joined + ":" + split->port;
    FUZZ_ASSERT(text == withPort || (!portRequired && split->port.empty() && text == joined),
                show(text) + " splits into host " + show(split->host) + " and port " + show(split->port));
    if (!split->bracketed)
      FUZZ_ASSERT(split->host.find(':') == std::string::npos, show(text) + " gives host " + show(split->host));
  }
}

}  // namespace

void checkUrl(std::string_view data) {
  std::vector<std::string_view> lines = splitAt(data, '\n');
  std::string_view base = lines[0];
  std::string_view path = lines.size() > 1 ? lines[1] : std::string_view();
  std::string_view location = lines.size() > 2 ? lines[2] : std::string_view();
  checkSplit(lines.size() > 3 ? lines[3] : base);

  auto g = parseUrl(base);
  if (!g) return;
  checkParsed(*g, "URL");
  checkResolve(*g, location);

  // The gateway URL as the configuration gives it, and a tunnel request's path made to start with "/"
  // the way the forwarder does.
  // The configuration trims white space first (Unicode's too: a trailing U+0085 is not part of the host),
  // so the slashes stripped are compared with the trimmed text.
  std::string_view trimmed = trimSpace(base);
  std::string gateway(stripTrailingSlashes(trimmed));
  std::string tunnelPath = path.empty() ? "/" : std::string(path);
  if (tunnelPath.front() != '/') tunnelPath.insert(tunnelPath.begin(), '/');
  auto gw = parseUrl(gateway);
  if (auto t = parseUrl(trimmed); gw && t)
    FUZZ_ASSERT(sameOrigin(*gw, *t), show(trimmed) + " configured as " + show(gateway) + " goes elsewhere");
  if (gw) {
    if (auto joined = parseUrl(gateway + tunnelPath)) {
      checkParsed(*joined, "gateway URL and path");
      FUZZ_ASSERT(sameOrigin(*joined, *gw), "path " + show(tunnelPath) + " takes " + show(gateway) + " to " + show(joined->str()));
      checkResolve(*joined, location);
    }
  }

  // A hub call: base URL, endpoint path, and a query passed on as it came.
  hub::Client hub(std::string(stripTrailingSlashes(trimSpace(base))), "token");
  auto call = hub.form(hub::Call{.method = "GET", .path = hub::kFriendsPath, .query = std::string(path), .body = {}});
  if (call && gw) {
    FUZZ_ASSERT(sameOrigin(call->url, *gw), "query " + show(path) + " takes the hub call to " + show(call->url.str()));
    compareWithCurl(call->url, curlParse(call->url.str()), "hub call");
  }
}

}  // namespace nodeclient::fuzz
