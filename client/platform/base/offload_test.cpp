#include "platform/base/offload.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "platform/test_support.h"

namespace nodeclient {
namespace {

namespace asio = boost::asio;

// Counts how often a capture is destroyed while it still owns its value.
struct Owned {
  explicit Owned(int* live) : live(live) {}
  Owned(Owned&& o) noexcept : live(std::exchange(o.live, nullptr)) {}
  Owned(const Owned&) = delete;
  ~Owned() {
    if (live) ++*live;
  }
  int* live;
};

TEST(Offload, MoveOnlyCaptureRunsOnTheWorkerAndIsDestroyedOnce) {
  int destroyed = 0;
  std::thread::id loopThread = std::this_thread::get_id();
  auto [value, sameThread] = test::runOnLoop([](int* destroyed) -> asio::awaitable<std::pair<int, bool>> {
    auto owned = std::make_unique<int>(41);
    auto fn = [owned = std::move(owned), guard = Owned(destroyed)] {
      return std::pair{*owned + 1, std::this_thread::get_id()};
    };
    auto [v, where] = co_await offload(std::move(fn));
    co_return std::pair{v, where == std::this_thread::get_id()};
  }(&destroyed));
  EXPECT_EQ(value, 42);
  EXPECT_FALSE(sameThread);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(loopThread, std::this_thread::get_id());
}

// A capture that owns heap memory (as a message text does) at each size around the off-loop threshold:
// whether the work moves or stays, the text is read whole and freed once.
TEST(Offload, HeapOwningCaptureAtTheThreshold) {
  for (std::size_t size : {std::size_t{0}, kOffloadBytes - 64, kOffloadBytes - 1, kOffloadBytes, kOffloadBytes + 1,
                           3 * kOffloadBytes}) {
    SCOPED_TRACE(size);
    int destroyed = 0;
    auto [length, last] = test::runOnLoop([](std::size_t size, int* destroyed) -> asio::awaitable<std::pair<std::size_t, char>> {
      std::string text(size, 'x');
      if (size) text.back() = 'z';
      auto fn = [text = std::move(text), guard = Owned(destroyed)] {
        return std::pair{text.size(), text.empty() ? '\0' : text.back()};
      };
      co_return co_await offloadIfLarge(size, std::move(fn));
    }(size, &destroyed));
    EXPECT_EQ(length, size);
    EXPECT_EQ(last, size ? 'z' : '\0');
    EXPECT_EQ(destroyed, 1);
  }
}

}  // namespace
}  // namespace nodeclient
