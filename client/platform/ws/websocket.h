#pragma once
// A WebSocket client connection (RFC 6455, "ws" or "wss"), dialled straight to the URL's host (never
// through a proxy), with no-delay on and, for "wss", TLS 1.2 or newer with the certificate and host
// name verified against the system's roots. No subprotocol, no extension, no cookies.
//
// A hub that vanishes is noticed by TCP keep-alive: probes after keepAliveIdle without traffic, every
// keepAliveInterval, and after keepAliveProbes unanswered ones the connection ends; data the hub does
// not acknowledge ends it within the same time (TCP_USER_TIMEOUT). So a dead hub shows within about a
// minute, never the operating system's two hours.
//
// One reader and one writer: at most one read() at a time (one coroutine reads), and at most one of
// writeText() and closeGracefully() at a time (one coroutine writes); the two may run at the same time.
// While it reads, the connection handles control frames itself: a ping is answered with a pong of the
// same data, written within 1 second once the frame being written (if any) is out, never inside it; a
// pong is ignored; a close frame is answered with a close frame of the same code (none when it carried
// none), at once, or when the caller says so (deferCloseReply). A hub that breaks the framing rules gets
// a close frame with 1002 (1007 for text that is not UTF-8, 1009 for a message over the limit). After
// its own close frame the connection waits at most 1 second in all, by the clock and whatever the hub
// still sends, for the hub to close, then ends; the read then reports why it ended. Every wait of a
// write has a deadline; a read has none. A read that fails leaves a write in progress alone (a hub
// that only half-closed still takes it); a write that fails, or times out, ends the connection. Ending
// cancels what is pending; only close() closes the socket.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/cancel.h"
#include "platform/base/error.h"
#include "platform/base/xor_key.h"
#include "platform/http/http.h"

namespace nodeclient {

// Produces the next piece of a message: appends about budget bytes (or fewer) to out and gives true
// once the message is complete. Lets a large message be written without being held whole. With a key,
// what it appends is masked as it is written, the byte at offset i of out with key[i % 4] (the frame's
// mask, so that its payload is written once); without one, it is left as it is.
using MessageProducer = std::function<bool(std::string& out, std::size_t budget, const unsigned char* key)>;

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;

  // The next data message, text or binary alike. An error of kind Closed means the connection was
  // closed: by the hub (close frame or TCP close) or by this side.
  virtual boost::asio::awaitable<Result<std::string>> read() = 0;

  // Writes one text message, in frames of up to frameBytes; fails (and closes the connection) when the
  // whole message is not written within limit. Pongs may go out between its frames.
  virtual boost::asio::awaitable<Result<void>> writeText(MessageProducer produce, std::chrono::milliseconds limit) = 0;

  // Starts the closing handshake with code (no reason text); when the hub's close frame is waiting for
  // its reply, that reply (the hub's code) is what goes out instead. The connection then ends within 1
  // second: with a read in progress, that read waits for the hub to close and then reports the end;
  // otherwise this call does the waiting.
  virtual boost::asio::awaitable<void> closeGracefully(std::uint16_t code) = 0;

  // True once a close frame from the hub was read whose reply has not gone out (deferCloseReply).
  virtual bool closeReplyPending() const = 0;

  // Ends the connection without a closing handshake: a read or write in progress is cancelled, and
  // none starts any more. The socket stays open for close().
  virtual void stop() = 0;

  // Closes the socket, ending the connection first. Only the owner calls it, once no read or write is
  // in progress: a descriptor closed under a pending operation may be reused at once by another
  // socket. The destructor closes it too.
  virtual void close() = 0;
};

struct WebSocketOptions {
  std::chrono::milliseconds handshakeLimit{30'000};  // name lookup, connect, TLS and opening handshake
  std::chrono::milliseconds controlLimit{1'000};     // a pong or close frame, and the close that follows
  std::size_t maxMessageBytes = 64u << 20;           // a larger incoming message fails with 1009
  std::size_t frameBytes = 1u << 20;                 // largest frame written
  // A close frame from the hub ends the read without a reply; closeGracefully sends it later.
  bool deferCloseReply = false;
  // TCP keep-alive: idle + interval x probes (60 s) after the last sign of life a dead hub is given up.
  std::chrono::seconds keepAliveIdle{15};
  std::chrono::seconds keepAliveInterval{15};
  int keepAliveProbes = 3;
};

// The largest answer head to the opening handshake (status line and fields, blank line included).
inline constexpr std::size_t kMaxHandshakeAnswerBytes = 64 * 1024;

// Dials url (scheme "ws" or "wss" in any letter case; no user information) with the extra request
// headers. Fails before any traffic for another scheme, a URL that does not parse, user information or
// a header value that is not allowed. A handshake answered with another status than 101 fails with
// kind Refused and the status as the error's code. Every step (name lookup, connect, TLS, opening
// handshake) ends at once when cancel is raised, with an error of kind Cancelled. Error texts show the
// URL with any password masked.
boost::asio::awaitable<Result<std::unique_ptr<WebSocketConnection>>> dialWebSocket(std::string url,
                                                                                   HttpHeaders headers,
                                                                                   WebSocketOptions options,
                                                                                   Cancellation cancel);

// A dial that only its deadline ends.
inline boost::asio::awaitable<Result<std::unique_ptr<WebSocketConnection>>> dialWebSocket(
    std::string url, HttpHeaders headers, WebSocketOptions options = {}) {
  return dialWebSocket(std::move(url), std::move(headers), options, Cancellation());
}

// Writes a whole text as one message.
inline MessageProducer wholeMessage(std::string text) {
  return [text = std::move(text), pos = std::size_t{0}](std::string& out, std::size_t budget,
                                                         const unsigned char* key) mutable {
    std::size_t take = std::min(budget, text.size() - pos);
    std::size_t at = out.size();
    out.append(text, pos, take);
    if (key) xorWithKey(out.data() + at, take, key, at);
    pos += take;
    return pos == text.size();
  };
}

}  // namespace nodeclient
