#include "platform/timer.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

asio::awaitable<bool> sleepOrCancel(std::chrono::steady_clock::duration d, const Cancellation& cancel) {
  if (cancel.raised()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  bool cancelled = false;
  auto sub = cancel.onRaise([&] {
    cancelled = true;
    timer.cancel();
  });
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return cancelled;
}
