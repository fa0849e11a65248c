/*
 * Turns the node's record into a readiness verdict, a one-line summary, a JSON document and a
 * Prometheus text page. The renderers build one string front to back, with small helpers that each
 * append a finished piece. Both documents take readiness from ready() and the process figures from
 * processFacts(), which asks the kernel anew on each call. noteHeartbeat() writes the result of a
 * heartbeat into the record; the sent flag, the send time and the total are left to its caller.
 */
#include "status/status.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "platform/text/json.h"

namespace nodeclient::status {

// Built on the first call, which also sets both start times: uptime counts from that call, so it
// belongs early in the process.
Node& node() {
  static Node n;
  return n;
}

namespace {

// Indexed by statusClass(): 404 / 100 = 4 gives "4xx", and index 0 takes whatever lies outside 100
// to 599. The order must match ClassCounts.
constexpr std::array<const char*, 6> kClassNames = {"other", "1xx", "2xx", "3xx", "4xx", "5xx"};

// UTC in whole seconds, such as "2024-01-02T03:04:05Z": 20 characters, which fit the buffer with
// their terminator. strftime gives 0 when the text does not fit, and the result is then empty.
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

// Uses the steady clock, so setting the system's time does not change the uptime. The cast drops
// the fraction: 59.9 s gives 59.
std::int64_t uptimeSeconds(const Node& n) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - n.started).count();
}

// The five regular classes are written even at zero, so a reader can rely on them; "other" appears
// only once it has counted something. Seven 200s and one 404 give
// {"1xx":0,"2xx":7,"3xx":0,"4xx":1,"5xx":0}.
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

// Writes the separating comma and the key; the caller must append exactly one value next. Each
// object needs its own flag, starting true, or its first member would get a comma.
void member(std::string& out, std::string_view key, bool& first) {
  if (!first) out += ',';
  first = false;
  json::appendQuoted(out, key);
  out += ':';
}

// An unset time_point is the epoch and would print as a date in 1970, so null stands for a time
// that never came.
void appendTime(std::string& out, bool known, WallClock::time_point t) {
  if (known) {
    json::appendQuoted(out, isoTime(t));
  } else {
    out += "null";
  }
}

// Always writes the given number of decimals: 1.5 with 3 gives "1.500". Text beyond 63 characters
// would be cut.
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Lists the descriptors through Linux's /proc. Opening the directory takes one itself: with 0, 1
// and 2 open, four entries are found and 3 is returned. Gives 0 when the directory cannot be
// opened.
std::uint64_t countOpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 0;
  std::uint64_t n = 0;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++n;
  closedir(dir);
  return n > 0 ? n - 1 : 0;  // the directory's own descriptor is not counted
}

// The first two fields of statm are the total and the resident size, in pages; the first is read
// only to get to the second. 2500 resident pages of 4096 bytes give 10240000. Any failure gives 0.
std::uint64_t residentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long long size = 0, resident = 0;
  int got = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  return got == 2 ? resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace

// The outcome's numeric value is the index into byOutcome, so the enum and the array must grow
// together. For the sequence error, error, ok the calls return false, false, true, and another ok
// returns false again.
bool noteHeartbeat(Heartbeat& beat, Outcome outcome, std::string text) {
  beat.outcome = std::move(text);
  beat.lastOutcome = outcome;
  ++beat.byOutcome[static_cast<std::size_t>(outcome)];
  if (outcome != Outcome::Ok) {
    ++beat.failed;
    ++beat.failuresInRow;
    return false;
  }
  // Read before the reset below, which would otherwise hide that failures came first.
  bool recovered = beat.failuresInRow > 0;
  beat.failuresInRow = 0;
  beat.accepted = true;
  beat.lastAccepted = WallClock::now();
  return recovered;
}

// The first condition that holds supplies the reason, so a missing tunnel hides any heartbeat
// trouble. Whether one was sent is tested before the outcome, because lastOutcome starts as Error
// and would report a failure that never happened. When the node is ready, reason is left
// untouched.
bool ready(const Node& n, std::string* reason) {
  const char* why = nullptr;
  if (!n.tunnel.connected) {
    why = "tunnel not connected";
  } else if (!n.heartbeat.sent) {
    why = "no heartbeat sent yet";
  } else if (n.heartbeat.lastOutcome == Outcome::Refused) {
    why = "the hub refused the last heartbeat";
  } else if (n.heartbeat.lastOutcome == Outcome::Error) {
    why = "the last heartbeat failed";
  }
  if (why && reason) *reason = why;
  return why == nullptr;
}

std::string summaryLine(const Node& n) {
  // Without a connection, the count tells a tunnel that was lost from one that has never been up.
  std::string line = n.tunnel.connected ? "tunnel connected" : n.tunnel.connections > 0 ? "tunnel lost" : "tunnel connecting";
  line += ", heartbeat ";
  if (!n.heartbeat.sent) return line + "not sent yet";
  line += kOutcomeNames[static_cast<std::size_t>(n.heartbeat.lastOutcome)];
  // The detail is added for failures only, as in "heartbeat refused (status 401)".
  if (n.heartbeat.lastOutcome != Outcome::Ok) line += " (" + n.heartbeat.outcome + ")";
  return line;
}

