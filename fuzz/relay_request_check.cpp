// The relay server's request path on any bytes, without sockets: the head parser and the chunked body
// decoder (under small limits, so that oversized lines, heads and declared lengths are reached, and
// under the server's own), then for a request that parses the browser guard, the target's path
// cleaning and the route choice over the real route table.
//
// Properties: nothing crashes; the server never holds more than the head limit while it waits for a
// head (leading empty lines included), and a parsed head fits the limits (its field count included); a refusal carries 400, 413,
// 431 or 505; the answer does not depend on how the bytes arrive (a head that parses from a prefix
// parses the same from the whole, a head refused early is never accepted later, a chunked body fed in
// pieces decodes as fed at once); a decoded body never exceeds the body limit; a request the guard lets
// through names a loopback host; a redirect leads to a clean path that is not redirected again.

#include <arpa/inet.h>

#include <cstring>
#include <memory>

#include "check.h"
#include "config/runtime_config.h"
#include "platform/http/server.h"
#include "platform/base/strings.h"
#include "relay/paths.h"
#include "relay/routes.h"

namespace nodeclient::fuzz {

namespace {

bool isTargetByte(unsigned char b) { return (b > 0x20 && b < 0x7F) || b >= 0x80; }

bool sameHead(const RequestHead& a, const RequestHead& b) {
  return a.method == b.method && a.target == b.target && a.minorVersion == b.minorVersion && a.headers == b.headers &&
         a.keepAlive == b.keepAlive && a.body == b.body && a.contentLength == b.contentLength &&
         a.expectContinue == b.expectContinue;
}

std::string describe(const HeadParse& p) {
  const char* state = p.state == HeadParse::State::Done ? "Done" : p.state == HeadParse::State::Bad ? "Bad" : "Incomplete";
  return std::string(state) + " consumed=" + std::to_string(p.consumed) + " status=" + std::to_string(p.status);
}

// Whether a Host value (or an origin's host part) names this machine the way the guard must require:
// "localhost", an IPv4 address in 127.0.0.0/8, or the bracketed IPv6 loopback (a zone id allowed), each
// with or without a port. Written apart from the guard, with the C library's address parser.
bool namesLoopback(std::string_view hostAndPort) {
  std::string host;
  if (hostAndPort.starts_with("[")) {
    std::size_t close = hostAndPort.find(']');
    if (close == std::string_view::npos) return false;
    std::string inner(hostAndPort.substr(1, close - 1));
    inner = inner.substr(0, inner.find('%'));
    in6_addr a6{};
    return inet_pton(AF_INET6, inner.c_str(), &a6) == 1 && std::memcmp(&a6, &in6addr_loopback, sizeof a6) == 0;
  }
  std::size_t colon = hostAndPort.rfind(':');
  host = std::string(hostAndPort.substr(0, colon));
  if (equalFold(host, "localhost")) return true;
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 && reinterpret_cast<const unsigned char*>(&a4)[0] == 127;
}

HttpServerRequest toRequest(const RequestHead& head, const std::string& body) {
  return HttpServerRequest{.method = head.method, .target = head.target, .minorVersion = head.minorVersion,
                           .headers = head.headers, .body = body, .cancel = {}};
}

const std::vector<Route>& routes() {
  static const std::vector<Route> table = [] {
    Config config;
    config.Node.Token = "fuzz-token";
    applyDefaults(config);
    return buildRoutes(*buildRuntimeConfig(config));
  }();
  return table;
}

void checkRouting(const RequestHead& head, const std::string& body) {
  for (bool checkHost : {true, false}) {
    HttpServerRequest incoming = toRequest(head, body);
    RelayHttpRequest request;
    auto early = prepareRequest(incoming, checkHost, request);
    FUZZ_ASSERT(request.method == head.method && request.headers == head.headers, "method or headers lost");
    if (!early) {
      auto host = firstHeader(head.headers, "Host");
      if (checkHost && host && !host->empty())
        FUZZ_ASSERT(namesLoopback(*host), "guard lets Host " + show(*host) + " through");
      if (auto origin = firstHeader(head.headers, "Origin")) {
        std::size_t sep = origin->find("://");
        FUZZ_ASSERT(sep != std::string_view::npos && namesLoopback(origin->substr(sep + 3)),
                    "guard lets Origin " + show(*origin) + " through");
      }
      FUZZ_ASSERT(request.path.starts_with("/") && cleanPath(request.path) == request.path,
                  "request served on the path " + show(request.path) + " that is not clean");
      const Route* route = findRoute(routes(), request.path);
      FUZZ_ASSERT(route == nullptr || route->path == request.path, "route " + route->path + " for " + show(request.path));
      continue;
    }
    int status = early->status;
    FUZZ_ASSERT(status == 301 || status == 400 || status == 403, "early reply " + std::to_string(status));
    if (status != 301) continue;

    // The redirect: to the clean form of the same path, with the same query, never redirected again.
    auto location = firstHeader(early->headers, "Location");
    FUZZ_ASSERT(location && location->starts_with("/"), "redirect without a path Location");
    for (char c : *location)
      FUZZ_ASSERT(isTargetByte(static_cast<unsigned char>(c)), "Location " + show(*location) + " is no request target");
    RequestHead follow = head;
    follow.target = std::string(*location);
    HttpServerRequest again = toRequest(follow, body);
    RelayHttpRequest followed;
    auto second = prepareRequest(again, checkHost, followed);
    FUZZ_ASSERT(!second, "following the redirect to " + show(*location) + " gives " + std::to_string(second->status));
    FUZZ_ASSERT(followed.path == cleanPath(request.path), "redirect from " + show(request.path) + " leads to " + show(followed.path));
    FUZZ_ASSERT(followed.rawQuery == request.rawQuery, "redirect changes the query to " + show(followed.rawQuery));
  }
}

void checkChunked(std::string_view rest, const HttpLimits& limits) {
  // Fed at once.
  http1::ChunkedDecoder whole(limits, http1::kRequestRules);
  std::string body;
  std::size_t used = whole.feed(rest, body);
  FUZZ_ASSERT(used <= rest.size(), "decoder used more than it was given");
  FUZZ_ASSERT(body.size() <= limits.maxBodyBytes, "chunked body of " + std::to_string(body.size()) + " bytes");
  int status = refusalStatus(whole.error());
  FUZZ_ASSERT(status == 0 || status == 400 || status == 413 || status == 431, "chunked status " + std::to_string(status));
  FUZZ_ASSERT(whole.done() || status != 0 || used == rest.size(), "decoder stopped early without an outcome");

  // Fed in pieces of varying sizes, the way reads deliver it.
  for (std::size_t step : {1, 2, 3, 7, 64}) {
    http1::ChunkedDecoder pieces(limits, http1::kRequestRules);
    std::string body2;
    std::size_t pos = 0, n = 0;
    while (pos < rest.size() && !pieces.done() && refusalStatus(pieces.error()) == 0) {
      std::string_view piece = rest.substr(pos, step + (n++ % 3));
      std::size_t took = pieces.feed(piece, body2);
      FUZZ_ASSERT(took <= piece.size(), "decoder used more than it was given");
      FUZZ_ASSERT(pieces.done() || refusalStatus(pieces.error()) != 0 || took == piece.size(), "decoder left bytes unused");
      pos += took;
    }
    // After a failure the count of bytes used does not matter: the connection closes.
    FUZZ_ASSERT(pieces.done() == whole.done() && refusalStatus(pieces.error()) == status && body2 == body && (status != 0 || pos == used),
                "fed in pieces of " + std::to_string(step) + ": done=" + std::to_string(pieces.done()) +
                    " status=" + std::to_string(refusalStatus(pieces.error())) + " used=" + std::to_string(pos) +
                    ", at once: done=" + std::to_string(whole.done()) + " status=" + std::to_string(status) +
                    " used=" + std::to_string(used));
  }
}

void checkWith(std::string_view data, const HttpLimits& limits) {
  RequestHead head;
  HeadParse parsed = parseRequestHead(data, limits, head);
  switch (parsed.state) {
    case HeadParse::State::Incomplete:
      FUZZ_ASSERT(data.size() <= limits.maxHeaderBytes,
                  "still waiting for a head after " + std::to_string(data.size()) + " bytes");
      FUZZ_ASSERT(parsed.consumed == 0, describe(parsed));
      break;
    case HeadParse::State::Bad:
      FUZZ_ASSERT(parsed.status == 400 || parsed.status == 413 || parsed.status == 414 || parsed.status == 431 ||
                      parsed.status == 505,
                  describe(parsed));
      break;
    case HeadParse::State::Done:
      FUZZ_ASSERT(parsed.consumed <= data.size() && parsed.consumed <= limits.maxHeaderBytes, describe(parsed));
      FUZZ_ASSERT(head.headers.size() <= limits.maxFields, std::to_string(head.headers.size()) + " fields");
      for (const auto& [name, value] : head.headers) {
        FUZZ_ASSERT(name.size() + 1 + value.size() <= limits.maxFieldBytes, "field " + show(name) + " over the limit");
        FUZZ_ASSERT(isHttpToken(name) && isValidHeaderValue(value), "field " + show(name) + ": " + show(value));
      }
      FUZZ_ASSERT(isHttpToken(head.method), "method " + show(head.method));
      FUZZ_ASSERT(!head.target.empty(), "empty target");
      for (char c : head.target)
        FUZZ_ASSERT(isTargetByte(static_cast<unsigned char>(c)), "target " + show(head.target));
      if (head.body == http1::Body::Length)
        FUZZ_ASSERT(head.contentLength > 0 && head.contentLength <= limits.maxBodyBytes,
                    "declared length " + std::to_string(head.contentLength));
      if (head.body == http1::Body::Chunked) FUZZ_ASSERT(head.minorVersion == 1, "chunked body on HTTP/1.0");
      break;
  }

  // The same bytes arriving in two reads: the first read's answer may only be confirmed by the second.
  for (std::size_t cut : {data.size() / 3, data.size() / 2, data.size() - data.size() / 4,
                          data.size() ? data.size() - 1 : 0, parsed.consumed ? parsed.consumed - 1 : 0}) {
    RequestHead early;
    HeadParse first = parseRequestHead(data.substr(0, cut), limits, early);
    if (first.state == HeadParse::State::Done)
      FUZZ_ASSERT(parsed.state == HeadParse::State::Done && parsed.consumed == first.consumed && sameHead(early, head),
                  "after " + std::to_string(cut) + " bytes " + describe(first) + ", in the end " + describe(parsed));
    if (first.state == HeadParse::State::Bad) {
      // Refused early: never accepted later. (The whole may still wait, for a line over the limit that
      // has just ended, but the head it waits for is refused once it ends.)
      FUZZ_ASSERT(parsed.state != HeadParse::State::Done,
                  "after " + std::to_string(cut) + " bytes " + describe(first) + ", in the end " + describe(parsed));
      if (parsed.state == HeadParse::State::Incomplete) {
        RequestHead completed;
        HeadParse ended = parseRequestHead(std::string(data) + "\r\n\r\n", limits, completed);
        FUZZ_ASSERT(ended.state == HeadParse::State::Bad,
                    "after " + std::to_string(cut) + " bytes " + describe(first) + ", once the head ends " + describe(ended));
      }
    }
  }
  if (parsed.state != HeadParse::State::Done) return;

  std::string_view rest = data.substr(parsed.consumed);
  std::string body;
  if (head.body == http1::Body::Length) {
    body.assign(rest.substr(0, static_cast<std::size_t>(head.contentLength)));
  } else if (head.body == http1::Body::Chunked) {
    checkChunked(rest, limits);
    http1::ChunkedDecoder decoder(limits, http1::kRequestRules);
    decoder.feed(rest, body);
  }
  checkRouting(head, body);
}

}  // namespace

void checkRelayRequest(std::string_view data) {
  checkWith(data, HttpLimits{.maxHeaderBytes = 64, .maxFieldBytes = 24, .maxBodyBytes = 16, .maxFields = 3});
  checkWith(data, HttpLimits{.maxHeaderBytes = 512, .maxFieldBytes = 96, .maxBodyBytes = 200, .maxFields = 20});
  checkWith(data, HttpServerOptions{}.limits);
}

}  // namespace nodeclient::fuzz
