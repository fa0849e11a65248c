#include "presence/heartbeat.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(Heartbeat, BodiesAreExact) {
  EXPECT_EQ(heartbeatBody(true, "1.0.0"), R"({"health":{"gateway":"ok"},"status":"online","version":"1.0.0"})");
  EXPECT_EQ(heartbeatBody(false, "1.0.0"), R"({"health":{"gateway":"down"},"status":"degraded","version":"1.0.0"})");
  EXPECT_EQ(heartbeatBody(true, "1.0.0").size(), 63u);
  EXPECT_EQ(heartbeatBody(false, "1.0.0").size(), 67u);
}

TEST(Heartbeat, TicksFallOnMultiplesAndHoldOnePending) {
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

TEST(Heartbeat, LongestPeriodDoesNotOverflow) {
  auto period = std::chrono::duration_cast<TickSchedule::Clock::duration>(std::chrono::seconds(kMaxHeartbeatSeconds));
  auto start = TickSchedule::Clock::now();
  TickSchedule s(start, period);
  auto next = s.next(start + 1s);
  EXPECT_GT(next, start + 1s);
}
