/*
 * Exercises the WebSocket client against in-process hubs whose handlers write raw frames to the
 * socket, so framing the client must reject can be sent byte for byte. Most tests go through one
 * helper that dials, reads a single message and returns either that message or the error that
 * ended the connection. What the hub saw comes back through captured locals, while elapsed time is
 * checked against limits kept far above the client's own.
 */
#include "platform/websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <thread>

#include "platform/test_support.h"

using namespace nodeclient;
using namespace nodeclient::test;
namespace asio = boost::asio;

namespace {

// The 1024-byte cap lets a 1025-byte message exceed it by exactly one.
WebSocketOptions shortLimits() {
  WebSocketOptions o;
  o.handshakeLimit = 300ms;
  o.controlLimit = 300ms;
  o.maxMessageBytes = 1024;
  return o;
}

// Dials url and reads one message (or the error that ended the connection).
Result<std::string> dialAndRead(const std::string& url, WebSocketOptions options = shortLimits()) {
  // Captures nothing and takes both arguments by value, so they live in the coroutine frame across
  // every suspension.
  return runOnLoop([](std::string url, WebSocketOptions options) -> asio::awaitable<Result<std::string>> {
    auto conn = co_await dialWebSocket(url, {}, options);
    if (!conn) co_return std::unexpected(conn.error());
    // A failed dial and a failed read come back alike as the error; the connection is destroyed
    // when this coroutine ends, after the read has finished.
    co_return co_await (*conn)->read();
  }(url, options));
}

}  // namespace

TEST(WebSocket, AssemblesFragmentsAndAnswersPingsMeanwhile) {
  // Stays -1 until a frame arrives. It is stored after the payload has been read, so seeing it
  // change also makes pong readable from the test's thread.
  std::atomic<int> pongOpcode{-1};
  std::string pong;
  RawHub hub([&](int fd) {
    // 0x01 starts a text message without the final bit, 0x89 is a complete ping, and 0x80 is the
    // final continuation. The ping between the fragments must not disturb "hel" + "lo".
    RawHub::send(fd, RawHub::frame(0x01, "hel") + RawHub::frame(0x89, "ping!") + RawHub::frame(0x80, "lo"));
    int op;
    if (RawHub::readFrame(fd, op, pong)) pongOpcode = op;
    RawHub::closedWithin(fd, 2s);
  });
  auto got = dialAndRead(hub.url());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "hello");
  // The read can return before the hub has recorded the pong, so wait up to 100 x 10 ms.
  for (int i = 0; i < 100 && pongOpcode < 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pongOpcode, 0xA);
  EXPECT_EQ(pong, "ping!");
}

// Whatever ends a connection from the hub's side, the node answers with its close frame and then
// closes the connection itself within the control limit, even when the hub stays silent.
TEST(WebSocket, EndingsAreAnsweredAndBounded) {
  // Close payloads start with a big-endian code: 0x0FA0 is 4000 and is echoed, while 0x03EA is
  // 1002 (protocol error), 0x03EF is 1007 (bad text) and 0x03F1 is 1009 (too big). The received
  // 0x03ED is 1005, which may never appear on the wire.
  struct Case {
    const char* name;
    std::string hubSends;
    std::string replyPayload;  // what the node's close frame carries
    ErrorKind kind;
  } cases[] = {
      {"close with a code", RawHub::frame(0x88, std::string("\x0f\xa0", 2)), std::string("\x0f\xa0", 2), ErrorKind::Closed},
      {"close without a code", RawHub::frame(0x88, ""), "", ErrorKind::Closed},
      {"reserved opcode", RawHub::frame(0x83, ""), "\x03\xea", ErrorKind::Failed},
      {"RSV bit", RawHub::frame(0xC1, "a"), "\x03\xea", ErrorKind::Failed},
      {"masked frame", std::string("\x81\x81\x01\x02\x03\x04\x60", 7), "\x03\xea", ErrorKind::Failed},
      {"long control frame", RawHub::frame(0x89, std::string(126, 'p')), "\x03\xea", ErrorKind::Failed},
      {"fragmented control frame", RawHub::frame(0x09, "p"), "\x03\xea", ErrorKind::Failed},
      {"bad close code", RawHub::frame(0x88, std::string("\x03\xed", 2)), "\x03\xea", ErrorKind::Failed},
      {"invalid UTF-8 text", RawHub::frame(0x81, "a\xC0\xA0"), "\x03\xef", ErrorKind::Failed},
      {"message over the limit", RawHub::frame(0x82, std::string(1025, 'x')), "\x03\xf1", ErrorKind::Failed},
  };
  for (const auto& c : cases) {
    std::string reply;
    int replyOpcode = -1;
    std::atomic<bool> closed{false};
    {
      // The inner scope destroys the hub before the plain variables its handler writes are checked
      // below.
      RawHub hub([&](int fd) {
        RawHub::send(fd, c.hubSends);
        RawHub::readFrame(fd, replyOpcode, reply);
        closed = RawHub::closedWithin(fd, 1500ms);  // the hub itself never closes
      });
      auto started = Clock::now();
      auto got = dialAndRead(hub.url());
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind, c.kind) << c.name << ": " << got.error().message;
      // Shorter than the hub's 1500 ms wait, so the hub giving up cannot be what ended the read.
      EXPECT_LT(Clock::now() - started, 1200ms) << c.name;
    }
    EXPECT_EQ(replyOpcode, 0x8) << c.name;
    EXPECT_EQ(reply, c.replyPayload) << c.name;
    EXPECT_TRUE(closed) << c.name;
  }
}

