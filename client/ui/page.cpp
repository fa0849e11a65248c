#include "ui/page.h"

#include <charconv>

#include "platform/text/form.h"
#include "platform/text/json.h"
#include "ui/assets.h"

namespace nodeclient::ui {

namespace {

// Nothing is loaded from elsewhere, no inline script or style runs, and no other site may frame the
// page, read its parts as resources of its own or learn where it came from.
const HttpHeaders kGuardHeaders = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
     "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
    {"Cache-Control", "no-store"},
};

HttpServerReply reply(std::string_view type, std::string body) {
  HttpServerReply r{.status = 200, .headers = {{"Content-Type", std::string(type)}}, .body = std::move(body)};
  r.headers.insert(r.headers.end(), kGuardHeaders.begin(), kGuardHeaders.end());
  return r;
}

std::uint64_t sinceOf(std::string_view rawQuery) {
  std::string text = firstValue(parseQuery(rawQuery), "since");
  std::uint64_t since = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), since);
  return ec == std::errc() && end == text.data() + text.size() ? since : 0;
}

std::string unixMillis(status::WallClock::time_point t) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

void appendText(std::string& out, std::string_view key, std::string_view value) {
  out += ",\"";
  out += key;
  out += "\":";
  json::appendQuoted(out, value);
}

const char* tunnelState(const status::Tunnel& t) {
  return t.connected ? "connected" : t.connections > 0 ? "reconnecting" : "connecting";
}

}  // namespace

std::string renderData(const status::Node& n, History& h, std::uint64_t since, History::Clock::time_point now) {
  std::string out = "{\"now\":" + unixMillis(status::WallClock::now());
  appendText(out, "version", n.version);
  out += ",\"uptimeSeconds\":" +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - n.started).count());
  std::string reason;
  out += status::ready(n, &reason) ? ",\"ready\":true" : ",\"ready\":false";
  appendText(out, "notReady", reason);

  const status::Tunnel& t = n.tunnel;
  out += ",\"tunnel\":{\"state\":\"";
  out += tunnelState(t);
  out += "\",\"since\":" + (t.connections > 0 ? unixMillis(t.since) : std::string("null"));
  out += ",\"reconnectsLastHour\":" + std::to_string(h.reconnectsLastHour(now));
  appendText(out, "lastError", withoutUserinfo(t.lastError));

  out += "},\"gateway\":{\"healthy\":";
  out += !n.gateway.known ? "null" : n.gateway.healthy ? "true" : "false";
  appendText(out, "lastError", withoutUserinfo(n.gateway.lastError));

  const status::Heartbeat& b = n.heartbeat;
  out += "},\"heartbeat\":{\"last\":" + (b.sent ? unixMillis(b.last) : std::string("null"));
  out += ",\"result\":";
  if (b.sent) {
    json::appendQuoted(out, status::kOutcomeNames[static_cast<std::size_t>(b.lastOutcome)]);
  } else {
    out += "null";
  }
  appendText(out, "outcome", withoutUserinfo(b.outcome));

  out += "},\"last\":" + std::to_string(h.lastId()) + ",\"rows\":";
  h.appendRows(out, since);
  out += ",\"minutes\":";
  h.appendMinutes(out, now);
  out += "}\n";
  return out;
}

std::vector<std::string_view> pagePaths() {
  std::vector<std::string_view> paths;
  for (const auto& asset : assets::kAll) paths.push_back(asset.path);
  paths.push_back(kDataPath);
  return paths;
}

std::optional<HttpServerReply> pageReply(std::string_view path, std::string_view rawQuery) {
  if (path == kDataPath)
    return reply("application/json", renderData(status::node(), history(), sinceOf(rawQuery), History::Clock::now()));
  for (const auto& asset : assets::kAll)
    if (asset.path == path) return reply(asset.type, std::string(asset.body));
  return std::nullopt;
}

}  // namespace nodeclient::ui
