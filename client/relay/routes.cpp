/*
 * Builds the relay's route table and takes a request from arrival to reply. dispatch notes what it
 * will report, lets prepareRequest refuse or redirect the request, then looks up the path and
 * awaits the route's handler. Afterwards it counts and reports the exchange, unless the route is
 * marked as no traffic. The counters are in status::node(), the shared state that the status,
 * metrics and readiness handlers read.
 */
#include "relay/routes.h"

#include <map>

#include "hub/api.h"
#include "hub/client.h"
#include "relay/guard.h"
#include "relay/handlers.h"
#include "relay/paths.h"
#include "status/status.h"
#include "status/traffic.h"

namespace asio = boost::asio;

namespace nodeclient {

namespace {

// "/health": any method; the query and the body are ignored.
asio::awaitable<RelayReply> healthReply(std::string body) {
  co_return RelayReply{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

RouteHandler healthHandler(std::string relayAddr) {
  // Built once, as the address is fixed for the life of the handler; each request gets a copy.
  std::string body = json::toJsonLine(std::map<std::string, std::string>{{"relayAddr", relayAddr}, {"status", "ok"}});
  return [body](RelayHttpRequest) { return healthReply(body); };
}

// "/status" and "/metrics": the node's own state, read without any call.
asio::awaitable<RelayReply> stateReply(bool prometheus, RelayHttpRequest req) {
  if (req.method != "GET" && req.method != "HEAD") co_return jsonErrorReply(405, "method not allowed");
  if (prometheus)
    co_return RelayReply{.status = 200,
                         .headers = {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}},
                         .body = status::renderPrometheus(status::node())};
  co_return RelayReply{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = status::renderJson(status::node())};
}

RouteHandler stateHandler(bool prometheus) {
  return [prometheus](RelayHttpRequest req) { return stateReply(prometheus, std::move(req)); };
}

// "/ready": 200 while the tunnel is connected and the hub accepted the last heartbeat, 503 with the
// reason otherwise; one line of text either way.
RouteHandler readyHandler() {
  // This lambda can itself be a coroutine because it captures nothing: req is a parameter and
  // lives in the coroutine's frame.
  return [](RelayHttpRequest req) -> asio::awaitable<RelayReply> {
    if (req.method != "GET" && req.method != "HEAD") co_return jsonErrorReply(405, "method not allowed");
    std::string reason;
    bool ok = status::ready(status::node(), &reason);
    co_return RelayReply{.status = ok ? 200 : 503,
                         .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
                         .body = ok ? std::string("ready\n") : "not ready: " + reason + "\n"};
  };
}

// Needed for the redirect page: the raw query goes into the link undecoded, and a quote in it
// would otherwise end the href attribute.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

RelayReply badRequest() {
  return RelayReply{.status = 400, .headers = {{"Content-Type", "text/plain; charset=utf-8"}}, .body = "400 Bad Request"};
}

// Splits a request target into its decoded path and raw query; nullopt for a target that is no path.
bool splitTarget(std::string_view target, RelayHttpRequest& request) {
  // An absolute-form target ("http://host/path") is served by its path.
  if (auto scheme = target.find("://"); !target.starts_with("/") && scheme != std::string_view::npos) {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  // Turns away targets such as "*" or "example.com:443", which name no path.
  if (!target.starts_with("/")) return false;
  // The query is cut off before decoding, so an encoded "?" stays part of the path: "/a%3Fb?x=1"
  // gives the path "/a?b" and the query "x=1".
  auto q = target.find('?');
  request.rawQuery = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  auto decoded = decodePath(target.substr(0, q));
  if (!decoded) return false;
  request.path = std::move(*decoded);
  return true;
}

// A std::string rather than a literal, so that dispatch can bind one reference to either this or a
// route's path without a copy.
const std::string kOther = "other";

}  // namespace

std::vector<Route> buildRoutes(const RuntimeConfig& rt) {
  using enum QueryForwarding;
  // The address and token are taken from rt here, so a change of either needs a newly built table.
  hub::Client hub(rt.BaseURL, rt.Token);
  return {
      {"/relay", relayHandler(hub)},
      {"/directory", proxyHandler(hub, {"GET", hub::kDirectoryPath, Directory, false, "local directory query="})},
      {"/friends", proxyHandler(hub, {"GET", hub::kFriendsPath, Raw, false, "local friends query="})},
      {"/blacklist", proxyHandler(hub, {"GET", hub::kBlacklistPath, Raw, false, ""})},
      {"/blacklist/add", proxyHandler(hub, {"POST", hub::kBlacklistAddPath, Dropped, true, ""})},
      {"/blacklist/remove", proxyHandler(hub, {"POST", hub::kBlacklistRemovePath, Dropped, true, ""})},
      {"/health", healthHandler(rt.RelayAddr)},
      {"/status", stateHandler(false), false},
      {"/metrics", stateHandler(true), false},
      {"/ready", readyHandler(), false},
  };
}

void registerRouteCounters(const std::vector<Route>& routes) {
  // try_emplace leaves an existing entry alone, so registering the same routes again keeps their
  // counts.
  auto& counters = status::node().relayRequests;
  for (const auto& route : routes)
    if (route.traffic) counters.try_emplace(route.path);
  counters.try_emplace(kOther);
}

// The guards run before the target is split, so a refused host gets no redirect. The headers must
// be moved first, as guardRequest reads them from out. The target and body stay in incoming,
// because dispatch still needs them.
std::optional<RelayReply> prepareRequest(HttpServerRequest& incoming, bool checkHost, RelayHttpRequest& out) {
  out.method = std::move(incoming.method);
  out.headers = std::move(incoming.headers);
  if (auto refused = guardRequest(out, checkHost)) return refused;
  if (auto refused = guardTarget(incoming.target, checkHost)) return refused;
  if (!splitTarget(incoming.target, out)) return badRequest();
  if (std::string clean = cleanPath(out.path); clean != out.path) {
    // "//health?x=1" is sent to "/health?x=1". The path was decoded, so it is escaped again: a
    // decoded line break turns back into "%0D%0A" and cannot split the header. The query was never
    // decoded and is appended as it came.
    std::string location = escapePath(clean);
    if (!out.rawQuery.empty()) location += "?" + out.rawQuery;
    RelayReply reply{.status = 301, .headers = {{"Location", location}}, .body = {}};
    if (out.method == "GET" || out.method == "HEAD") {
      reply.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
      reply.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
    }
    return reply;
  }
  return std::nullopt;
}

// A trailing "/" counts: "/relay/" is already clean, so it is not redirected, and it does not
// match "/relay". The pointer is into routes and holds only as long as that table does.
const Route* findRoute(const std::vector<Route>& routes, std::string_view path) {
  for (const auto& r : routes)
    if (r.path == path) return &r;
  return nullptr;
}

// The shared pointer stays in the coroutine's frame, so the table and the route found in it
// outlive the wait for the handler even if the server is given a new table meanwhile.
asio::awaitable<RelayReply> dispatch(std::shared_ptr<const std::vector<Route>> routes, bool checkHost,
                                     HttpServerRequest incoming) {
  // The wall clock says when the request came; the steady clock measures how long it took,
  // unaffected by clock changes.
  auto arrived = status::WallClock::now();
  auto started = std::chrono::steady_clock::now();
  // Taken now, because the body is moved to the handler before the exchange is reported.
  std::size_t bytesIn = incoming.body.size();
  std::string method = incoming.method;  // the request itself goes to the handler
  RelayHttpRequest request;
  request.cancel = incoming.cancel;
  const Route* route = nullptr;
  RelayReply reply;
  if (auto early = prepareRequest(incoming, checkHost, request)) {
    reply = std::move(*early);
  } else if ((route = findRoute(*routes, request.path))) {
    request.body = std::move(incoming.body);
    reply = co_await route->handler(std::move(request));
  } else {
    reply = notFoundReply();
  }
  // A request that ended early has no route and is counted as "other", even for an uncounted path:
  // a refused call to "/status" is counted, a served one is not.
  if (!route || route->traffic) {
    const std::string& name = route ? route->path : kOther;
    ++status::node().relayRequests[name][status::statusClass(reply.status)];
    status::reportExchange({.carrier = status::Carrier::Relay,
                            .route = name,
                            .method = method,
                            .target = incoming.target,
                            .status = reply.status,
                            .arrived = arrived,
                            .took = std::chrono::steady_clock::now() - started,
                            .bytesIn = bytesIn,
                            .bytesOut = reply.body.size()});
  }
  co_return reply;
}

}  // namespace nodeclient
