#include "supervise/notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "platform/timer.h"
#include "status/status.h"

using namespace std::chrono_literals;

namespace nodeclient::notify {

namespace {

void send(const std::string& state) {
  if (enabled()) sd_notify(0, state.c_str());
}

// The status line's own form: no line break may end up in a notify field.
std::string oneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

}  // namespace

bool enabled() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

void ready() { send("READY=1"); }

void reloading() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  auto usec = static_cast<long long>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1'000;
  send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void stopping() { send("STOPPING=1"); }

void statusLine(const std::string& text) { send("STATUS=" + oneLine(text)); }

boost::asio::awaitable<void> runNotifier(Cancellation cancel) {
  if (!enabled()) co_return;
  uint64_t watchdogUsec = 0;
  bool watchdog = sd_watchdog_enabled(0, &watchdogUsec) > 0 && watchdogUsec > 0;
  auto half = std::chrono::microseconds(watchdogUsec / 2);
  // Status changes are looked for twice a second; the keep-alive goes at half the watchdog period.
  auto tick = watchdog ? std::min<std::chrono::steady_clock::duration>(500ms, half) : 500ms;
  auto nextKeepAlive = std::chrono::steady_clock::now();
  std::string shown;
  do {
    if (std::string line = status::summaryLine(status::node()); line != shown) {
      statusLine(line);
      shown = std::move(line);
    }
    if (watchdog && std::chrono::steady_clock::now() >= nextKeepAlive) {
      send("WATCHDOG=1");
      nextKeepAlive = std::chrono::steady_clock::now() + half;
    }
  } while (!co_await sleepOrCancel(tick, cancel));
}

}  // namespace nodeclient::notify
