#pragma once
// Waiting on the event loop for a duration or a cancellation, whichever comes first.

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "platform/cancel.h"

// Returns true when the cancellation came first (or was already raised), false when the time passed.
boost::asio::awaitable<bool> sleepOrCancel(std::chrono::steady_clock::duration d, const Cancellation& cancel);
boost::asio::awaitable<bool> sleepUntilOrCancel(std::chrono::steady_clock::time_point t, const Cancellation& cancel);
