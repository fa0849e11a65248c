#pragma once
// Runs a piece of heavy work (decoding or encoding a large body) on a worker thread, so the event loop
// stays free meanwhile; the coroutine resumes on its own loop with the result. The worker is started
// on first use and waits without waking while there is nothing to do.
//
// What crosses to the worker is owned by value: the function object is moved into the frame of the
// coroutine that runs there, and its result is moved back. No lambda is written inside an expression
// that awaits: GCC 12 builds the captures of such a temporary closure in one place of the coroutine
// frame and destroys another (a double free once a capture owns memory), so closures are named first.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace nodeclient {

boost::asio::thread_pool& offloadPool();

// Bodies smaller than this are handled on the loop: moving them costs more than it saves.
inline constexpr std::size_t kOffloadBytes = 1u << 20;

namespace detail {
// The coroutine that runs on the worker: it owns fn in its frame until fn has returned.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> runOwned(F fn) {
  co_return fn();
}
}  // namespace detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload(F fn) {
  auto work = detail::runOwned(std::move(fn));
  co_return co_await boost::asio::co_spawn(offloadPool(), std::move(work), boost::asio::use_awaitable);
}

// Runs fn on the worker when size is large, on the loop otherwise.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offloadIfLarge(std::size_t size, F fn) {
  if (size < kOffloadBytes) co_return fn();
  co_return co_await offload(std::move(fn));
}

}  // namespace nodeclient
