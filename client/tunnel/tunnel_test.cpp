#include "tunnel/tunnel.h"

#include <gtest/gtest.h>

#include "platform/test_support.h"
#include "tunnel/forwarder.h"

using namespace nodeclient;
using namespace nodeclient::test;
namespace asio = boost::asio;

TEST(Tunnel, BackoffDoublesAfterQuickFailuresAndResetsAfterLongConnections) {
  struct Case {
    std::chrono::milliseconds backoff;
    std::chrono::milliseconds elapsed;
    std::chrono::milliseconds want;
  } cases[] = {
      {1s, 0ms, 2s},      {2s, 9900ms, 4s}, {32s, 1s, 60s}, {60s, 1s, 60s},
      {60s, 10s, 1s},     // exactly ten seconds counts as long
      {8s, 10001ms, 1s},  {1s, 9999ms, 2s},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nextBackoff(c.backoff, c.elapsed), c.want) << c.backoff.count() << " " << c.elapsed.count();
}

TEST(Tunnel, HeaderNamesTakeTheirCanonicalForm) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"x-trace-id", "X-Trace-Id"}, {"CONTENT-TYPE", "Content-Type"}, {"a", "A"},
      {"x--y", "X--Y"},             {"bad name", "bad name"},          {"é-x", "é-x"},
      {"-lead", "-Lead"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalHeaderName(c.in), c.want) << c.in;
}

namespace {

RuntimeConfig configFor(int hubPort, int gatewayPort) {
  RuntimeConfig rt;
  rt.BaseURL = "http://127.0.0.1:1";
  rt.TunnelURL = "ws://127.0.0.1:" + std::to_string(hubPort) + "/tunnel";
  rt.Token = "T";
  rt.GatewayURL = "http://127.0.0.1:" + std::to_string(gatewayPort);
  rt.HeartbeatSeconds = 15;
  rt.Version = "1.0.0";
  rt.RelayAddr = "127.0.0.1:1";
  return rt;
}

}  // namespace

// A silent hub is given up after the handshake limit; the error says so.
TEST(Tunnel, HandshakeLimit) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(fd, 4), 0);  // connections are queued and never answered
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  TunnelOptions options;
  options.handshakeLimit = 200ms;
  auto started = Clock::now();
  Error error = runOnLoop(runTunnel(Cancellation(), configFor(ntohs(addr.sin_port), 1), options));
  EXPECT_EQ(error.kind, ErrorKind::TimedOut) << error.message;
  EXPECT_NE(error.message.find("timed out after 200 ms"), std::string::npos) << error.message;
  EXPECT_LT(Clock::now() - started, 2s);
  ::close(fd);
}

// A request is forwarded and answered; a hub that then stops reading cannot hold the next answer's
// write beyond the write limit.
TEST(Tunnel, AnswersThenGivesUpAWriteTheHubDoesNotRead) {
  TestServer gateway([](const ReceivedRequest& req, TestConn& conn) {
    std::string body = req.target() == "/big" ? std::string(32u << 20, 'x') : "small";
    conn.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
              body);
    return true;
  });
  std::string answer;
  RawHub hub([&](int fd) {
    RawHub::send(fd, RawHub::frame(0x81, R"({"type":"req","rid":"1","method":"GET","path":"/small"})"));
    int op;
    RawHub::readFrame(fd, op, answer);
    RawHub::send(fd, RawHub::frame(0x81, R"({"type":"req","rid":"2","method":"GET","path":"/big"})"));
    std::this_thread::sleep_for(2s);  // and never reads the answer
  });
  TunnelOptions options;
  options.writeLimit = 300ms;
  options.writePerMiB = 0ms;
  auto started = Clock::now();
  Error error = runOnLoop(runTunnel(Cancellation(), configFor(hub.port(), gateway.port()), options));
  EXPECT_EQ(answer, "{\"type\":\"res\",\"rid\":\"1\",\"status\":200,\"headers\":{\"content-type\":\"text/plain\"},\"body\":\"small\"}\n");
  EXPECT_EQ(error.kind, ErrorKind::TimedOut) << error.message;
  EXPECT_LT(Clock::now() - started, 1900ms);
}

// The hub half-closes (FIN) while a large answer is being written: the answer is written whole, then
// the connection ends, with the hub's close as the reason (not a write on a socket closed under it).
TEST(Tunnel, AHubThatHalfClosesGetsTheAnswerBeingWrittenThenTheEnd) {
  const std::size_t size = 32u << 20;
  TestServer gateway([size](const ReceivedRequest&, TestConn& conn) {
    conn.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
              std::string(size, 'x'));
    return true;
  });
  std::string received;
  Error error;
  {
    RawHub hub([&](int fd) {
      RawHub::send(fd, RawHub::frame(0x81, R"({"type":"req","rid":"1","method":"GET","path":"/big"})"));
      int op;
      std::string payload;
      if (!RawHub::readFrame(fd, op, payload)) return;
      received = payload;
      ::shutdown(fd, SHUT_WR);
      while (RawHub::readFrame(fd, op, payload)) received += payload;
    });
    error = runOnLoop(runTunnel(Cancellation(), configFor(hub.port(), gateway.port())));
  }  // the hub has read everything
  EXPECT_EQ(error.kind, ErrorKind::Closed) << error.message;
  EXPECT_EQ(error.message, "websocket: connection closed by the hub without a close frame");
  const std::string head = R"({"type":"res","rid":"1","status":200,"headers":{"content-type":"text/plain"},"body":")";
  EXPECT_EQ(received.size(), head.size() + size + 3);
  EXPECT_TRUE(received.starts_with(head) && received.ends_with("x\"}\n"));
}
