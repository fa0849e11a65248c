// The notify messages and the watchdog's period, each checked against the service manager's own
// library (linked into the tests only): the same environment must give the same answer, and the same
// message the same datagram at the same address.
#include "supervise/notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/test_support.h"

using namespace nodeclient;
using nodeclient::test::EnvGuard;

namespace {

// A datagram socket bound where NOTIFY_SOCKET will name it: a path, or "@name" in the abstract namespace.
class Listener {
 public:
  explicit Listener(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const bool abstract = name.front() == '@';
    name.copy(address.sun_path, name.size());
    if (abstract) {
      address.sun_path[0] = '\0';
    } else {
      ::unlink(name.c_str());  // a socket file left by an earlier listener
    }
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool bound() const { return bound_; }

  // The next datagram waiting, or nullopt when none is.
  std::optional<std::string> take() {
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

std::string tempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "notify-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

}  // namespace

TEST(Notify, WatchdogPeriodReadsTheEnvironmentAsTheManagersLibraryDoes) {
  const std::string self = std::to_string(::getpid());
  const std::optional<std::string> pids[] = {std::nullopt, self, " " + self, "0x" + [] {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(::getpid()));
    return std::string(hex);
  }(), "1", "0", "-1", "", "abc", self + "x"};
  const std::optional<std::string> periods[] = {
      std::nullopt, "", "400000", " 5", "\t5", "5 ", "+5", "0", "-0", "-1", "0x10", "010", "08", "1e3", "abc",
      // Around the top of the range: the largest value means "none", and one past it does not fit.
      "18446744073709551614", "18446744073709551615", "18446744073709551616",
      // Around the longest period kept as it is.
      std::to_string(notify::kLongestWatchdogUsec - 1), std::to_string(notify::kLongestWatchdogUsec),
      std::to_string(notify::kLongestWatchdogUsec + 1)};
  for (const auto& period : periods) {
    for (const auto& pid : pids) {
      EnvGuard env;
      env.set("WATCHDOG_USEC", period ? period->c_str() : nullptr);
      env.set("WATCHDOG_PID", pid ? pid->c_str() : nullptr);
      std::uint64_t theirs = 0;
      bool on = sd_watchdog_enabled(0, &theirs) > 0;
      auto ours = notify::watchdogPeriod();
      SCOPED_TRACE("WATCHDOG_USEC=" + period.value_or("(unset)") + " WATCHDOG_PID=" + pid.value_or("(unset)"));
      ASSERT_EQ(ours.has_value(), on);
      if (on) {
        EXPECT_EQ(static_cast<std::uint64_t>(ours->count()), std::min(theirs, notify::kLongestWatchdogUsec));
      }
    }
  }
}

TEST(Notify, MessagesReachTheSocketAsTheManagersLibrarySendsThem) {
  const std::string dir = tempDir();
  const std::string tag = "nodeclient-notify-" + std::to_string(::getpid()) + "-";
  // sun_path holds 108 bytes; a name of either kind may take 107 of them (a path then ends in a NUL).
  auto pathOf = [&dir](std::size_t length) { return dir + "/" + std::string(length - dir.size() - 1, 'p'); };
  auto abstractOf = [&tag](std::size_t length) { return "@" + tag + std::string(length - tag.size() - 1, 'a'); };
  struct Message {
    std::function<void()> ours;
    const char* state;
  };
  const Message messages[] = {
      {notify::ready, "READY=1"},
      {notify::stopping, "STOPPING=1"},
      {[] { notify::statusLine("tunnel connected\nheartbeat ok"); }, "STATUS=tunnel connected heartbeat ok"},
  };
  for (const std::string& name : {dir + "/notify.sock", pathOf(106), pathOf(107), abstractOf(40), abstractOf(106),
                                   abstractOf(107)}) {
    SCOPED_TRACE(name);
    Listener listener(name);
    ASSERT_TRUE(listener.bound());
    EnvGuard env;
    env.set("NOTIFY_SOCKET", name.c_str());
    ASSERT_TRUE(notify::enabled());
    for (const auto& message : messages) {
      ASSERT_GT(sd_notify(0, message.state), 0);
      message.ours();
      auto theirs = listener.take();
      auto ours = listener.take();
      ASSERT_TRUE(theirs && ours);
      EXPECT_EQ(*ours, *theirs);
      EXPECT_EQ(*ours, message.state);
    }
  }
  // One byte too long: neither sends, not even to where the name cut short would lead.
  for (const auto& [name, cut] : {std::pair{pathOf(108), pathOf(107)}, std::pair{abstractOf(108), abstractOf(107)}}) {
    SCOPED_TRACE(name);
    Listener listener(cut);
    ASSERT_TRUE(listener.bound());
    EnvGuard env;
    env.set("NOTIFY_SOCKET", name.c_str());
    EXPECT_LE(sd_notify(0, "READY=1"), 0);
    notify::ready();
    EXPECT_FALSE(listener.take());
  }
  std::filesystem::remove_all(dir);
}

TEST(Notify, NothingIsSentWithoutAUsableSocketName) {
  for (const char* name : {"", "relative.sock", "@", "/"}) {
    EnvGuard env;
    env.set("NOTIFY_SOCKET", name);
    EXPECT_LE(sd_notify(0, "READY=1"), 0) << name;
    notify::ready();  // nothing to see, and nothing may break
  }
}
