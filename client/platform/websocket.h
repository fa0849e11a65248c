#pragma once
// A WebSocket client connection ("ws" or "wss"), dialled straight to the URL's host (never through a
// proxy), with TCP keep-alive on and, for "wss", TLS 1.2 or newer with the certificate and host name
// verified against the system's roots. No subprotocol, no extension, no cookies. While a read is pending
// the connection answers pings with pongs and a close frame with a close frame of the same code.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/http_client.h"

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;

  // The next data message, text or binary alike.
  virtual boost::asio::awaitable<Result<std::string>> read() = 0;

  // Writes one text message; gives up (and closes the connection) when it is not written within limit.
  virtual boost::asio::awaitable<Result<void>> writeText(std::string message, std::chrono::milliseconds limit) = 0;

  // Closes the network connection at once, without a closing handshake.
  virtual void close() = 0;
};

struct WebSocketOptions {
  std::chrono::milliseconds handshakeLimit{30'000};  // dial, TLS and opening handshake together
  std::size_t maxMessageBytes = 64u << 20;
};

// Dials url (scheme "ws" or "wss" in any letter case; no user information) with the extra request
// headers. Fails before any traffic for another scheme, a URL that does not parse or user information.
boost::asio::awaitable<Result<std::unique_ptr<WebSocketConnection>>> dialWebSocket(std::string url,
                                                                                   HttpHeaders headers,
                                                                                   WebSocketOptions options = {});
