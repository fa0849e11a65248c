#include "platform/ws/websocket.h"

#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/test_support.h"

using namespace nodeclient;
using namespace nodeclient::test;
namespace asio = boost::asio;

namespace {

WebSocketOptions shortLimits() {
  WebSocketOptions o;
  o.handshakeLimit = 300ms;
  o.controlLimit = 300ms;
  o.maxMessageBytes = 1024;
  return o;
}

// Dials url and reads one message (or the error that ended the connection).
Result<std::string> dialAndRead(const std::string& url, WebSocketOptions options = shortLimits()) {
  return runOnLoop([](std::string url, WebSocketOptions options) -> asio::awaitable<Result<std::string>> {
    auto conn = co_await dialWebSocket(url, {}, options);
    if (!conn) co_return std::unexpected(conn.error());
    co_return co_await (*conn)->read();
  }(url, options));
}

}  // namespace

TEST(WebSocket, AssemblesFragmentsAndAnswersPingsMeanwhile) {
  std::atomic<int> pongOpcode{-1};
  std::string pong;
  RawHub hub([&](int fd) {
    RawHub::send(fd, RawHub::frame(0x01, "hel") + RawHub::frame(0x89, "ping!") + RawHub::frame(0x80, "lo"));
    int op;
    if (RawHub::readFrame(fd, op, pong)) pongOpcode = op;
    RawHub::closedWithin(fd, 2s);
  });
  auto got = dialAndRead(hub.url());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "hello");
  for (int i = 0; i < 100 && pongOpcode < 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pongOpcode, 0xA);
  EXPECT_EQ(pong, "ping!");
}

// Whatever ends a connection from the hub's side, the node answers with its close frame and then
// closes the connection itself within the control limit, even when the hub stays silent. One case for
// each way a read ends; the frame rules behind each code are the codec's (frame_test.cpp).
TEST(WebSocket, EndingsAreAnsweredAndBounded) {
  struct Case {
    const char* name;
    std::string hubSends;
    std::string replyPayload;  // what the node's close frame carries
    ErrorKind kind;
  } cases[] = {
      {"close with a code", RawHub::frame(0x88, std::string("\x0f\xa0", 2)), std::string("\x0f\xa0", 2), ErrorKind::Closed},
      {"close without a code", RawHub::frame(0x88, ""), "", ErrorKind::Closed},
      {"reserved opcode", RawHub::frame(0x83, ""), "\x03\xea", ErrorKind::Failed},
      {"64-bit length with its top bit", std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10), "\x03\xea",
       ErrorKind::Failed},
      {"bad close code", RawHub::frame(0x88, std::string("\x03\xed", 2)), "\x03\xea", ErrorKind::Failed},
      {"invalid UTF-8 text", RawHub::frame(0x81, "a\xC0\xA0"), "\x03\xef", ErrorKind::Failed},
      {"message over the limit", RawHub::frame(0x82, std::string(1025, 'x')), "\x03\xf1", ErrorKind::Failed},
  };
  for (const auto& c : cases) {
    std::string reply;
    int replyOpcode = -1;
    std::atomic<bool> closed{false};
    {
      RawHub hub([&](int fd) {
        RawHub::send(fd, c.hubSends);
        RawHub::readFrame(fd, replyOpcode, reply);
        closed = RawHub::closedWithin(fd, 1500ms);  // the hub itself never closes
      });
      auto started = Clock::now();
      auto got = dialAndRead(hub.url());
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind, c.kind) << c.name << ": " << got.error().message;
      EXPECT_LT(Clock::now() - started, 1200ms) << c.name;
    }
    EXPECT_EQ(replyOpcode, 0x8) << c.name;
    EXPECT_EQ(reply, c.replyPayload) << c.name;
    EXPECT_TRUE(closed) << c.name;
  }
}

TEST(WebSocket, DialGivesUpOnASilentHub) {
  RawHub hub([](int fd) { RawHub::closedWithin(fd, 3s); }, /*handshake=*/false);
  auto started = Clock::now();
  auto got = dialAndRead(hub.url());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::TimedOut) << got.error().message;
  EXPECT_LT(Clock::now() - started, 2s);
}