// Each figure is gathered on its own: a call that fails leaves its zero and does not stop the
// others, so a 0 can also mean unknown.
ProcessFacts processFacts() {
  ProcessFacts facts;
  facts.openFds = countOpenFds();
  rlimit limit{};
  // The soft limit, which is the one the kernel enforces when a descriptor is opened.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) facts.maxFds = limit.rlim_cur;
  facts.residentBytes = residentBytes();
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
    facts.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  }
  return facts;
}

namespace {

void appendTunnel(std::string& out, const Tunnel& t) {
  out += '{';
  bool f = true;
  member(out, "connected", f);
  out += t.connected ? "true" : "false";
  member(out, "since", f);
  appendTime(out, t.connections > 0, t.since);
  member(out, "lastConnected", f);
  appendTime(out, t.connections > 0, t.lastConnected);
  member(out, "reconnects", f);
  // The first connection is no reconnect: three connections give 2. The test for zero matters
  // because the count is unsigned, and 0 - 1 would wrap to a huge number.
  out += std::to_string(t.connections > 0 ? t.connections - 1 : 0);
  member(out, "failedDials", f);
  out += std::to_string(t.failedDials);
  member(out, "lastError", f);
  json::appendQuoted(out, t.lastError);
  out += '}';
}

// "result" is the fixed outcome name, null before the first heartbeat, while "outcome" is the free
// text. "sent" is the total count, not the flag of that name.
void appendHeartbeat(std::string& out, const Heartbeat& h) {
  out += '{';
  bool f = true;
  member(out, "last", f);
  appendTime(out, h.sent, h.last);
  member(out, "lastAccepted", f);
  appendTime(out, h.accepted, h.lastAccepted);
  member(out, "result", f);
  if (h.sent) {
    json::appendQuoted(out, kOutcomeNames[static_cast<std::size_t>(h.lastOutcome)]);
  } else {
    out += "null";
  }
  member(out, "outcome", f);
  json::appendQuoted(out, h.outcome);
  member(out, "sent", f);
  out += std::to_string(h.total);
  member(out, "failed", f);
  out += std::to_string(h.failed);
  member(out, "byOutcome", f);
  out += '{';
  // The nested object has its own comma flag; f still belongs to the outer one.
  bool g = true;
  for (std::size_t i = 0; i < kOutcomeNames.size(); ++i) {
    member(out, kOutcomeNames[i], g);
    out += std::to_string(h.byOutcome[i]);
  }
  out += "}}";
}

void appendProcess(std::string& out, const Node& n) {
  ProcessFacts facts = processFacts();
  out += '{';
  bool f = true;
  member(out, "startTime", f);
  json::appendQuoted(out, isoTime(n.startedWall));
  member(out, "openFds", f);
  out += std::to_string(facts.openFds);
  member(out, "maxFds", f);
  out += std::to_string(facts.maxFds);
  member(out, "residentBytes", f);
  out += std::to_string(facts.residentBytes);
  member(out, "cpuSeconds", f);
  out += fixed(facts.cpuSeconds, 3);
  out += '}';
}

}  // namespace

