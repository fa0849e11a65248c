#pragma once
// Telling the service manager how the node is doing, through the socket it names in NOTIFY_SOCKET:
// ready, reloading, stopping, a status line, and the watchdog's keep-alive. Without NOTIFY_SOCKET
// every call here does nothing.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/cancel.h"

namespace nodeclient::notify {

// Whether a service manager listens (NOTIFY_SOCKET is set).
bool enabled();

// The watchdog's period when the service manager runs one for this process (WATCHDOG_USEC, and
// WATCHDOG_PID naming this process when set), else nullopt. Periods past a year count as a year, so
// that the keep-alive's next time stays well within the clock's range.
inline constexpr std::uint64_t kLongestWatchdogUsec = 365ull * 24 * 3600 * 1'000'000;
std::optional<std::chrono::microseconds> watchdogPeriod();

void ready();
void reloading();
void stopping();
void statusLine(const std::string& text);

// Until the cancellation is raised: sends the status line whenever the tunnel's state or the last
// heartbeat's outcome changes, and, when the service manager runs a watchdog, the keep-alive at half
// its period. Both come from the event loop itself, so a loop that is stuck stops them.
boost::asio::awaitable<void> runNotifier(Cancellation cancel);

}  // namespace nodeclient::notify
