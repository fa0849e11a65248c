#pragma once
// What the live page shows of the past, kept within fixed bounds: the last 200 requests carried
// (tunnel and relay), and for each of the last 60 minutes the heartbeats by outcome, the tunnel's time
// up and its reconnects, and the latency of tunnel and relay requests. It listens to the activities'
// reports; it lives on the event loop's thread like them.
//
// Only what a person may see is kept: a request's method and its path with every query value masked,
// user information and fragments dropped; never a header, a body or the token.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "status/traffic.h"

namespace nodeclient::ui {

inline constexpr std::size_t kRows = 200;
inline constexpr std::size_t kMinutes = 60;
inline constexpr std::size_t kPathBytes = 200;   // longer paths are cut, marked with "…"
inline constexpr std::size_t kMethodBytes = 16;
inline constexpr std::size_t kRouteBytes = 32;

// A reported request target as the page shows it: user information in any "scheme://user@host"
// removed, the fragment dropped, each query value (and each item without "=") replaced by "***", and
// the whole cut to kPathBytes on a character boundary. Query strings carry tokens and keys often
// enough ("?access_token=...", "?sig=...") that no value is shown.
std::string displayTarget(std::string_view target);

// Text with the user information of every URL in it removed ("ws://user:pw@hub/x" gives "ws://hub/x").
// longer: the text is the start of a longer one, so an authority that reaches its end is dropped whole.
std::string withoutUserinfo(std::string_view text, bool longer = false);

// Request durations by bucket, 2^(1/4) apart from 16 µs up: a quantile read from it is within about
// 10% of the true one.
class Latency {
 public:
  static constexpr std::size_t kBuckets = 100;
  void add(std::chrono::microseconds took);
  std::uint32_t count() const { return count_; }
  // The q-quantile (0 < q <= 1) in microseconds: the geometric middle of its bucket; 0 when empty.
  std::int64_t quantile(double q) const;

 private:
  std::array<std::uint32_t, kBuckets> buckets_{};
  std::uint32_t count_ = 0;
};

struct Row {
  std::uint64_t id = 0;  // 1 for the first request recorded, then one up
  status::Carrier carrier = status::Carrier::Tunnel;
  std::string route;
  std::string method;
  std::string path;  // displayTarget's form
  int status = 0;
  std::int64_t arrivedMs = 0;  // Unix time in milliseconds
  std::int64_t tookUs = 0;
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
};

struct Minute {
  std::int64_t index = -1;  // minutes since the history began; -1: the slot is unused
  std::array<std::uint32_t, 3> heartbeats{};  // by status::Outcome
  std::uint32_t reconnects = 0;  // tunnel connections made in this minute, the first of the run excepted
  std::uint32_t drops = 0;       // tunnel connections lost in this minute
  std::int64_t upMs = 0;         // time the tunnel was up in this minute
  Latency tunnel;
  Latency relay;
};

class History : public status::TrafficListener {
 public:
  using Clock = std::chrono::steady_clock;

  explicit History(Clock::time_point start = Clock::now()) : start_(start) {}

  void exchange(const status::Exchange& e) override { exchangeAt(e, Clock::now()); }
  void heartbeat(status::Outcome outcome) override { heartbeatAt(outcome, Clock::now()); }
  void tunnel(bool up) override { tunnelAt(up, Clock::now()); }

  void exchangeAt(const status::Exchange& e, Clock::time_point now);
  void heartbeatAt(status::Outcome outcome, Clock::time_point now);
  void tunnelAt(bool up, Clock::time_point now);

  // The id of the newest row (0: none yet).
  std::uint64_t lastId() const { return lastId_; }

  // Appends the rows newer than since as a JSON array, newest first.
  void appendRows(std::string& out, std::uint64_t since) const;

  // Appends the minutes since the history began, at most the last 60, as a JSON array, the current
  // minute first: {"ago":0,"spanMs":..,"upMs":..,"reconnects":..,"drops":..,"heartbeats":[ok,refused,
  // error],"tunnel":[count,p50,p99],"relay":[count,p50,p99]} (microseconds). spanMs is how much of
  // the minute lies in the run so far.
  void appendMinutes(std::string& out, Clock::time_point now);

  // Reconnects of the tunnel in the last 60 minutes.
  std::uint32_t reconnectsLastHour(Clock::time_point now) const;

 private:
  std::int64_t minuteIndex(Clock::time_point t) const;
  Minute& minute(std::int64_t index);
  const Minute* findMinute(std::int64_t index) const;
  void accrueUptime(Clock::time_point now);

  Clock::time_point start_;
  std::vector<Row> rows_;  // a ring once full: rows_[next_] is the oldest
  std::size_t next_ = 0;
  std::uint64_t lastId_ = 0;
  std::array<Minute, kMinutes> minutes_{};  // minutes_[index % kMinutes]
  bool up_ = false;
  bool connectedBefore_ = false;
  Clock::time_point accruedTo_{};  // the tunnel's time up is counted into the minutes until here
};

// The process's one history.
History& history();

}  // namespace nodeclient::ui
