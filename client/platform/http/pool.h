#pragma once
// The HTTP client's kept-alive connections: one connection (plain or TLS) and the pool of idle ones on
// an event loop. An idle connection is watched, so that its server's close or bytes nobody asked for
// drop it before it is used again.

#include <boost/asio/buffer.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "platform/base/byte_buffer.h"
#include "platform/http/dial.h"
#include "platform/http/http1.h"

namespace nodeclient {

// Heads of the answers read on a connection are bounded as a whole; a single field may take all of it.
inline constexpr std::size_t kMaxAnswerHead = 1u << 20;
inline constexpr http1::Limits kAnswerLimits{.maxHeaderBytes = kMaxAnswerHead, .maxFieldBytes = kMaxAnswerHead,
                                             .maxStartLineBytes = kMaxAnswerHead};

// One connection to an origin (or a proxy), plain or TLS.
struct Conn {
  std::string key;
  std::unique_ptr<TcpStream> plain;
  std::unique_ptr<TlsStream> tls;
  ByteBuffer in;
  std::chrono::steady_clock::time_point idleSince;

  // While the connection is idle a wait for it to turn readable is pending: the server's close or
  // bytes nobody asked for make it useless. Each wait and each taking of the connection moves the
  // generation on, so a wait that ends after the connection was taken knows it is stale.
  std::uint64_t watchGeneration = 0;
  // Answer bytes read since the request was written: the first read's bytes are acknowledged the
  // kernel's way, and later reads ask for prompt acknowledgement (see ackPromptly).
  unsigned readsSinceWrite = 0;

  TcpStream& lowest() { return tls ? tls->next_layer() : *plain; }

  // A read that needs more of the answer than the first read brought acknowledges what has come at
  // once, and what comes next. A server that writes an answer's head and its body apart with Nagle's
  // algorithm on holds the body until the head is acknowledged, and a delayed ACK would cost it 40 ms
  // on every kept-alive exchange. The kernel leaves quick-ACK mode whenever we send, so this holds
  // until the next request is written. An answer that arrives in one read costs no extra call.
  void ackPromptly() {
    if (++readsSinceWrite != 2) return;
    int on = 1;
    ::setsockopt(lowest().socket().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  }

  // The stream's own operations, whichever the stream is; they make no coroutine frame of their own.
  template <class Token>
  auto asyncReadSome(boost::asio::mutable_buffer into, Token&& token) {
    ackPromptly();
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer b) {
          if (tls) {
            tls->async_read_some(b, std::move(handler));
          } else {
            plain->async_read_some(b, std::move(handler));
          }
        },
        token, into);
  }

  template <class Buffers, class Token>
  auto asyncWrite(const Buffers& buffers, Token&& token) {
    readsSinceWrite = 0;
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls) {
            boost::asio::async_write(*tls, b, std::move(handler));
          } else {
            boost::asio::async_write(*plain, b, std::move(handler));
          }
        },
        token, buffers);
  }

  // Called by whoever holds the connection (an exchange, the pool), once nothing is pending on it.
  void close() {
    boost::system::error_code ignored;
    lowest().socket().close(ignored);
  }
};

// The connections kept alive on one event loop.
class Transport final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  static constexpr std::size_t kMaxIdle = 128;
  static constexpr std::chrono::seconds kMaxIdleAge{90};

  explicit Transport(boost::asio::execution_context& context) : boost::asio::execution_context::service(context) {}

  // A kept-alive connection for key that is still usable, or null. The check here sees what the watch
  // has not handled yet: a close or bytes already waiting.
  std::shared_ptr<Conn> take(const std::string& key);

  // Takes back a connection whose exchange is over and that may be used again.
  void give(std::shared_ptr<Conn> conn);

 private:
  void watch(const std::shared_ptr<Conn>& conn);
  static bool quiet(Conn& conn);
  static void endWatch(Conn& conn);
  // Closes an idle connection, its watch cancelled first: nothing is pending on it when it closes.
  static void drop(Conn& conn);
  void shutdown() override;

  std::list<std::shared_ptr<Conn>> idle_;  // oldest first
};

}  // namespace nodeclient
