/*
 * Provides sleeps that a cancellation can cut short, and the arithmetic of periodic ticks.
 */
#include "platform/base/timer.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/base/await.h"

namespace asio = boost::asio;

namespace nodeclient {

asio::awaitable<bool> sleepOrCancel(std::chrono::steady_clock::duration d, Cancellation cancel) {
  co_return co_await sleepUntilOrCancel(std::chrono::steady_clock::now() + d, std::move(cancel));
}

asio::awaitable<bool> sleepUntilOrCancel(std::chrono::steady_clock::time_point t, Cancellation cancel) {
  // With the signal already raised, the callback below would run at once, before any wait exists
  // to cancel, and the sleep would last its full time.
  if (cancel.raised()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  // The subscription is destroyed before the timer, so the callback never outlives what it touches.
  auto subscription = cancel.onRaise([&timer] { timer.cancel(); });
  boost::system::error_code ec;
  co_await timer.async_wait(useEc(ec));
  // The signal decides, not ec: a raise that lands after the timer expired but before this line
  // still counts as cancelled.
  co_return cancel.raised();
}

TickSchedule::Clock::time_point TickSchedule::firstTickAfter(Clock::time_point t) const {
  // Division rounds down, so adding 1 gives a tick strictly after t: 20 s into a 10 s period, 20 /
  // 10 + 1 = 3, hence 30 s.
  auto ticks = (t - start_) / period_ + 1;
  if (ticks > (Clock::time_point::max() - start_) / period_) return Clock::time_point::max();
  return start_ + ticks * period_;
}

TickSchedule::Clock::time_point TickSchedule::next(Clock::time_point now) {
  auto tick = firstTickAfter(lastServed_);
  lastServed_ = tick <= now ? now : tick;
  return lastServed_;
}

}  // namespace nodeclient
