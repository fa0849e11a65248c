#pragma once
// The one way the activities report what they carry and how they fare, for whoever keeps a history of
// it (the live page). The activities call the report functions; a listener installed at start receives
// them. With none installed a report does nothing. Everything runs on the event loop's thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "status/status.h"

namespace nodeclient::status {

enum class Carrier { Tunnel, Relay };

// A report carries at most this much of a method or a target (a listener shows less). A copy kept for
// a report while its request is carried takes one byte more when there is more, which tells the
// listener that the text was longer.
inline constexpr std::size_t kReportedBytes = 4096;
inline std::string keptForReport(std::string_view s) { return std::string(s.substr(0, kReportedBytes + 1)); }

// One request carried, reported once it has its answer. The views are valid during the call only.
struct Exchange {
  Carrier carrier = Carrier::Tunnel;
  std::string_view route;   // relay: the route's path ("other" for unknown paths); tunnel: empty
  std::string_view method;  // as received, or its first kReportedBytes + 1
  std::string_view target;  // as received (path and query, possibly an absolute URL), or as method
  int status = 0;
  WallClock::time_point arrived{};
  std::chrono::steady_clock::duration took{};
  std::uint64_t bytesIn = 0;   // the request's body
  std::uint64_t bytesOut = 0;  // the answer's body
};

class TrafficListener {
 public:
  virtual ~TrafficListener() = default;
  virtual void exchange(const Exchange& e) = 0;
  virtual void heartbeat(Outcome outcome) = 0;
  virtual void tunnel(bool up) = 0;
};

// Installs the process's one listener (null: none).
void setTrafficListener(TrafficListener* listener);

void reportExchange(const Exchange& e);
void reportHeartbeat(Outcome outcome);
void reportTunnel(bool up);

}  // namespace nodeclient::status
