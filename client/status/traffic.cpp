/*
 * Passes each report straight to the installed listener, which is not owned and must stay alive
 * until it is replaced or removed.
 */
#include "status/traffic.h"

namespace nodeclient::status {

namespace {
TrafficListener* listener = nullptr;
}

void setTrafficListener(TrafficListener* l) { listener = l; }

void reportExchange(const Exchange& e) {
  if (listener) listener->exchange(e);
}

void reportHeartbeat(Outcome outcome) {
  if (listener) listener->heartbeat(outcome);
}

void reportTunnel(bool up) {
  if (listener) listener->tunnel(up);
}

}  // namespace nodeclient::status
