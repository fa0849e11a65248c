#include "status/status.h"

#include <ctime>

#include "platform/json.h"

namespace nodeclient::status {

Node& node() {
  static Node n;
  return n;
}

namespace {

constexpr std::array<const char*, 6> kClassNames = {"other", "1xx", "2xx", "3xx", "4xx", "5xx"};

std::string isoTime(WallClock::time_point t) {
  std::time_t secs = WallClock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(buf, n);
}

double unixSeconds(WallClock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::int64_t uptimeSeconds(const Node& n) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - n.started).count();
}

void appendCounts(std::string& out, const ClassCounts& counts) {
  out += '{';
  bool first = true;
  for (std::size_t i = 1; i <= 5; ++i) {
    if (!first) out += ',';
    first = false;
    json::appendQuoted(out, kClassNames[i]);
    out += ':' + std::to_string(counts[i]);
  }
  if (counts[0] > 0) out += ",\"other\":" + std::to_string(counts[0]);
  out += '}';
}

void member(std::string& out, std::string_view key, bool& first) {
  if (!first) out += ',';
  first = false;
  json::appendQuoted(out, key);
  out += ':';
}

}  // namespace

std::string renderJson(const Node& n) {
  std::string out = "{";
  bool first = true;
  member(out, "version", first);
  json::appendQuoted(out, n.version);
  member(out, "uptimeSeconds", first);
  out += std::to_string(uptimeSeconds(n));

  member(out, "tunnel", first);
  {
    out += '{';
    bool f = true;
    member(out, "connected", f);
    out += n.tunnel.connected ? "true" : "false";
    member(out, "since", f);
    if (n.tunnel.connections > 0) {
      json::appendQuoted(out, isoTime(n.tunnel.since));
    } else {
      out += "null";
    }
    member(out, "reconnects", f);
    out += std::to_string(n.tunnel.connections > 0 ? n.tunnel.connections - 1 : 0);
    member(out, "lastError", f);
    json::appendQuoted(out, n.tunnel.lastError);
    out += '}';
  }

  member(out, "heartbeat", first);
  {
    out += '{';
    bool f = true;
    member(out, "last", f);
    if (n.heartbeat.sent) {
      json::appendQuoted(out, isoTime(n.heartbeat.last));
    } else {
      out += "null";
    }
    member(out, "outcome", f);
    json::appendQuoted(out, n.heartbeat.outcome);
    member(out, "sent", f);
    out += std::to_string(n.heartbeat.total);
    member(out, "failed", f);
    out += std::to_string(n.heartbeat.failed);
    out += '}';
  }

  member(out, "gateway", first);
  {
    out += '{';
    bool f = true;
    member(out, "healthy", f);
    out += !n.gateway.known ? "null" : n.gateway.healthy ? "true" : "false";
    member(out, "lastError", f);
    json::appendQuoted(out, n.gateway.lastError);
    out += '}';
  }

  member(out, "tunnelRequests", first);
  appendCounts(out, n.tunnelRequests);
  member(out, "relayBeyondLoopback", first);
  out += n.relayBeyondLoopback ? "true" : "false";
  member(out, "relayRequests", first);
  out += '{';
  bool f = true;
  for (const auto& [route, counts] : n.relayRequests) {
    member(out, route, f);
    appendCounts(out, counts);
  }
  out += "}}\n";
  return out;
}

namespace {

// A label value in the exposition format: backslash, quote and line feed escaped.
std::string labelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

void help(std::string& out, const char* name, const char* type, const char* text) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += text;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

}  // namespace

std::string renderPrometheus(const Node& n) {
  std::string out;
  help(out, "node_client_info", "gauge", "The running client's version.");
  out += "node_client_info{version=\"" + labelValue(n.version) + "\"} 1\n";
  help(out, "node_client_uptime_seconds", "gauge", "Seconds since the client started.");
  out += "node_client_uptime_seconds " + std::to_string(uptimeSeconds(n)) + "\n";
  help(out, "node_client_tunnel_connected", "gauge", "1 while the tunnel to the hub is open.");
  out += "node_client_tunnel_connected " + std::string(n.tunnel.connected ? "1" : "0") + "\n";
  help(out, "node_client_tunnel_reconnects_total", "counter", "Tunnel connections made after the first.");
  out += "node_client_tunnel_reconnects_total " +
         std::to_string(n.tunnel.connections > 0 ? n.tunnel.connections - 1 : 0) + "\n";
  help(out, "node_client_tunnel_requests_total", "counter", "Tunnel requests answered, by status class.");
  for (std::size_t i = 0; i <= 5; ++i) {
    if (i == 0 && n.tunnelRequests[0] == 0) continue;
    out += "node_client_tunnel_requests_total{class=\"" + std::string(kClassNames[i]) + "\"} " +
           std::to_string(n.tunnelRequests[i]) + "\n";
  }
  help(out, "node_client_relay_requests_total", "counter", "Relay server requests answered, by route and status class.");
  for (const auto& [route, counts] : n.relayRequests) {
    for (std::size_t i = 0; i <= 5; ++i) {
      if (counts[i] == 0) continue;
      out += "node_client_relay_requests_total{route=\"" + labelValue(route) + "\",class=\"" +
             std::string(kClassNames[i]) + "\"} " + std::to_string(counts[i]) + "\n";
    }
  }
  help(out, "node_client_heartbeats_total", "counter", "Heartbeats sent to the hub.");
  out += "node_client_heartbeats_total " + std::to_string(n.heartbeat.total) + "\n";
  help(out, "node_client_heartbeats_failed_total", "counter", "Heartbeats that did not reach the hub.");
  out += "node_client_heartbeats_failed_total " + std::to_string(n.heartbeat.failed) + "\n";
  if (n.heartbeat.sent) {
    help(out, "node_client_heartbeat_last_timestamp_seconds", "gauge", "When the last heartbeat was sent.");
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", unixSeconds(n.heartbeat.last));
    out += "node_client_heartbeat_last_timestamp_seconds " + std::string(buf) + "\n";
  }
  help(out, "node_client_gateway_up", "gauge", "1 when the last gateway probe succeeded.");
  out += "node_client_gateway_up " + std::string(n.gateway.known && n.gateway.healthy ? "1" : "0") + "\n";
  return out;
}

}  // namespace nodeclient::status
