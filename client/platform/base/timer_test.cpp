#include "platform/base/timer.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/test_support.h"

using namespace nodeclient;
using namespace std::chrono_literals;

TEST(TickSchedule, TicksFallOnMultiplesAndHoldOnePending) {
  TickSchedule::Clock::time_point t0{};
  t0 += 1000s;
  TickSchedule s(t0, 10s);
  // Each step: the time the loop starts waiting, and when its tick comes.
  struct Step {
    std::chrono::milliseconds waitAt, want;
  } steps[] = {
      {1s, 10s},       // after a quick first heartbeat: the first tick, one period from the start
      {12s, 20s},      // a short heartbeat: the next multiple
      {20s, 30s},      // exactly on the multiple just served: the following one
      {47s, 47s},      // an overrun past two ticks: one pending tick served at once, the other dropped
      {48s, 50s},      // then back on the multiples
      {50s + 1ms, 60s},
  };
  for (const auto& step : steps) EXPECT_EQ(s.next(t0 + step.waitAt) - t0, step.want) << step.waitAt.count();
}

TEST(TickSchedule, LongestPeriodDoesNotOverflow) {
  // The most whole seconds a nanosecond clock's duration holds: the longest period any caller can give.
  constexpr int64_t kLongestSeconds = INT64_MAX / 1'000'000'000;
  auto period = std::chrono::duration_cast<TickSchedule::Clock::duration>(std::chrono::seconds(kLongestSeconds));
  auto start = TickSchedule::Clock::now();
  TickSchedule s(start, period);
  auto next = s.next(start + 1s);
  EXPECT_GT(next, start + 1s);
}

TEST(Cancellation, SubscriptionsRunOnceInOrderAndUnregister) {
  Cancellation cancel;
  std::string calls;
  auto a = cancel.onRaise([&] { calls += 'a'; });
  auto b = cancel.onRaise([&] { calls += 'b'; });
  {
    auto gone = cancel.onRaise([&] { calls += 'x'; });
  }  // destroyed before the raise: never runs
  auto c = cancel.onRaise([&] { calls += 'c'; });
  b.reset();
  Cancellation copy = cancel;  // copies share the signal
  copy.raise();
  cancel.raise();
  EXPECT_EQ(calls, "ac");
  EXPECT_TRUE(cancel.raised());
  auto late = cancel.onRaise([&] { calls += 'l'; });  // already raised: runs at once
  EXPECT_EQ(calls, "acl");
}

TEST(Cancellation, CallbacksMayEndLaterSubscriptionsAndTheSignalItself) {
  // An earlier callback destroys the object a later subscription belongs to, as an owner tearing down
  // what waits on the signal does: the later callback must not run, it would touch freed memory.
  struct Waiter {
    std::string seen;
    Cancellation::Subscription subscription;
  };
  auto signal = std::make_unique<Cancellation>();
  auto waiter = std::make_unique<Waiter>();
  std::string calls;
  auto first = signal->onRaise([&] {
    calls += 'a';
    waiter.reset();
  });
  waiter->subscription = signal->onRaise([w = waiter.get(), &calls] {
    calls += 'b';
    w->seen += 'b';
  });
  auto last = signal->onRaise([&] {
    calls += 'c';
    signal.reset();  // the copy raise() was called on
  });
  signal->raise();
  EXPECT_EQ(calls, "ac");
  EXPECT_EQ(signal, nullptr);
}

TEST(Cancellation, EndsASleepEarly) {
  Cancellation cancel;
  bool early = test::runOnLoop([](Cancellation cancel) -> boost::asio::awaitable<bool> {
    auto raiser = cancel;
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 20ms);
    t.async_wait([raiser](boost::system::error_code) { raiser.raise(); });
    co_return co_await sleepOrCancel(10s, cancel);
  }(cancel));
  EXPECT_TRUE(early);
  EXPECT_FALSE(test::runOnLoop(sleepOrCancel(1ms, Cancellation())));
}
