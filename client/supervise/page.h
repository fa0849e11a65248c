#pragma once
// The live page beside the relay server's own routes, and the history it shows, fed by the
// activities' reports from the start.

#include <vector>

#include "config/runtime_config.h"
#include "relay/reply.h"

namespace nodeclient {

// The relay server's routes for rt, with the page's routes after them. Requests to the page are not
// relay traffic.
std::vector<Route> relayRoutesWithPage(const RuntimeConfig& rt);

// Makes the page's history the listener of the activities' reports.
void recordTrafficForPage();

}  // namespace nodeclient
