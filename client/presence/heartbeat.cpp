#include "presence/heartbeat.h"

#include "hub/api.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/timer.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kProbeTimeLimit = 3s;
constexpr std::chrono::milliseconds kHeartbeatTimeLimit = 10s;

}  // namespace

TickSchedule::Clock::time_point TickSchedule::firstTickAfter(Clock::time_point t) const {
  auto ticks = (t - start_) / period_ + 1;
  // A period so long that the tick lies beyond the clock's range never comes.
  if (ticks > (Clock::time_point::max() - start_) / period_) return Clock::time_point::max();
  return start_ + ticks * period_;
}

TickSchedule::Clock::time_point TickSchedule::next(Clock::time_point now) {
  auto tick = firstTickAfter(lastServed_);
  lastServed_ = tick <= now ? now : tick;
  return lastServed_;
}

std::string heartbeatBody(bool healthy, const std::string& version) {
  return json::toJson(HeartbeatPayload{.Health = {.Gateway = healthy ? "ok" : "down"},
                                       .Status = healthy ? "online" : "degraded",
                                       .Version = version});
}

asio::awaitable<bool> checkGatewayHealth(const Cancellation& cancel, std::string gatewayURL) {
  auto request = newHttpRequest("GET", gatewayURL + "/health");
  if (!request) co_return false;
  HttpResult result = co_await httpDo(std::move(*request), kProbeTimeLimit, cancel);
  // A body cut off after the status arrived still counts by its status.
  co_return result.response && result.response->status >= 200 && result.response->status <= 299;
}

asio::awaitable<void> sendHeartbeat(const Cancellation& cancel, const RuntimeConfig& rt) {
  bool healthy = co_await checkGatewayHealth(cancel, rt.GatewayURL);
  auto request = newHttpRequest("POST", rt.BaseURL + std::string(hub::kHeartbeatPath), heartbeatBody(healthy, rt.Version));
  if (!request) {
    logLine("heartbeat request error: " + request.error().message);
    co_return;
  }
  request->setHeader("Authorization", hub::bearer(rt.Token));
  request->setHeader("Content-Type", "application/json");
  HttpResult result = co_await httpDo(std::move(*request), kHeartbeatTimeLimit, cancel);
  // Whatever the hub answers is read and ignored; only a failed exchange is worth a line.
  if (!result.response) logLine("heartbeat error: " + result.error->message);
}

asio::awaitable<void> heartbeatLoop(Cancellation cancel, RuntimeConfig rt) {
  auto period = std::chrono::duration_cast<TickSchedule::Clock::duration>(std::chrono::seconds(rt.HeartbeatSeconds));
  TickSchedule schedule(TickSchedule::Clock::now(), period);
  co_await sendHeartbeat(cancel, rt);
  while (!co_await sleepUntilOrCancel(schedule.next(TickSchedule::Clock::now()), cancel))
    co_await sendHeartbeat(cancel, rt);
}
