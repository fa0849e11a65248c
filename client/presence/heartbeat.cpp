/*
 * Probes the gateway over HTTP and reports its health to the hub as a small JSON body, once at the
 * start and then on a schedule. A round goes in a fixed order: probe, note the gateway's health,
 * post, note the outcome. The notes go into the shared status::node() record, and the values left
 * there by earlier rounds decide whether a change is worth a log line. Cancellation is looked at
 * after each of the two exchanges, so a round cut short by a stop does not count as a failure.
 */
#include "presence/heartbeat.h"

#include "hub/api.h"
#include "hub/client.h"
#include "platform/http/client.h"
#include "platform/base/log.h"
#include "platform/base/timer.h"
#include "platform/text/url.h"
#include "status/status.h"
#include "status/traffic.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace nodeclient {

namespace {

// The probe and the post run one after the other, each under its own limit, so one round can wait
// about 3 + 10 = 13 s.
constexpr std::chrono::milliseconds kProbeTimeLimit = 3s;
constexpr std::chrono::milliseconds kHeartbeatTimeLimit = 10s;

// Changes of the gateway's health are logged as they happen, not at every heartbeat.
void noteGatewayHealth(const std::string& gatewayURL, bool healthy, const std::string& reason) {
  auto& gateway = status::node().gateway;
  // The first report counts as a change, so a gateway that is down from the start is logged at
  // once.
  bool changed = !gateway.known || gateway.healthy != healthy;
  if (changed && !healthy) logLine("gateway " + redactUrl(gatewayURL) + " is down: " + reason);
  // gateway.known still holds its old value here: a gateway found healthy on the very first probe
  // logs nothing, as there was no outage to end. Setting known before this line would break that.
  if (changed && healthy && gateway.known) logLine("gateway is up");
  gateway.known = true;
  gateway.healthy = healthy;
  gateway.lastError = healthy ? std::string() : reason;
}

}  // namespace

std::string heartbeatBody(bool healthy, const std::string& version) {
  return json::toJson(HeartbeatPayload{.Health = {.Gateway = healthy ? "ok" : "down"},
                                       .Status = healthy ? "online" : "degraded",
                                       .Version = version});
}

asio::awaitable<bool> checkGatewayHealth(Cancellation cancel, std::string gatewayURL, std::string* reason) {
  auto request = newHttpRequest("GET", gatewayURL + "/health");
  if (!request) {
    if (reason) *reason = request.error().message;
    co_return false;
  }
  HttpResult result = co_await httpDo(std::move(*request), kProbeTimeLimit, std::move(cancel));
  // A body cut off after the status arrived still counts by its status.
  if (!result.response) {
    if (reason) *reason = result.error->message;
    co_return false;
  }
  int status = result.response->status;
  if (status >= 200 && status <= 299) co_return true;
  if (reason) *reason = "status " + std::to_string(status);
  co_return false;
}

namespace {

// Records how a heartbeat ended, with a line when the hub accepts one again after failures.
void noteOutcome(status::WallClock::time_point sentAt, status::Outcome outcome, std::string text) {
  auto& beat = status::node().heartbeat;
  beat.sent = true;
  beat.last = sentAt;
  ++beat.total;
  // Copied before noteHeartbeat is handed beat, so that the line below can tell how many failures
  // came before this outcome.
  std::uint64_t failures = beat.failuresInRow;
  status::reportHeartbeat(outcome);
  if (status::noteHeartbeat(beat, outcome, std::move(text)))
    logLine("heartbeat accepted again after " + std::to_string(failures) + (failures == 1 ? " failure" : " failures"));
}

}  // namespace

asio::awaitable<void> sendHeartbeat(Cancellation cancel, RuntimeConfig rt) {
  std::string reason;
  bool healthy = co_await checkGatewayHealth(cancel, rt.GatewayURL, &reason);
  // A stop (or a restart after a reload) that cuts the heartbeat short is no failure: nothing is
  // recorded or logged.
  if (cancel.raised()) co_return;
  noteGatewayHealth(rt.GatewayURL, healthy, reason);

  hub::Client hub(rt.BaseURL, rt.Token);
  auto& beat = status::node().heartbeat;
  auto request = hub.form({.method = "POST", .path = hub::kHeartbeatPath, .body = heartbeatBody(healthy, rt.Version)});
  // Taken before the exchange, so the recorded time is when the heartbeat set out, not when the
  // hub answered.
  auto sentAt = status::WallClock::now();
  if (!request) {
    logLine("heartbeat request error: " + request.error().message);
    noteOutcome(sentAt, status::Outcome::Error, request.error().message);
    co_return;
  }
  HttpResult result = co_await hub.send(std::move(*request), kHeartbeatTimeLimit, cancel);
  // An answer that did arrive is still recorded, even if the cancellation was raised meanwhile;
  // only a round without one is dropped.
  if (!result.response && cancel.raised()) co_return;
  // Whatever the hub answers is read and ignored; only a failed exchange is worth a line.
  if (!result.response) {
    logLine("heartbeat error: " + result.error->message);
    noteOutcome(sentAt, status::Outcome::Error, result.error->message);
    co_return;
  }
  int status = result.response->status;
  bool refused = status == 401 || status == 403;
  bool ok = status >= 200 && status <= 299;
  // For example, 204 is noted as Ok, 403 as Refused and 500 as Error.
  noteOutcome(sentAt, ok ? status::Outcome::Ok : refused ? status::Outcome::Refused : status::Outcome::Error,
              "status " + std::to_string(status));
  // tokenRefused holds the previous answer's verdict, so a run of refusals is logged once. Any
  // other status, even a 500, clears it and the next 401 is logged again; a round without an
  // answer returns earlier and leaves it as it was.
  if (refused && !beat.tokenRefused)
    logLine("the hub refused the node token on a heartbeat (status " + std::to_string(status) + "); " +
            tokenCheckHint(rt.TokenOrigin));
  beat.tokenRefused = refused;
}

asio::awaitable<void> heartbeatLoop(Cancellation cancel, RuntimeConfig rt) {
  status::node().version = rt.Version;
  auto period = std::chrono::duration_cast<TickSchedule::Clock::duration>(std::chrono::seconds(rt.HeartbeatSeconds));
  // The schedule starts before the first heartbeat is sent, so the time that heartbeat takes does
  // not shift the ticks after it.
  TickSchedule schedule(TickSchedule::Clock::now(), period);
  co_await sendHeartbeat(cancel, rt);
  while (!co_await sleepUntilOrCancel(schedule.next(TickSchedule::Clock::now()), cancel))
    co_await sendHeartbeat(cancel, rt);
}

}  // namespace nodeclient
