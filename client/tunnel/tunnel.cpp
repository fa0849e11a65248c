#include "tunnel/tunnel.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "hub/client.h"
#include "platform/log.h"
#include "platform/offload.h"
#include "platform/timer.h"
#include "platform/websocket.h"
#include "status/status.h"
#include "tunnel/forwarder.h"
#include "tunnel/messages.h"

using namespace std::chrono_literals;

namespace nodeclient {

std::chrono::milliseconds nextBackoff(std::chrono::milliseconds backoff, std::chrono::steady_clock::duration elapsed) {
  if (elapsed >= 10s) return 1s;
  return std::min<std::chrono::milliseconds>(backoff * 2, 60s);
}

namespace {

constexpr std::uint16_t kGoingAway = 1001;

// Reads the next message, or gives the error that ended the connection.
boost::asio::awaitable<Result<TunnelRequest>> nextRequest(WebSocketConnection& conn) {
  auto message = co_await conn.read();
  if (!message) co_return std::unexpected(message.error());
  // A large message is decoded off the loop, so the other activities keep running meanwhile.
  std::size_t size = message->size();
  auto decode = [text = std::move(*message)] { return json::decode<TunnelRequest>(text); };
  co_return co_await offloadIfLarge(size, std::move(decode));
}

}  // namespace

boost::asio::awaitable<Error> runTunnel(Cancellation cancel, RuntimeConfig rt, TunnelOptions options) {
  hub::Client hub(rt.BaseURL, rt.Token);
  WebSocketOptions wsOptions;
  wsOptions.handshakeLimit = options.handshakeLimit;
  wsOptions.controlLimit = options.controlLimit;
  wsOptions.maxMessageBytes = options.maxMessageBytes;
  HttpHeaders headers = hub.authorization();
  auto dialed = co_await dialWebSocket(rt.TunnelURL, std::move(headers), wsOptions);
  if (!dialed) co_return dialed.error();
  std::unique_ptr<WebSocketConnection> conn = std::move(*dialed);
  auto& tunnelState = status::node().tunnel;
  ++tunnelState.connections;
  tunnelState.connected = true;
  tunnelState.since = status::WallClock::now();
  tunnelState.lastConnected = tunnelState.since;
  std::string line = "tunnel connected to " + rt.TunnelURL;
  if (tunnelState.failedAttempts > 0) line += " after " + std::to_string(tunnelState.failedAttempts + 1) + " attempts";
  tunnelState.failedAttempts = 0;
  logLine(line);

  // A shutdown interrupts the wait for the next message (never an answer being written). A gateway
  // call in progress gets stopGrace to finish before it is cut short (and answered 502).
  Cancellation forwardCancel;
  boost::asio::steady_timer drain(co_await boost::asio::this_coro::executor);
  auto onStop = [&conn, &drain, forwardCancel, grace = options.stopGrace] {
    conn->interruptRead();
    drain.expires_after(grace);
    drain.async_wait([forwardCancel](boost::system::error_code ec) {
      if (!ec) forwardCancel.raise();
    });
  };
  auto subscription = cancel.onRaise(std::move(onStop));
  Error ended;
  while (true) {
    auto request = co_await nextRequest(*conn);
    if (!request) {
      ended = request.error();
      if (ended.kind == ErrorKind::Cancelled) co_await conn->closeGracefully(kGoingAway);
      conn->close();
      break;
    }
    if (request->Type != "req") continue;

    TunnelResponse response = co_await forwardToGateway(forwardCancel, rt.GatewayURL, std::move(*request), options.gatewayLimit);
    ++status::node().tunnelRequests[status::statusClass(static_cast<int>(response.Status))];
    auto limit = options.writeLimit + options.writePerMiB * static_cast<long>(response.Body.size() >> 20);
    MessageProducer answer = responseProducer(std::move(response));
    if (auto written = co_await conn->writeText(std::move(answer), limit); !written) {
      conn->close();
      ended = written.error();
      break;
    }
    if (cancel.raised()) {
      co_await conn->closeGracefully(kGoingAway);
      conn->close();
      ended = Error{ErrorKind::Cancelled, "the node is stopping"};
      break;
    }
  }
  tunnelState.connected = false;
  tunnelState.since = status::WallClock::now();
  co_return ended;
}

boost::asio::awaitable<void> runTunnelLoop(Cancellation cancel, RuntimeConfig rt) {
  std::chrono::milliseconds backoff = 1s;
  bool refusalLogged = false;  // the hub's refusal of the token was said once since it last changed
  auto& tunnelState = status::node().tunnel;
  while (!cancel.raised()) {
    auto start = std::chrono::steady_clock::now();
    std::uint64_t connectionsBefore = tunnelState.connections;
    Error error = co_await runTunnel(cancel, rt);
    bool connected = tunnelState.connections != connectionsBefore;
    // Whatever ended an attempt that a stop or a restart interrupted is no error of its own.
    if (cancel.raised()) co_return;
    logLine("tunnel error: " + error.message);
    tunnelState.lastError = error.message;
    if (connected) {
      refusalLogged = false;
    } else {
      ++tunnelState.failedAttempts;
      ++tunnelState.failedDials;
      bool refused = error.kind == ErrorKind::Refused && (error.code == 401 || error.code == 403);
      if (refused && !refusalLogged)
        logLine("the hub refused the node token on the tunnel handshake (status " + std::to_string(error.code) +
                "); check the token given with -token, in the configuration file or in token.txt");
      refusalLogged = refused;
    }
    backoff = nextBackoff(backoff, std::chrono::steady_clock::now() - start);
    if (co_await sleepOrCancel(backoff, cancel)) co_return;
  }
}

}  // namespace nodeclient
