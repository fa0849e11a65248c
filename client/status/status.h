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
  WallClock::time_point since{};          // when it connected, or when it was last lost
  WallClock::time_point lastConnected{};  // when the last connection was made (connections > 0)
  std::uint64_t connections = 0;          // made so far; those after the first are reconnects
  std::uint64_t failedDials = 0;          // attempts that ended before a connection was made
  int failedAttempts = 0;                 // attempts that failed since the last connection
  std::string lastError;
};

// How a heartbeat ended: the hub answered 2xx; it refused the token (401, 403); anything else (no
// answer, another status).
enum class Outcome { Ok, Refused, Error };
inline constexpr std::array<const char*, 3> kOutcomeNames = {"ok", "refused", "error"};

struct Heartbeat {
  bool sent = false;                     // at least one was attempted
  WallClock::time_point last{};
  std::string outcome;                   // "status 200", or the error's text
  Outcome lastOutcome = Outcome::Error;  // meaningful once sent
  std::array<std::uint64_t, 3> byOutcome{};  // indexed by Outcome
  std::uint64_t total = 0;
  std::uint64_t failed = 0;              // refused and error together
  std::uint64_t failuresInRow = 0;       // since the last accepted one
  bool accepted = false;                 // at least one was accepted
  WallClock::time_point lastAccepted{};
  bool tokenRefused = false;             // the last answer was 401 or 403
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
  WallClock::time_point startedWall = WallClock::now();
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

// Records a heartbeat's end; gives true when it is the first accepted one after failures.
bool noteHeartbeat(Heartbeat& beat, Outcome outcome, std::string text);

// Whether the node is ready for work: the tunnel is connected and the last heartbeat was accepted.
// When it is not, reason says why in a few words.
bool ready(const Node& n, std::string* reason = nullptr);

// One line for the service manager: the tunnel's state and the last heartbeat's outcome.
std::string summaryLine(const Node& n);

// What the kernel says of this process: open descriptors and their limit, resident memory, CPU time.
struct ProcessFacts {
  std::uint64_t openFds = 0;
  std::uint64_t maxFds = 0;
  std::uint64_t residentBytes = 0;
  double cpuSeconds = 0;
};
ProcessFacts processFacts();

inline std::size_t statusClass(int status) { return status >= 100 && status < 600 ? static_cast<std::size_t>(status / 100) : 0; }

// The "/status" body: a JSON object (with a final line feed).
std::string renderJson(const Node& n);

// The "/metrics" body: the same figures in the Prometheus text format.
std::string renderPrometheus(const Node& n);

}  // namespace nodeclient::status