// Each helper appends a complete value, so a member() call must come right before it. The order of
// these steps is the order of the members in the output.
std::string renderJson(const Node& n) {
  std::string out = "{";
  bool first = true;
  member(out, "version", first);
  json::appendQuoted(out, n.version);
  member(out, "uptimeSeconds", first);
  out += std::to_string(uptimeSeconds(n));
  member(out, "ready", first);
  out += ready(n) ? "true" : "false";
  member(out, "tunnel", first);
  appendTunnel(out, n.tunnel);
  member(out, "heartbeat", first);
  appendHeartbeat(out, n.heartbeat);

  member(out, "gateway", first);
  {
    out += '{';
    bool f = true;
    member(out, "healthy", f);
    // Before the first probe healthy is merely its initial false, so null is written instead.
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
  // The map keeps the routes sorted, so their order is stable between calls. A route without an
  // entry does not appear, and with none the object stays empty.
  for (const auto& [route, counts] : n.relayRequests) {
    member(out, route, f);
    appendCounts(out, counts);
  }
  out += '}';
  member(out, "process", first);
  appendProcess(out, n);
  out += "}\n";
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

// Prometheus wants these two lines once per metric, ahead of its samples, so the loops over labels
// call this before they begin. The text goes out unescaped and must hold no line feed or
// backslash.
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

namespace {

void sample(std::string& out, const char* name, const std::string& value) {
  out += name;
  out += ' ';
  out += value;
  out += '\n';
}

// A sample must be a number, so 0 stands where the JSON has null. Milliseconds are kept.
std::string timestamp(bool known, WallClock::time_point t) { return known ? fixed(unixSeconds(t), 3) : "0"; }

void renderTunnel(std::string& out, const Node& n) {
  help(out, "node_client_tunnel_connected", "gauge", "1 while the tunnel to the hub is open.");
  sample(out, "node_client_tunnel_connected", n.tunnel.connected ? "1" : "0");
  help(out, "node_client_tunnel_last_connected_timestamp_seconds", "gauge",
       "When the last tunnel connection was made (0: never).");
  sample(out, "node_client_tunnel_last_connected_timestamp_seconds",
         timestamp(n.tunnel.connections > 0, n.tunnel.lastConnected));
  help(out, "node_client_tunnel_reconnects_total", "counter", "Tunnel connections made after the first.");
  sample(out, "node_client_tunnel_reconnects_total", std::to_string(n.tunnel.connections > 0 ? n.tunnel.connections - 1 : 0));
  help(out, "node_client_tunnel_dial_failures_total", "counter", "Tunnel attempts that ended before a connection was made.");
  sample(out, "node_client_tunnel_dial_failures_total", std::to_string(n.tunnel.failedDials));
  help(out, "node_client_tunnel_requests_total", "counter", "Tunnel requests answered, by status class.");
  // Unlike the JSON, this writes "other" even at zero, so all six series exist from the first
  // scrape.
  for (std::size_t i = 0; i <= 5; ++i)
    out += "node_client_tunnel_requests_total{class=\"" + std::string(kClassNames[i]) + "\"} " +
           std::to_string(n.tunnelRequests[i]) + "\n";
}

void renderHeartbeat(std::string& out, const Node& n) {
  const Heartbeat& h = n.heartbeat;
  help(out, "node_client_heartbeats_total", "counter", "Heartbeats sent to the hub, by outcome (ok, refused: 401 or 403, error).");
  for (std::size_t i = 0; i < kOutcomeNames.size(); ++i)
    out += "node_client_heartbeats_total{outcome=\"" + std::string(kOutcomeNames[i]) + "\"} " +
           std::to_string(h.byOutcome[i]) + "\n";
  help(out, "node_client_heartbeats_failed_total", "counter", "Heartbeats the hub did not accept (refused or error).");
  // noteHeartbeat() raises this along with the refused or the error count, so it equals the sum of
  // those two series.
  sample(out, "node_client_heartbeats_failed_total", std::to_string(h.failed));
  help(out, "node_client_heartbeat_last_timestamp_seconds", "gauge", "When the last heartbeat was sent (0: never).");
  sample(out, "node_client_heartbeat_last_timestamp_seconds", timestamp(h.sent, h.last));
  help(out, "node_client_heartbeat_last_success_timestamp_seconds", "gauge",
       "When the hub last accepted a heartbeat (0: never).");
  sample(out, "node_client_heartbeat_last_success_timestamp_seconds", timestamp(h.accepted, h.lastAccepted));
}

// The start time comes from the record, set when the Node was built; the other figures are read
// from the kernel now.
void renderProcess(std::string& out, const Node& n) {
  ProcessFacts facts = processFacts();
  help(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
  sample(out, "process_start_time_seconds", fixed(unixSeconds(n.startedWall), 3));
  help(out, "process_open_fds", "gauge", "Number of open file descriptors.");
  sample(out, "process_open_fds", std::to_string(facts.openFds));
  help(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
  sample(out, "process_max_fds", std::to_string(facts.maxFds));
  help(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  sample(out, "process_resident_memory_bytes", std::to_string(facts.residentBytes));
  help(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
  sample(out, "process_cpu_seconds_total", fixed(facts.cpuSeconds, 3));
}

}  // namespace

std::string renderPrometheus(const Node& n) {
  std::string out;
  help(out, "node_client_info", "gauge", "The running client's version.");
  // The value is a constant 1; the information is in the label, whose text is escaped since a
  // quote in it would end the value early.
  out += "node_client_info{version=\"" + labelValue(n.version) + "\"} 1\n";
  help(out, "node_client_uptime_seconds", "gauge", "Seconds since the client started.");
  sample(out, "node_client_uptime_seconds", std::to_string(uptimeSeconds(n)));
  help(out, "node_client_ready", "gauge", "1 while the tunnel is connected and the last heartbeat was accepted.");
  sample(out, "node_client_ready", ready(n) ? "1" : "0");
  renderTunnel(out, n);
  help(out, "node_client_relay_requests_total", "counter", "Relay server requests answered, by route and status class.");
  // One help block covers all routes, each with six samples. The route is escaped, while the class
  // names are plain constants.
  for (const auto& [route, counts] : n.relayRequests)
    for (std::size_t i = 0; i <= 5; ++i)
      out += "node_client_relay_requests_total{route=\"" + labelValue(route) + "\",class=\"" +
             std::string(kClassNames[i]) + "\"} " + std::to_string(counts[i]) + "\n";
  renderHeartbeat(out, n);
  help(out, "node_client_gateway_up", "gauge", "1 when the last gateway probe succeeded.");
  // A gateway not yet probed also shows as 0 here; only the JSON tells the two apart.
  sample(out, "node_client_gateway_up", n.gateway.known && n.gateway.healthy ? "1" : "0");
  renderProcess(out, n);
  return out;
}

}  // namespace nodeclient::status
