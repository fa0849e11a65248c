#pragma once
// What the node knows of itself while it runs: the tunnel's state, the last heartbeat, the gateway's
// health and request counters. The activities write it as things happen; "/status" and "/metrics"
// read it. Everything lives on the event loop's thread, so nothing here takes a lock.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace nodeclient::status {

using WallClock = std::chrono::system_clock;

struct Tunnel {
  bool connected = false;
  WallClock::time_point since{};  // when it connected, or when it was last lost
  std::uint64_t connections = 0;  // made so far; those after the first are reconnects
  int failedAttempts = 0;         // attempts that failed since the last connection
  std::string lastError;
};

struct Heartbeat {
  bool sent = false;              // at least one was attempted
  WallClock::time_point last{};
  std::string outcome;            // "ok", or the error's text
  std::uint64_t total = 0;
  std::uint64_t failed = 0;
  bool tokenRefused = false;      // the last answer was 401 or 403
};

struct Gateway {
  bool known = false;   // probed at least once
  bool healthy = false;
  std::string lastError;
};

// Counts by status class: index 1 for 1xx ... 5 for 5xx, 0 for anything else.
using ClassCounts = std::array<std::uint64_t, 6>;

struct Node {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::string version;
  Tunnel tunnel;
  Heartbeat heartbeat;
  Gateway gateway;
  ClassCounts tunnelRequests{};
  std::map<std::string, ClassCounts> relayRequests;  // by route ("/friends"; "other" for unknown paths)
  bool relayBeyondLoopback = false;  // the relay server listens where other machines may reach it
};

// The process's one record.
Node& node();

inline std::size_t statusClass(int status) { return status >= 100 && status < 600 ? static_cast<std::size_t>(status / 100) : 0; }

// The "/status" body: a JSON object (with a final line feed).
std::string renderJson(const Node& n);

// The "/metrics" body: the same figures in the Prometheus text format.
std::string renderPrometheus(const Node& n);

}  // namespace nodeclient::status
