/*
 * Pins the heartbeat body byte for byte, so a change in its key names, key order or spacing fails
 * here.
 */
#include "presence/heartbeat.h"

#include <gtest/gtest.h>

using namespace nodeclient;

using namespace std::chrono_literals;

TEST(Heartbeat, BodiesAreExact) {
  EXPECT_EQ(heartbeatBody(true, "1.0.0"), R"({"health":{"gateway":"ok"},"status":"online","version":"1.0.0"})");
  EXPECT_EQ(heartbeatBody(false, "1.0.0"), R"({"health":{"gateway":"down"},"status":"degraded","version":"1.0.0"})");
  EXPECT_EQ(heartbeatBody(true, "1.0.0").size(), 63u);
  EXPECT_EQ(heartbeatBody(false, "1.0.0").size(), 67u);
}
