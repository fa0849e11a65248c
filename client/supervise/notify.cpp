#include "supervise/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/base/timer.h"
#include "status/status.h"

using namespace std::chrono_literals;

namespace nodeclient::notify {

namespace {

// A number from the environment, read as the service manager's own library reads it: blanks first,
// then decimal, 0x hexadecimal or 0 octal, and nothing after. Nullopt for anything else, and for a
// minus sign (no number read here may be negative, and zero means "none" for each).
std::optional<std::uint64_t> managerNumber(const char* text) {
  text += std::strspn(text, " \t\n\r");
  if (*text == '-') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0') return std::nullopt;
  return value;
}

// The manager's socket from NOTIFY_SOCKET: a path, or with a leading "@" a name in the abstract
// namespace. The address and its length, or nullopt for anything else.
std::optional<std::pair<sockaddr_un, socklen_t>> managerAddress(std::string_view name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const bool abstract = !name.empty() && name.front() == '@';
  // At most 107 bytes either way, as the manager's library allows: a path keeps its ending NUL within
  // the field.
  if (name.size() < 2 || (name.front() != '/' && !abstract) || name.size() >= sizeof address.sun_path)
    return std::nullopt;
  std::memcpy(address.sun_path, name.data(), name.size());
  if (abstract) address.sun_path[0] = '\0';
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
  return std::pair{address, length};
}

// One datagram to the manager. It never waits: a manager that does not keep up loses a message
// rather than stalling the event loop.
void send(const std::string& state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr) return;
  auto address = managerAddress(name);
  if (!address) return;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
           reinterpret_cast<const sockaddr*>(&address->first), address->second);
  ::close(fd);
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

std::optional<std::chrono::microseconds> watchdogPeriod() {
  const char* usecText = std::getenv("WATCHDOG_USEC");
  if (usecText == nullptr) return std::nullopt;
  auto usec = managerNumber(usecText);
  // Zero and the largest value both mean "not set".
  if (!usec || *usec == 0 || *usec == ~std::uint64_t{0}) return std::nullopt;
  // A period meant for another process (one that started this one, say) is not ours to keep.
  if (const char* pidText = std::getenv("WATCHDOG_PID")) {
    auto pid = managerNumber(pidText);
    if (!pid || *pid != static_cast<std::uint64_t>(::getpid())) return std::nullopt;
  }
  return std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(std::min(*usec, kLongestWatchdogUsec)));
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
  const auto period = watchdogPeriod();
  const auto half = period ? *period / 2 : 0us;
  // Status changes are looked for twice a second; the keep-alive goes at half the watchdog period.
  auto tick = period ? std::min<std::chrono::steady_clock::duration>(500ms, half) : 500ms;
  auto nextKeepAlive = std::chrono::steady_clock::now();
  std::string shown;
  do {
    if (std::string line = status::summaryLine(status::node()); line != shown) {
      statusLine(line);
      shown = std::move(line);
    }
    if (period && std::chrono::steady_clock::now() >= nextKeepAlive) {
      send("WATCHDOG=1");
      nextKeepAlive = std::chrono::steady_clock::now() + half;
    }
  } while (!co_await sleepOrCancel(tick, cancel));
}

}  // namespace nodeclient::notify