TEST(WebSocket, DialFailuresBeforeAnyTraffic) {
  for (const char* url : {"http://127.0.0.1:1/t", "ws://u:secret@127.0.0.1:1/t", "ws://a b/t", "127.0.0.1:1"}) {
    auto got = dialAndRead(url);
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().kind, ErrorKind::Invalid) << url << ": " << got.error().message;
    EXPECT_TRUE(got.error().message.starts_with("malformed ws or wss URL")) << got.error().message;
    EXPECT_EQ(got.error().message.find("secret"), std::string::npos) << got.error().message;  // masked
  }
}

// A stop or a restart does not wait out the dial's limit: a hub that accepts the connection and then
// says nothing, in the opening handshake or in TLS, is given up as soon as the cancellation comes.
TEST(WebSocket, DialEndsWhenCancelled) {
  for (const char* scheme : {"ws", "wss"}) {
    RawHub hub([](int fd) { RawHub::closedWithin(fd, 3s); }, /*handshake=*/false);
    std::string url = scheme + hub.url().substr(2);
    auto started = Clock::now();
    auto got = runOnLoop([](std::string url) -> asio::awaitable<Result<std::string>> {
      Cancellation cancel;
      asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
      timer.async_wait([cancel](boost::system::error_code) { cancel.raise(); });
      WebSocketOptions options;  // a 30 s limit
      HttpHeaders headers;
      auto conn = co_await dialWebSocket(url, headers, options, cancel);
      if (!conn) co_return std::unexpected(conn.error());
      co_return std::string("connected");
    }(url));
    ASSERT_FALSE(got) << scheme;
    EXPECT_EQ(got.error().kind, ErrorKind::Cancelled) << got.error().message;
    EXPECT_EQ(got.error().message, "dial " + url + ": cancelled");
    EXPECT_LT(Clock::now() - started, 1s) << scheme;
  }
}

// A hub that stops reading cannot hold a write, nor a pong, beyond its limit.
TEST(WebSocket, WritesAndPongsHaveDeadlines) {
  RawHub quiet([](int) { std::this_thread::sleep_for(2s); });  // reads nothing
  auto started = Clock::now();
  auto written = runOnLoop([](std::string url) -> asio::awaitable<Result<void>> {
    auto conn = co_await dialWebSocket(url, {}, shortLimits());
    if (!conn) co_return std::unexpected(conn.error());
    co_return co_await (*conn)->writeText(wholeMessage(std::string(64u << 20, 'x')), 300ms);
  }(quiet.url()));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, ErrorKind::TimedOut) << written.error().message;
  EXPECT_LT(Clock::now() - started, 3s);

  RawHub pinger([](int fd) {
    // Pings, and never a read of the pongs: the node's pongs pile up until they can no longer be written.
    std::string burst;
    for (int i = 0; i < 1000; ++i) burst += RawHub::frame(0x89, std::string(125, 'p'));
    for (int i = 0; i < 200; ++i) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 1000) <= 0) break;
      if (::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) break;
    }
    RawHub::closedWithin(fd, 3s);
  });
  auto got = dialAndRead(pinger.url());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::TimedOut) << got.error().message;
}

namespace {

// The node's opening handshake request, read byte by byte up to its blank line.
std::string readRequestHead(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
  return head;
}

// A 101 answer to request whose head (status line, fields and blank line) is exactly size bytes: a
// padding field makes up the difference.
std::string answerOfSize(const std::string& request, std::size_t size) {
  auto at = request.find("Sec-WebSocket-Key: ");
  std::string key = request.substr(at + 19, request.find("\r\n", at) - at - 19) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  char accept[64];
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(accept), digest, SHA_DIGEST_LENGTH);
  std::string head = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n") +
                     "Sec-WebSocket-Accept: " + accept + "\r\nX-Pad: ";
  head += std::string(size - head.size() - 4, 'p');
  return head + "\r\n\r\n";
}

}  // namespace

