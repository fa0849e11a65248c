#pragma once
// The tunnel to the hub: one WebSocket connection at a time, each request performed against the local
// gateway and answered in order, and a reconnect loop with exponential backoff.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>

#include "config/runtime_config.h"
#include "platform/base/cancel.h"
#include "platform/base/error.h"

namespace nodeclient {

struct TunnelOptions {
  std::chrono::milliseconds handshakeLimit{30'000};  // name lookup, connect, TLS and opening handshake
  std::chrono::milliseconds writeLimit{60'000};      // writing one answer, plus writePerMiB for each MiB of it
  std::chrono::milliseconds writePerMiB{1'000};
  std::chrono::milliseconds controlLimit{1'000};     // a pong or close frame, and the close after it
  std::size_t maxMessageBytes = 64u << 20;           // largest message read from the hub or written to it
  std::chrono::milliseconds gatewayLimit{120'000};   // one gateway call
  // A gateway call in flight when the hub sends its close frame: time to finish and be answered before
  // the close reply; after it the call is aborted (and answered 502).
  std::chrono::milliseconds closeGrace{3'000};
  // The same when the node stops.
  std::chrono::milliseconds stopGrace{3'000};
};

// Runs one tunnel connection until something ends it; gives the error that did. The connection is read
// all the time, also while a request is forwarded: pings are answered at once, and requests that
// arrive meanwhile wait their turn. When the cancellation is raised, the call in flight gets stopGrace
// and its answer is written, then the hub gets a close frame 1001 and the error has kind Cancelled.
// A close frame from the hub ends it the same way, with closeGrace for the call in flight; the close
// frame then is the reply, with the hub's code. An answer whose message would be larger than
// maxMessageBytes (escaping can make a body up to six times larger) goes out as a 502 instead.
boost::asio::awaitable<Error> runTunnel(Cancellation cancel, RuntimeConfig rt, TunnelOptions options = {});

// Runs tunnel connections one after another until the cancellation is raised.
boost::asio::awaitable<void> runTunnelLoop(Cancellation cancel, RuntimeConfig rt);

// The wait after an attempt: doubled (up to 60 s) after one shorter than 10 s, back to 1 s otherwise.
std::chrono::milliseconds nextBackoff(std::chrono::milliseconds backoff, std::chrono::steady_clock::duration elapsed);

}  // namespace nodeclient
