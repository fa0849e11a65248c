#pragma once
// Waiting on the event loop for a time or a cancellation, whichever comes first, and the schedule of
// a periodic timer.

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "platform/base/cancel.h"

namespace nodeclient {

// True when the cancellation came first (or was already raised), false when the time passed.
boost::asio::awaitable<bool> sleepOrCancel(std::chrono::steady_clock::duration d, Cancellation cancel);
boost::asio::awaitable<bool> sleepUntilOrCancel(std::chrono::steady_clock::time_point t, Cancellation cancel);

// A periodic schedule whose ticks fall on whole multiples of the period from its start and which holds
// at most one pending tick: next() gives when the loop, waiting at `now`, gets its next tick. A tick
// that would lie beyond the clock's range never comes.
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

}  // namespace nodeclient