// The answer's head is bounded by its bytes, whether they come in one piece or in many: up to the
// bound (blank line included) it is taken, one byte more is refused.
TEST(WebSocket, HandshakeAnswerBoundIsOnItsBytes) {
  constexpr std::size_t bound = kMaxHandshakeAnswerBytes;
  struct Case {
    std::size_t size;
    bool accepted;
  } cases[] = {{bound - 1, true}, {bound, true}, {bound + 1, false}, {2 * bound, false}};
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{0}, std::size_t{1000}}) {  // 0: all at once
      std::string label = std::to_string(c.size) + (piece ? " in pieces" : " at once");
      RawHub hub(
          [&](int fd) {
            // A frame follows the head at once: what comes after the blank line is the first read's.
            std::string out = answerOfSize(readRequestHead(fd), c.size) + RawHub::frame(0x81, "after");
            int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            for (std::size_t at = 0; at < out.size(); at += piece ? piece : out.size()) {
              RawHub::send(fd, std::string_view(out).substr(at, piece ? piece : out.size()));
              if (piece) std::this_thread::sleep_for(1ms);
            }
            RawHub::closedWithin(fd, 2s);
          },
          /*handshake=*/false);
      auto got = dialAndRead(hub.url());
      if (c.accepted) {
        ASSERT_TRUE(got) << label << ": " << got.error().message;
        EXPECT_EQ(*got, "after") << label;
      } else {
        ASSERT_FALSE(got) << label;
        EXPECT_NE(got.error().message.find("the answer's header is larger than 65536 bytes"), std::string::npos)
            << label << ": " << got.error().message;
      }
    }
  }
}

// Each handshake answer that is not right says what is wrong with it.
TEST(WebSocket, HandshakeAnswerFaultsAreNamed) {
  struct Case {
    std::string answer;  // {accept} stands for the right Sec-WebSocket-Accept value
    std::string error;
  } cases[] = {
      {"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", "the answer has no Sec-WebSocket-Accept"},
      {"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: AAAA\r\n\r\n",
       "wrong Sec-WebSocket-Accept"},
      {"HTTP/1.1 101 OK\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n",
       "the answer has no Upgrade: websocket"},
  };
  for (const auto& c : cases) {
    RawHub hub(
        [&](int fd) {
          std::string request = readRequestHead(fd);
          std::string right = answerOfSize(request, 200);
          auto at = right.find("Sec-WebSocket-Accept: ") + 22;
          std::string accept = right.substr(at, right.find("\r\n", at) - at);
          std::string answer = c.answer;
          if (auto slot = answer.find("{accept}"); slot != std::string::npos) answer.replace(slot, 8, accept);
          RawHub::send(fd, answer);
          RawHub::closedWithin(fd, 2s);
        },
        /*handshake=*/false);
    auto got = dialAndRead(hub.url());
    ASSERT_FALSE(got) << c.error;
    EXPECT_TRUE(got.error().message.ends_with("handshake: " + c.error)) << got.error().message;
  }
}

// The writer's close frame while a read waits: the read ends within the control limit of it, by the
// clock, whether the hub goes quiet or keeps sending; the hub gets the close frame.
TEST(WebSocket, CloseDuringAReadEndsItWithinTheLimit) {
  for (bool flood : {false, true}) {
    std::string reply;
    int op = -1;
    std::atomic<bool> stop{false};
    RawHub hub([&](int fd) {
      RawHub::readFrame(fd, op, reply);
      std::string burst;
      for (int i = 0; i < 16; ++i) burst += RawHub::frame(0x82, std::string(100, 'x'));
      while (flood && !stop) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 100) > 0 && ::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL) < 0) break;
      }
      RawHub::closedWithin(fd, 1500ms);
    });
    auto started = Clock::now();
    auto got = runOnLoop([](std::string url) -> asio::awaitable<Result<std::string>> {
      auto dialed = co_await dialWebSocket(url, {}, shortLimits());
      if (!dialed) co_return std::unexpected(dialed.error());
      std::shared_ptr<WebSocketConnection> conn = std::move(*dialed);
      auto closer = [](std::shared_ptr<WebSocketConnection> conn) -> asio::awaitable<void> {
        co_await conn->closeGracefully(1001);
      };
      auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor, closer(conn), asio::detached);
      co_return co_await conn->read();
    }(hub.url()));
    stop = true;
    ASSERT_FALSE(got) << flood;
    EXPECT_EQ(got.error().kind, ErrorKind::Closed) << got.error().message;
    EXPECT_LT(Clock::now() - started, 900ms) << flood;  // the dial, then at most 300 ms
    EXPECT_EQ(op, 0x8);
    EXPECT_EQ(reply, std::string("\x03\xe9", 2));
  }
}

