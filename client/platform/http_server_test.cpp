/*
 * Tests the HTTP server at three levels: the request head parser, the chunked body decoder, and a
 * running server reached over loopback sockets. The parser and decoder tests are tables of raw
 * wire text checked against small limits, with no socket involved. The socket tests share a
 * fixture that serves an echoing handler on its own loop while the test thread plays the clients,
 * so their steps depend on order: a reply is read before the next step relies on the state it
 * proves. The final test checks only the range of the default connection cap.
 */
#include "platform/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <thread>

#include "platform/test_support.h"

using namespace nodeclient;
using namespace nodeclient::test;
namespace asio = boost::asio;

namespace {

// Small limits, so that every bound is reached with short inputs.
HttpLimits smallLimits() {
  HttpLimits l;
  l.maxHeaderBytes = 256;
  l.maxFieldBytes = 64;
  l.maxBodyBytes = 100;
  return l;
}

struct Parsed {
  HeadParse parse;
  RequestHead head;
};

// Each call fills a new head, so no field of an earlier request can show up in a later check. The
// verdict and the head are returned together, because the parser hands back the first and writes
// the second through a reference.
Parsed parse(std::string_view text, const HttpLimits& limits = smallLimits()) {
  Parsed p;
  p.parse = parseRequestHead(text, limits, p.head);
  return p;
}

}  // namespace

TEST(HttpParse, AcceptsWellFormedRequests) {
  auto p = parse("\r\nPOST /relay?x=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nX-Empty:\r\n\r\nhello");
  ASSERT_EQ(p.parse.state, HeadParse::State::Done);
  // The count takes in the empty line ahead of the request line and stops after the blank line
  // that ends the head. The five bytes of "hello" stay with the caller, to be read as the body.
  EXPECT_EQ(p.parse.consumed, std::string_view("\r\nPOST /relay?x=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nX-Empty:\r\n\r\n").size());
  EXPECT_EQ(p.head.method, "POST");
  EXPECT_EQ(p.head.target, "/relay?x=1");
  EXPECT_EQ(p.head.body, RequestHead::Body::Length);
  EXPECT_EQ(p.head.contentLength, 5u);
  EXPECT_TRUE(p.head.keepAlive);
  EXPECT_EQ(p.head.headers, (HttpHeaders{{"Host", "a"}, {"Content-Length", "5"}, {"X-Empty", ""}}));

  // Persistence follows the version unless Connection says otherwise: 1.0 closes by default, 1.1
  // stays open. Repeated lengths pass when they agree, so "3, 3" followed by "3" is one length of
  // 3. An Expect field counts only with a body to wait for, hence false in the GET row.
  struct Case {
    std::string text;
    bool keepAlive;
    RequestHead::Body body;
    bool expectContinue;
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", false, RequestHead::Body::None, false},  // no Host needed on 1.0
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, RequestHead::Body::None, false},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: x, close\r\n\r\n", false, RequestHead::Body::None, false},
      {"PUT / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:  Chunked \r\n\r\n", true, RequestHead::Body::Chunked, false},
      {"PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 3, 3\r\nContent-Length: 3\r\n\r\n", true, RequestHead::Body::Length, false},
      {"PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-Continue\r\n\r\n", true, RequestHead::Body::Length, true},
      {"GET / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n", true, RequestHead::Body::None, false},
      {"GET /caf\xC3\xA9?q=#x HTTP/1.1\r\nHost: a\r\nX: \xFF\t.\r\n\r\n", true, RequestHead::Body::None, false},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    // A fatal check, since the fields of a head that did not parse would say nothing. The streamed
    // text tells which row failed.
    ASSERT_EQ(r.parse.state, HeadParse::State::Done) << c.text;
    EXPECT_EQ(r.head.keepAlive, c.keepAlive) << c.text;
    EXPECT_EQ(r.head.body, c.body) << c.text;
    EXPECT_EQ(r.head.expectContinue, c.expectContinue) << c.text;
  }
}

