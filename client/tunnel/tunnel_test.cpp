/*
 * Checks the tunnel mostly from the outside: runTunnel is driven to its end against a hub scripted
 * frame by frame on a loopback socket, with a small HTTP server as the gateway where a request is
 * to be forwarded. The hub script decides when to send, read, stall or half-close, and the test
 * then compares the error that ended the connection and the answers the hub collected. Backoff,
 * header names and message sizes are checked by direct calls, without a connection. The time
 * limits run on the real clock, so the durations in a test have to keep their order relative to
 * each other.
 */
#include "tunnel/tunnel.h"

#include <gtest/gtest.h>

#include "platform/test_support.h"
#include "tunnel/forwarder.h"

using namespace nodeclient;
using namespace nodeclient::test;
namespace asio = boost::asio;

TEST(Tunnel, BackoffDoublesAfterQuickFailuresAndResetsAfterLongConnections) {
  // The cases sit on the edges of both rules: 32 s would double to 64 s and is capped at 60 s,
  // while an attempt of 9999 ms still doubles and one of 10 s goes back to 1 s whatever the
  // backoff was.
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
  // A space or a non-ASCII byte leaves the whole name as it came, so the x after the hyphen in the
  // last such case stays lower case too. Empty parts around hyphens are kept, not collapsed.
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
  // The tunnel dials TunnelURL; from the client built on this base URL it takes just the
  // authorization headers, so nothing has to listen here.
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
  // The port stays zero, so bind picks a free one and getsockname reads it back into the same
  // struct for the tunnel URL. The kernel completes the TCP connection from the listen backlog,
  // which leaves the opening handshake as the step that waits.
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
    // Must outlast the 1900 ms checked below; otherwise the hub going away could end the write in
    // place of the limit.
    std::this_thread::sleep_for(2s);  // and never reads the answer
  });
  TunnelOptions options;
  options.writeLimit = 300ms;
  // At the default of 1 s per MiB, the 32 MiB answer would raise the limit to 32.3 s.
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
  // Six times this size exceeds the default 64 MiB bound, so the answer is first counted exactly;
  // x needs no escaping, so it then stays as it is.
  constexpr std::size_t size = 32u << 20;
  TestServer gateway([](const ReceivedRequest&, TestConn& conn) {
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
      // Waiting for the first frame places the half-close after the answer has begun. The gateway
      // call is over by then, so the reader's endCall finds nothing to abort and the worker
      // returns the reader's error once the write is done.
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
  // The 3 bytes are the body's closing quote, the closing brace and the line feed.
  EXPECT_EQ(received.size(), head.size() + size + 3);
  EXPECT_TRUE(received.starts_with(head) && received.ends_with("x\"}\n"));
}

// The size counted before an answer is written is the size written, whatever the body's bytes.
TEST(TunnelMessages, SizeCountedIsTheSizeWritten) {
  const std::string bodies[] = {"",
                                "plain",
                                std::string(3000, '\x01'),
                                "<>&\"\\ \n\t \xE2\x80\xA8 \xC3\xA9 \xFF\xC3",
                                std::string(2u << 20, 'a') + "\x7F\x1F"};
  for (const auto& body : bodies) {
    // The quote in the rid makes the head need escaping as well, not just the body.
    TunnelResponse response{"res", "r\"1", 200, {{"content-type", "text/plain"}}, body};
    std::string message;
    MessageProducer produce = responseProducer(response);
    // The budget is compared with the whole output, which is never emptied here: past 4096 bytes
    // each further call asks for a slice of 1, so the long bodies also test that the smallest
    // slice still advances. The null key leaves the text unmasked.
    while (!produce(message, 4096, nullptr)) {
    }
    EXPECT_EQ(messageSize(response), message.size()) << body.substr(0, 40);
    EXPECT_LE(message.size(), largestMessageSize(response));
  }
}

// An answer whose message would pass the bound goes out as a 502 saying so, and the tunnel carries on:
// edges of a plain body (one escaped byte each) and of control bytes (six each).
TEST(Tunnel, AnAnswerLargerThanAMessageMayBeIsA502) {
  constexpr std::size_t kBound = 4096;
  const std::string head = R"({"type":"res","rid":"r","status":200,"headers":{"content-type":"text/plain"},"body":")";
  // The head is 85 bytes, so 4096 - 85 - 3 leaves 4008 for the escaped body. That is 668 control
  // bytes at six each, exactly the bound; one more gives 4102, and one plain byte more gives 4097.
  const std::size_t plainFits = kBound - head.size() - 3;
  struct Case {
    std::string body;
    bool fits;
  } cases[] = {
      {std::string(plainFits, 'a'), true},
      {std::string(plainFits + 1, 'a'), false},
      {std::string(plainFits / 6, '\x01'), true},
      {std::string(plainFits / 6 + 1, '\x01'), false},
  };
  std::vector<std::string> bodies;
  for (const auto& c : cases) bodies.push_back(c.body);
  TestServer gateway([&bodies](const ReceivedRequest& req, TestConn& conn) {
    // The path carries the case's index: "/2" selects bodies[2].
    const std::string& body = bodies[std::stoul(req.target().substr(1))];
    conn.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
              body);
    return true;
  });
  std::vector<std::string> answers;
  {
    RawHub hub([&](int fd) {
      for (std::size_t i = 0; i < std::size(cases); ++i) {
        RawHub::send(fd, RawHub::frame(0x81, R"({"type":"req","rid":"r","method":"GET","path":"/)" + std::to_string(i) + "\"}"));
        int op;
        std::string payload;
        // The next request goes out after this answer is read, so answers[i] belongs to cases[i],
        // and a 502 that ended the connection would leave the list short.
        if (!RawHub::readFrame(fd, op, payload)) return;
        answers.push_back(payload);
      }
    });
    TunnelOptions options;
    options.maxMessageBytes = kBound;
    runOnLoop(runTunnel(Cancellation(), configFor(hub.port(), gateway.port()), options));
  }
  // Stops the test on a short list, because the loop below indexes answers by case.
  ASSERT_EQ(answers.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].fits) {
      EXPECT_EQ(answers[i].size(), head.size() + json::escapedSize(cases[i].body) + 3) << i;
      EXPECT_LE(answers[i].size(), kBound) << i;
      EXPECT_TRUE(answers[i].starts_with(head)) << i;
    } else {
      EXPECT_TRUE(answers[i].starts_with(R"({"type":"res","rid":"r","status":502,)")) << answers[i];
      EXPECT_NE(answers[i].find("answer too large for the tunnel: its message would be "), std::string::npos) << answers[i];
      EXPECT_NE(answers[i].find("bytes, more than 4096 bytes"), std::string::npos) << answers[i];
    }
  }
}