TEST(WebSocket, DialGivesUpOnASilentHub) {
  // Holds the socket for 3 s, longer than the 2 s bound below, so only the client's own 300 ms
  // handshake limit can end the dial in time.
  RawHub hub([](int fd) { RawHub::closedWithin(fd, 3s); }, /*handshake=*/false);
  auto started = Clock::now();
  auto got = dialAndRead(hub.url());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::TimedOut) << got.error().message;
  EXPECT_LT(Clock::now() - started, 2s);
}

TEST(WebSocket, DialFailuresBeforeAnyTraffic) {
  // In turn: wrong scheme, user information, a space in the host, no scheme. The Invalid kind
  // tells these apart from a refused connection.
  for (const char* url : {"http://127.0.0.1:1/t", "ws://u:p@127.0.0.1:1/t", "ws://a b/t", "127.0.0.1:1"}) {
    auto got = dialAndRead(url);
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().kind, ErrorKind::Invalid) << url << ": " << got.error().message;
    EXPECT_TRUE(got.error().message.starts_with("malformed ws or wss URL")) << got.error().message;
  }
}

// A hub that stops reading cannot hold a write, nor a pong, beyond its limit.
TEST(WebSocket, WritesAndPongsHaveDeadlines) {
  RawHub quiet([](int) { std::this_thread::sleep_for(2s); });  // reads nothing
  auto started = Clock::now();
  auto written = runOnLoop([](std::string url) -> asio::awaitable<Result<void>> {
    auto conn = co_await dialWebSocket(url, {}, shortLimits());
    if (!conn) co_return std::unexpected(conn.error());
    // 64 MiB is far more than the socket buffers take, so the write stalls once they fill.
    co_return co_await (*conn)->writeText(wholeMessage(std::string(64u << 20, 'x')), 300ms);
  }(quiet.url()));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, ErrorKind::TimedOut) << written.error().message;
  EXPECT_LT(Clock::now() - started, 3s);

  RawHub pinger([](int fd) {
    // Pings, and never a read of the pongs: the node's pongs pile up until they can no longer be written.
    std::string burst;
    // 125 bytes is the largest payload a control frame may carry; with its 2-byte header, a burst
    // is 127,000 bytes.
    for (int i = 0; i < 1000; ++i) burst += RawHub::frame(0x89, std::string(125, 'p'));
    for (int i = 0; i < 200; ++i) {
      pollfd p{fd, POLLOUT, 0};
      // A full second without room to send means the node has stopped reading, so more pings are
      // pointless.
      if (::poll(&p, 1, 1000) <= 0) break;
      // MSG_NOSIGNAL turns a connection closed by the node into an error instead of a SIGPIPE that
      // would kill the test process; EAGAIN just uses up one round.
      if (::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) break;
    }
    RawHub::closedWithin(fd, 3s);
  });
  // No data message ever comes, so the read can end only with an error, here the expired pong
  // write.
  auto got = dialAndRead(pinger.url());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::TimedOut) << got.error().message;
}
