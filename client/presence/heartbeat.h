#pragma once
// Presence: a heartbeat to the hub at a fixed period, carrying the local gateway's health.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "config/runtime_config.h"
#include "platform/cancel.h"

// Sends a heartbeat at once and then on every tick of a period of HeartbeatSeconds, one at a time, until
// the cancellation is raised (looked at only between heartbeats).
boost::asio::awaitable<void> heartbeatLoop(Cancellation cancel, RuntimeConfig rt);

// Probes the gateway, then posts the heartbeat; failures are logged, never returned.
boost::asio::awaitable<void> sendHeartbeat(const Cancellation& cancel, const RuntimeConfig& rt);

// True when GET <gatewayURL>/health ends with a status from 200 to 299. Never logs.
boost::asio::awaitable<bool> checkGatewayHealth(const Cancellation& cancel, std::string gatewayURL);

// The heartbeat body for a healthy or unhealthy gateway.
std::string heartbeatBody(bool healthy, const std::string& version);

// A periodic schedule whose ticks fall on whole multiples of the period from its start and which holds
// at most one pending tick: next() gives when the loop, waiting at `now`, gets its next tick.
class TickSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  TickSchedule(Clock::time_point start, Clock::duration period) : start_(start), period_(period) {}

  // The time of the next tick to serve: `now` itself when a tick fell since the last one served.
  Clock::time_point next(Clock::time_point now);

 private:
  Clock::time_point firstTickAfter(Clock::time_point t) const;

  Clock::time_point start_;
  Clock::duration period_;
  Clock::time_point lastServed_ = start_;
};
