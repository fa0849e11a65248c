/*
 * Suspends a coroutine on a steady timer that a raised cancellation cuts short; the duration form
 * only computes the time point.
 */
#include "platform/timer.h"

#include "platform/async.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

asio::awaitable<bool> sleepOrCancel(std::chrono::steady_clock::duration d, const Cancellation& cancel) {
  co_return co_await sleepUntilOrCancel(std::chrono::steady_clock::now() + d, cancel);
}

asio::awaitable<bool> sleepUntilOrCancel(std::chrono::steady_clock::time_point t, const Cancellation& cancel) {
  if (cancel.raised()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  // The callback's flag decides the result, not ec, which is left unread.
  bool cancelled = false;
  auto sub = cancel.onRaise([&] {
    cancelled = true;
    timer.cancel();
  });
  boost::system::error_code ec;
  co_await timer.async_wait(use_ec(ec));
  co_return cancelled;
}