// Framing a proxy in front could read differently, and heads that cannot be held, are refused.
TEST(HttpParse, RefusesWhatCannotBeFramedOrHeld) {
  // The status depends on which rule breaks. A length of 101 is one past the body limit of 100 and
  // gives 413, but a twenty-digit length too big for 64 bits is malformed and gives 400. HTTP/2.0
  // is a well-formed version that is not served, so 505, while "HTTPS/1.1" is no version at all.
  // The 305-byte line without a colon gives 431, so its size outranks its syntax.
  struct Case {
    std::string text;
    int status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n chunked\r\n\r\n", 400},  // obs-fold
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400},
      {"GET / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: -3\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},                    // HTTP/1.1 without Host
      {"GET / HTTP/1.1\nHost: a\r\n\r\n", 400},           // a bare line feed
      {"GET / HTTP/1.1\r\nHost: a\r\nX: a\x01b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: a\x7f\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400},        // a blank before the colon
      {"GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", 400},
      {"GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"G(T / HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505},
      {"GET / HTTPS/1.1\r\nHost: a\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 101\r\n\r\n", 413},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(70, 'x') + "\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\nHost: a\r\n" + std::string(5, 'x') + std::string(300, 'y') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    EXPECT_EQ(r.parse.state, HeadParse::State::Bad) << c.text;
    EXPECT_EQ(r.parse.status, c.status) << c.text;
  }
  // A head that can no longer fit is refused before it is complete.
  auto endless = parse("GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(100, 'x'));
  // The text is 128 bytes long, within the 256 allowed for a whole head. It is the 64-byte field
  // limit that is passed, although the line has not ended yet.
  EXPECT_EQ(endless.parse.state, HeadParse::State::Bad);
  EXPECT_EQ(endless.parse.status, 431);
  // Only the closing blank line is absent and no limit is passed, so the parser asks for more
  // bytes instead of refusing.
  EXPECT_EQ(parse("GET / HTTP/1.1\r\nHost: a\r\n").parse.state, HeadParse::State::Incomplete);
}

TEST(HttpParse, ChunkedBodies) {
  // Chunk sizes are hexadecimal: "A" is 10 bytes, and "65" is 101, refused on its size line alone.
  // In the row with "60" the first 96 bytes fit, then "10" announces 16 more, and 112 is over the
  // limit of 100.
  struct Case {
    std::string wire;
    // Compared only in rows whose status is 0.
    std::string body;
    int status;  // 0: complete
  } cases[] = {
      {"5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n", "hello world", 0},
      {"A\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n", "0123456789", 0},
      {"zz\r\nab\r\n0\r\n\r\n", "", 400},
      {"1\r\nab\r\n0\r\n\r\n", "a", 400},                      // data not followed by CR LF
      {"10000000000000000\r\n", "", 400},                     // does not fit 64 bits
      {"5\nhello\r\n0\r\n\r\n", "", 400},                     // a bare line feed
      {"65\r\n", "", 413},                                    // 101 bytes: over the body limit
      {"60\r\n" + std::string(0x60, 'a') + "\r\n10\r\n", std::string(0x60, 'a'), 413},
      {"0\r\n Folded: no\r\n\r\n", "", 400},
  };
  for (const auto& c : cases) {
    HttpLimits limits = smallLimits();
    ChunkedDecoder decoder(limits);
    std::string body;
    // Fed a byte at a time: no piece boundary may matter.
    for (char ch : c.wire) {
      // Stops at the first verdict, so what follows an error or the end of the body is not fed and
      // cannot change the status.
      if (decoder.done() || decoder.status() != 0) break;
      decoder.feed(std::string_view(&ch, 1), body);
    }
    EXPECT_EQ(decoder.status(), c.status) << c.wire;
    if (c.status == 0) {
      EXPECT_TRUE(decoder.done()) << c.wire;
      EXPECT_EQ(body, c.body) << c.wire;
    }
  }
}

namespace {

// serveHttp on a loop of its own thread, with a handler that echoes the body.
class HttpServerTest : public ::testing::Test {
 protected:
  void start(HttpServerOptions options) {
    // Set before the loop starts, because the coroutine reads it on the other thread.
    port_ = freePort();
    // The "got " prefix gives the clients something to wait for even when the request had no body.
    HttpHandler handler = [](HttpServerRequest req) -> asio::awaitable<HttpServerReply> {
      co_return HttpServerReply{200, {{"Content-Type", "text/plain"}}, "got " + req.body};
    };
    // The handler and options are copied into the lambda, as this call returns while the server is
    // still running. The port and the cancellation are reached through the fixture, which
    // therefore has to outlive the loop.
    serving_.start(port_, [this, handler, options]() -> asio::awaitable<void> {
      // Named first: a braced temporary handed to a coroutine inside co_await is destroyed twice by
      // this compiler.
      HostPort where{"127.0.0.1", std::to_string(port_)};
      std::string address = "127.0.0.1:" + std::to_string(port_);
      (void)co_await serveHttp(address, where, handler, options, serving_.cancel);
    });
  }
  int port_ = 0;
  ServingLoop serving_;  // last: stopped before the members its work uses go
};

}  // namespace

TEST_F(HttpServerTest, ContinueThenBodyAndRefusalsCloseTheConnection) {
  start({});
  Client c(port_);
  c.send("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  // The body is held back until the interim answer arrives. A server that waited for the body
  // first would leave both sides waiting.
  EXPECT_EQ(c.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("body");
  EXPECT_NE(c.readUntil("got body").find("got body"), std::string::npos);

  // The second row declares a huge body but sends one byte of it, so the 413 has to come from the
  // declared length and not from counting what arrives.
  struct Case {
    std::string request, statusLine;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(65'600, 'x') + "\r\n\r\n", "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000000000000\r\n\r\nx", "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& k : cases) {
    // A new connection for each row, since a refusal ends the one it came on.
    Client bad(port_);
    bad.send(k.request);
    std::string got = bad.readAll();  // the server closes after its reply
    EXPECT_TRUE(got.starts_with(k.statusLine)) << got.substr(0, 80);
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos);
  }
  Client after(port_);
  after.send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(after.readAll().find("200 OK"), std::string::npos);  // still serving
}

TEST_F(HttpServerTest, PastTheCapTheOldestIdleConnectionMakesRoom) {
  HttpServerOptions options;
  options.maxConnections = 2;
  start(options);
  Client first(port_), second(port_);
  // Served one after the other, so the first falls idle before the second. Having read a reply
  // also proves that the server has accepted the connection and counts it towards the cap of 2.
  for (Client* c : {&first, &second}) {
    c->send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_NE(c->readUntil("got ").find("got "), std::string::npos);
  }
  std::this_thread::sleep_for(50ms);  // both idle now, the first the longest
  Client third(port_);
  third.send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(third.readAll().find("200 OK"), std::string::npos);
  // The earlier reply ended with "got ", its whole body, and was already read. An empty result
  // therefore means a plain close with no further answer.
  EXPECT_EQ(first.readAll(), "");  // closed to make room
  // Sent on the same connection as before: making room cost one idle connection, not both.
  second.send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(second.readAll().find("200 OK"), std::string::npos);
}

TEST(HttpServerLimits, CapFollowsTheDescriptorLimit) {
  // The value depends on the process's limits on the machine at hand, so only its bounds can be
  // checked.
  std::size_t cap = defaultMaxConnections();
  EXPECT_GE(cap, 8u);
  EXPECT_LE(cap, 4096u);
}