namespace {

// Reads the node's frames a few KiB at a time, pausing between reads, so that the node's writes of
// large frames are done in many pieces.
class SlowFrameReader {
 public:
  explicit SlowFrameReader(int fd) : fd_(fd) {}
  // The next frame (unmasked); false when the connection ended first.
  bool next(int& opcode, std::string& payload) {
    if (!need(2)) return false;
    auto b = [this](std::size_t i) { return static_cast<unsigned char>(buf_[i]); };
    std::uint64_t len = b(1) & 0x7F;
    std::size_t at = 2;
    if (len == 126) {
      if (!need(4)) return false;
      len = (b(2) << 8) | b(3);
      at = 4;
    } else if (len == 127) {
      if (!need(10)) return false;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | b(2 + i);
      at = 10;
    }
    if (!need(at + 4 + len)) return false;
    opcode = b(0) & 0x0F;
    payload = buf_.substr(at + 4, len);
    for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(payload[i] ^ buf_[at + (i & 3)]);
    buf_.erase(0, at + 4 + len);
    return true;
  }

 private:
  bool need(std::size_t n) {
    char chunk[4096];
    while (buf_.size() < n) {
      std::this_thread::sleep_for(20us);
      ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  }
  int fd_;
  std::string buf_;
};

}  // namespace

// One writer at a time: while a long message goes out in 1 MiB frames, each written in many pieces
// because the hub reads slowly, the hub's pings are answered between the frames, never inside one. The
// hub parses all it gets: the message arrives whole and every pong carries its ping's data, in order.
TEST(WebSocket, PongsGoBetweenFramesNeverInsideOne) {
  constexpr int pings = 100;
  std::string text(16u << 20, 'a');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  std::string assembled;
  std::vector<std::string> pongs;
  int pongsAmidFrames = 0;  // pongs that came before the message's last frame
  bool framingOk = true;
  RawHub hub([&](int fd) {
    int small = 64 << 10;  // the kernel buffers little of what the node writes
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::thread pinger([fd] {
      for (int i = 0; i < pings; ++i) {
        RawHub::send(fd, RawHub::frame(0x89, "ping " + std::to_string(i)));
        std::this_thread::sleep_for(2ms);
      }
    });
    SlowFrameReader frames(fd);
    int op;
    std::string payload;
    while (framingOk && (assembled.size() < text.size() || static_cast<int>(pongs.size()) < pings)) {
      if (!frames.next(op, payload)) break;
      if (op == 0x1 || op == 0x0) {
        assembled += payload;
      } else if (op == 0xA) {
        pongs.push_back(payload);
        if (assembled.size() < text.size()) ++pongsAmidFrames;
      } else {
        framingOk = false;
      }
    }
    pinger.join();
    RawHub::send(fd, RawHub::frame(0x88, std::string("\x03\xe8", 2)));
    RawHub::closedWithin(fd, 2s);
  });
  auto written = runOnLoop([](std::string url, std::string text) -> asio::awaitable<Result<void>> {
    WebSocketOptions options = shortLimits();
    options.controlLimit = 2s;
    auto dialed = co_await dialWebSocket(url, {}, options);
    if (!dialed) co_return std::unexpected(dialed.error());
    std::shared_ptr<WebSocketConnection> conn = std::move(*dialed);
    auto reader = [](std::shared_ptr<WebSocketConnection> conn) -> asio::awaitable<void> {
      for (;;) {
        auto message = co_await conn->read();
        if (!message) break;
      }
      co_return;
    };
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, reader(conn), asio::detached);
    co_return co_await conn->writeText(wholeMessage(std::move(text)), 30s);
  }(hub.url(), text));
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_TRUE(framingOk) << "a frame the node never meant to write: a pong inside a frame";
  EXPECT_TRUE(assembled == text) << "message of " << assembled.size() << " bytes, not the one written";
  ASSERT_EQ(pongs.size(), static_cast<std::size_t>(pings));
  EXPECT_GT(pongsAmidFrames, 0) << "the pings never met the message's frames";
  for (int i = 0; i < pings; ++i) EXPECT_EQ(pongs[i], "ping " + std::to_string(i));
}
