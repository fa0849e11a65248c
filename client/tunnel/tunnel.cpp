#include "tunnel/tunnel.h"

#include "hub/api.h"
#include "platform/log.h"
#include "platform/timer.h"
#include "platform/websocket.h"
#include "tunnel/forwarder.h"
#include "tunnel/messages.h"

using namespace std::chrono_literals;

std::chrono::milliseconds nextBackoff(std::chrono::milliseconds backoff, std::chrono::steady_clock::duration elapsed) {
  if (elapsed >= 10s) return 1s;
  return std::min<std::chrono::milliseconds>(backoff * 2, 60s);
}

boost::asio::awaitable<Error> runTunnel(const Cancellation& cancel, const RuntimeConfig& rt, TunnelOptions options) {
  HttpHeaders headers;
  headers.emplace_back("Authorization", hub::bearer(rt.Token));
  WebSocketOptions wsOptions;
  wsOptions.handshakeLimit = options.handshakeLimit;
  wsOptions.maxMessageBytes = options.maxMessageBytes;
  auto dialed = co_await dialWebSocket(rt.TunnelURL, std::move(headers), wsOptions);
  if (!dialed) co_return dialed.error();
  std::unique_ptr<WebSocketConnection> conn = std::move(*dialed);

  while (true) {
    auto message = co_await conn->read();
    if (!message) {
      conn->close();
      co_return message.error();
    }
    auto request = json::decode<TunnelRequest>(*message);
    if (!request) {
      conn->close();
      co_return request.error();
    }
    if (request->Type != "req") continue;

    TunnelResponse response = co_await forwardToGateway(cancel, rt.GatewayURL, std::move(*request));
    std::string answer = json::toJsonLine(response);
    auto limit = options.writeLimit + std::chrono::seconds(answer.size() >> 20);
    if (auto written = co_await conn->writeText(std::move(answer), limit); !written) {
      conn->close();
      co_return written.error();
    }
  }
}

boost::asio::awaitable<void> runTunnelLoop(Cancellation cancel, RuntimeConfig rt) {
  std::chrono::milliseconds backoff = 1s;
  while (!cancel.raised()) {
    auto start = std::chrono::steady_clock::now();
    Error error = co_await runTunnel(cancel, rt);
    logLine("tunnel error: " + error.message);
    backoff = nextBackoff(backoff, std::chrono::steady_clock::now() - start);
    if (co_await sleepOrCancel(backoff, cancel)) co_return;
  }
}
