#pragma once
// Presence: a heartbeat to the hub at a fixed period, carrying the local gateway's health.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "config/runtime_config.h"
#include "platform/base/cancel.h"

namespace nodeclient {

// Sends a heartbeat at once and then on every tick of a period of HeartbeatSeconds, one at a time, until
// the cancellation is raised (looked at only between heartbeats).
boost::asio::awaitable<void> heartbeatLoop(Cancellation cancel, RuntimeConfig rt);

// Probes the gateway, then posts the heartbeat; failures are logged, never returned.
boost::asio::awaitable<void> sendHeartbeat(Cancellation cancel, RuntimeConfig rt);

// True when GET <gatewayURL>/health ends with a status from 200 to 299. When it is not, why is put in
// reason (if given). Never logs.
boost::asio::awaitable<bool> checkGatewayHealth(Cancellation cancel, std::string gatewayURL, std::string* reason = nullptr);

// The heartbeat body for a healthy or unhealthy gateway.
std::string heartbeatBody(bool healthy, const std::string& version);

}  // namespace nodeclient
