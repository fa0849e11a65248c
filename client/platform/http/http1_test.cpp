#include "platform/http/http1.h"

#include <gtest/gtest.h>

using namespace nodeclient;
using namespace nodeclient::http1;

namespace {

// Small limits, so that every bound is reached with short inputs.
Limits smallLimits() {
  Limits l;
  l.maxHeaderBytes = 256;
  l.maxFieldBytes = 64;
  l.maxBodyBytes = 100;
  l.maxStartLineBytes = 40;
  l.maxFields = 8;
  return l;
}

// "GET / HTTP/1.1", then n fields ("Host" first), then the empty line when ended.
std::string headWithFields(int n, bool ended = true) {
  std::string out = "GET / HTTP/1.1\r\nHost: a\r\n";
  for (int i = 1; i < n; ++i) out += "F:\r\n";
  return ended ? out + "\r\n" : out;
}

struct Request {
  Parse parse;
  RequestHead head;
};

Request request(std::string_view text, const Limits& limits = smallLimits()) {
  Request r;
  r.parse = parseRequest(text, limits, r.head);
  return r;
}

struct Response {
  Parse parse;
  ResponseHead head;
};

Response response(std::string_view text, const Limits& limits = smallLimits()) {
  Response r;
  r.parse = parseResponse(text, limits, r.head);
  return r;
}

// "GET / HTTP/1.1", a Host and padding fields of at most 55 bytes each, to exactly size bytes with the
// empty line.
std::string headOfSize(std::size_t size) {
  std::string out = "GET / HTTP/1.1\r\nHost: a\r\n";
  while (out.size() + 2 < size) {
    std::size_t room = size - 2 - out.size();  // for "P: " + pad + "\r\n"
    std::size_t pad = room > 60 ? 50 : room - 5;
    out += "P: " + std::string(pad, 'p') + "\r\n";
  }
  return out + "\r\n";
}

}  // namespace

TEST(Http1Request, AcceptsWellFormedRequests) {
  std::string text = "\r\nPOST /relay?x=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nX-Empty:\r\n\r\n";
  auto p = request(text + "hello");
  ASSERT_EQ(p.parse.state, State::Done);
  EXPECT_EQ(p.parse.consumed, text.size());
  EXPECT_EQ(p.head.method, "POST");
  EXPECT_EQ(p.head.target, "/relay?x=1");
  EXPECT_EQ(p.head.body, Body::Length);
  EXPECT_EQ(p.head.contentLength, 5u);
  EXPECT_TRUE(p.head.keepAlive);
  EXPECT_EQ(p.head.headers, (HttpHeaders{{"Host", "a"}, {"Content-Length", "5"}, {"X-Empty", ""}}));

  struct Case {
    std::string text;
    bool keepAlive;
    Body body;
    bool expectContinue;
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", false, Body::None, false},  // no Host needed on 1.0
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, Body::None, false},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: x, close\r\n\r\n", false, Body::None, false},
      {"PUT / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:  Chunked \r\n\r\n", true, Body::Chunked, false},
      {"PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 3, 3\r\nContent-Length: 3\r\n\r\n", true, Body::Length, false},
      {"PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 003\r\n\r\n", true, Body::Length, false},
      {"PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", true, Body::None, false},
      {"PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-Continue\r\n\r\n", true, Body::Length, true},
      {"GET / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n", true, Body::None, false},
      {"PUT / HTTP/1.0\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n", false, Body::Length, false},
      {"GET /caf\xC3\xA9?q=#x HTTP/1.1\r\nHost: a\r\nX: \xFF\t.\r\n\r\n", true, Body::None, false},
  };
  for (const auto& c : cases) {
    auto r = request(c.text);
    ASSERT_EQ(r.parse.state, State::Done) << c.text;
    EXPECT_EQ(r.head.keepAlive, c.keepAlive) << c.text;
    EXPECT_EQ(r.head.body, c.body) << c.text;
    EXPECT_EQ(r.head.expectContinue, c.expectContinue) << c.text;
  }
}

// Framing a proxy in front could read differently, and heads that cannot be held, are refused.
TEST(Http1Request, RefusesWhatCannotBeFramedOrHeld) {
  struct Case {
    std::string text;
    Fault fault;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n\r\n", Fault::TransferEncoding},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n\r\n", Fault::TransferEncoding},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n\r\n", Fault::TransferEncoding},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", Fault::TransferEncoding},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n chunked\r\n\r\n", Fault::FoldedLine},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", Fault::TransferEncoding},
      {"GET / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", Fault::TransferEncoding},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", Fault::ContentLength},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: -3\r\n\r\n", Fault::ContentLength},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 18446744073709551616\r\n\r\n", Fault::ContentLength},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", Fault::Host},
      {"GET / HTTP/1.1\r\n\r\n", Fault::Host},  // HTTP/1.1 without Host
      {"GET / HTTP/1.1\nHost: a\r\n\r\n", Fault::LineEnding},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: a\x01b\r\n\r\n", Fault::FieldValue},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: a\x7f\r\n\r\n", Fault::FieldValue},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", Fault::FieldValue},  // a CR alone
      {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", Fault::FieldName},  // a blank before the colon
      {"GET / HTTP/1.1\r\nHost: a\r\n: a\r\n\r\n", Fault::FieldName},
      {"GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", Fault::Malformed},
      {"GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", Fault::Malformed},
      {"GET  / HTTP/1.1\r\nHost: a\r\n\r\n", Fault::Malformed},
      {"G(T / HTTP/1.1\r\nHost: a\r\n\r\n", Fault::Malformed},
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", Fault::Version},
      {"GET / HTTP/1.2\r\nHost: a\r\n\r\n", Fault::Version},
      {"GET / HTTPS/1.1\r\nHost: a\r\n\r\n", Fault::Malformed},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 101\r\n\r\n", Fault::BodyTooLarge},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(70, 'x') + "\r\n\r\n", Fault::FieldTooLarge},
      {"GET / HTTP/1.1\r\nHost: a\r\n" + std::string(5, 'x') + std::string(300, 'y') + "\r\n\r\n", Fault::HeadTooLarge},
      // Framing lists with an empty element, which a proxy in front may count differently.
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: ,5\r\n\r\n", Fault::ContentLength},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 5,,5\r\n\r\n", Fault::ContentLength},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 5,\r\n\r\n", Fault::ContentLength},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 5,\r\n\r\n", Fault::ContentLength},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length:\r\n\r\n", Fault::ContentLength},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked,\r\n\r\n", Fault::TransferEncoding},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: ,chunked\r\n\r\n", Fault::TransferEncoding},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding:\r\n\r\n", Fault::TransferEncoding},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\nTransfer-Encoding: chunked\r\n\r\n", Fault::TransferEncoding},
      // Lines ended by LF alone: refused at once, not waited for.
      {"GET / HTTP/1.1\nHost: a\n\n", Fault::LineEnding},
      {"GET / HTTP/1.1\n", Fault::LineEnding},
      {"\r\n\nGET / HTTP/1.1\r\n", Fault::LineEnding},
      // The request line: 40 bytes at most here (64 KiB by default), complete or not.
      {"GET /" + std::string(27, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", Fault::StartLineTooLarge},
      {"GET /" + std::string(27, 'a') + " HTTP/1.1", Fault::StartLineTooLarge},
  };
  for (const auto& c : cases) {
    auto r = request(c.text);
    EXPECT_EQ(r.parse.state, State::Bad) << c.text;
    EXPECT_EQ(static_cast<int>(r.parse.fault), static_cast<int>(c.fault)) << c.text;
  }
  auto value = request("GET / HTTP/1.1\r\nHost: a\r\nX-Y: a\x01\r\n\r\n");
  EXPECT_EQ(value.parse.detail, "X-Y");
  EXPECT_EQ(value.parse.byte, '\x01');
  EXPECT_EQ(request("GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2, 2\r\n\r\n").parse.detail,
            "1, 2, 2");
}

// Every limit at its edge: just below, at, just above; whole heads and heads still coming.
TEST(Http1Request, LimitsAtTheirEdges) {
  struct Case {
    std::string text;
    State state;
    Fault fault = Fault::None;
  } cases[] = {
      {headOfSize(255), State::Done},
      {headOfSize(256), State::Done},
      {headOfSize(257), State::Bad, Fault::HeadTooLarge},
      {headOfSize(256).substr(0, 254), State::Incomplete},  // not ended, within the limit
      {headOfSize(300).substr(0, 256), State::Incomplete},
      {headOfSize(300).substr(0, 257), State::Bad, Fault::HeadTooLarge},
      // A field line of 63, 64 and 65 bytes, whole or still coming (its CR already in).
      {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(60, 'x') + "\r\n\r\n", State::Done},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(61, 'x') + "\r\n\r\n", State::Done},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(62, 'x') + "\r\n\r\n", State::Bad, Fault::FieldTooLarge},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(61, 'x') + "\r", State::Incomplete},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(62, 'x'), State::Bad, Fault::FieldTooLarge},
      // A request line of 39, 40 and 41 bytes.
      {"GET /" + std::string(25, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", State::Done},
      {"GET /" + std::string(26, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", State::Done},
      {"GET /" + std::string(26, 'a') + " HTTP/1.1\r", State::Incomplete},
      {"GET /" + std::string(26, 'a') + " HTTP/1.1", State::Incomplete},
      {"GET /" + std::string(27, 'a') + " HTTP/1.1", State::Bad, Fault::StartLineTooLarge},
      // 8 fields (the limit here), 9, and 9 whose head has not ended: refused without waiting for its end.
      {headWithFields(8), State::Done},
      {headWithFields(9), State::Bad, Fault::TooManyFields},
      {headWithFields(9, false), State::Bad, Fault::TooManyFields},
      {headWithFields(8, false) + "F:", State::Incomplete},
      // A declared body of 99, 100 and 101 bytes.
      {"PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 99\r\n\r\n", State::Done},
      {"PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n", State::Done},
      {"PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 101\r\n\r\n", State::Bad, Fault::BodyTooLarge},
  };
  for (const auto& c : cases) {
    auto r = request(c.text);
    EXPECT_EQ(r.parse.state, c.state) << c.text.size() << ": " << c.text;
    EXPECT_EQ(static_cast<int>(r.parse.fault), static_cast<int>(c.fault)) << c.text;
  }
  // The largest body the default limits accept.
  Limits defaults;
  auto largest = request("PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 67108864\r\n\r\n", defaults);
  ASSERT_EQ(largest.parse.state, State::Done);
  EXPECT_EQ(largest.head.contentLength, 64u << 20);
  EXPECT_EQ(request("PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 67108865\r\n\r\n", defaults).parse.fault,
            Fault::BodyTooLarge);
}

TEST(Http1Response, ReadsHeadsTheWayAUserAgentMust) {
  struct Case {
    std::string text;
    int minor, status;
    std::string reason;
    HttpHeaders headers;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nA: 1\r\nB:  two words \r\n\r\n", 1, 200, "OK", {{"A", "1"}, {"B", "two words"}}},
      {"HTTP/1.0 404 Not Found\nA: 1\n\n", 0, 404, "Not Found", {{"A", "1"}}},  // LF alone ends a line
      {"HTTP/1.1 204\r\n\r\n", 1, 204, "", {}},                                  // no blank, no reason
      {"HTTP/1.1 204 \r\n\r\n", 1, 204, "", {}},
      {"HTTP/1.1 200 OK\r\nA: x\r\n  y \r\nB:\r\n\tz\r\nC: c\r\n \r\n\r\n", 1, 200, "OK",
       {{"A", "x y"}, {"B", "z"}, {"C", "c"}}},  // folded lines joined with one space
      {"HTTP/1.1 599 \xE9t\xE9\r\nX: \x80\r\n\r\n", 1, 599, "\xE9t\xE9", {{"X", "\x80"}}},
  };
  for (const auto& c : cases) {
    auto r = response(c.text + "body");
    ASSERT_EQ(r.parse.state, State::Done) << c.text;
    EXPECT_EQ(r.parse.consumed, c.text.size()) << c.text;
    EXPECT_EQ(r.head.minorVersion, c.minor) << c.text;
    EXPECT_EQ(r.head.status, c.status) << c.text;
    EXPECT_EQ(r.head.reason, c.reason) << c.text;
    EXPECT_EQ(r.head.headers, c.headers) << c.text;
  }
  EXPECT_EQ(response("HTTP/1.1 200 OK\r\nA: 1\r\n").parse.state, State::Incomplete);
}

TEST(Http1Response, RefusesHeadsThatCannotBeTrusted) {
  struct Case {
    std::string text;
    Fault fault;
    std::string detail;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n continued\r\n\r\n", Fault::Malformed, ""},  // a fold with nothing before it
      {"\r\nHTTP/1.1 200 OK\r\n\r\n", Fault::Malformed, ""},
      {"HTTP/2.0 200 OK\r\n\r\n", Fault::Version, ""},
      {"HTTP/1.1 000 X\r\n\r\n", Fault::Status, "000"},
      {"HTTP/1.1 099 X\r\n\r\n", Fault::Status, "099"},
      {"HTTP/1.1 600 X\r\n\r\n", Fault::Status, "600"},
      {"HTTP/1.1 20 OK\r\n\r\n", Fault::Malformed, ""},
      {"HTTP/1.1 200OK\r\n\r\n", Fault::Malformed, ""},
      {"HTTP/1.1 200 O\x01K\r\n\r\n", Fault::Malformed, ""},
      {"ICY 200 OK\r\n\r\n", Fault::Malformed, ""},
      {"HTTP/1.1 200 OK\r\nA b: c\r\n\r\n", Fault::FieldName, ""},
      {"HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", Fault::Malformed, ""},
      {"HTTP/1.1 200 OK\r\nContent-Type: text/html\rSet-Cookie: injected=1\r\n\r\n", Fault::FieldValue, "Content-Type"},
      {std::string("HTTP/1.1 200 OK\r\nX-A: a\0b\r\n\r\n", 29), Fault::FieldValue, "X-A"},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(300, 'x') + "\r\n\r\n", Fault::HeadTooLarge, ""},
  };
  for (const auto& c : cases) {
    auto r = response(c.text);
    EXPECT_EQ(r.parse.state, State::Bad) << c.text;
    EXPECT_EQ(static_cast<int>(r.parse.fault), static_cast<int>(c.fault)) << c.text;
    EXPECT_EQ(r.parse.detail, c.detail) << c.text;
  }
}

// How each answer's body is framed, or why it cannot be read.
TEST(Http1Response, Framing) {
  struct Case {
    std::string fields;
    Body body;
    std::uint64_t length;
    bool keepAlive;
    Fault fault = Fault::None;
    std::string detail = "";
    int status = 200;
    std::string method = "GET";
    std::string version = "HTTP/1.1";
  } cases[] = {
      {"Content-Length: 3\r\n", Body::Length, 3, true},
      {"Content-Length: 3, 3\r\nContent-Length: 3\r\n", Body::Length, 3, true},
      {"Content-Length: 00000000000000000000003\r\n", Body::Length, 3, true},
      {"Content-Length: 18446744073709551615\r\n", Body::Length, 18446744073709551615u, true},  // the largest
      {"Content-Length: 18446744073709551616\r\n", Body::None, 0, false, Fault::ContentLength, "18446744073709551616"},
      {"Content-Length: 3\r\nContent-Length: 4\r\n", Body::None, 0, false, Fault::ContentLength, "3, 4"},
      {"Content-Length: 3, 4\r\n", Body::None, 0, false, Fault::ContentLength, "3, 4"},
      {"Content-Length: 3,\r\n", Body::None, 0, false, Fault::ContentLength, "3,"},
      {"Content-Length: +3\r\n", Body::None, 0, false, Fault::ContentLength, "+3"},
      {"", Body::UntilClose, 0, false},
      {"Transfer-Encoding: chunked\r\n", Body::Chunked, 0, true},
      {"Transfer-Encoding: gzip, chunked\r\n", Body::Chunked, 0, true},
      {"Transfer-Encoding: x-gzip\r\nTransfer-Encoding: chunked\r\n", Body::Chunked, 0, true},
      {"Transfer-Encoding: chunked,\r\n", Body::Chunked, 0, true},  // empty elements passed over
      {"Transfer-Encoding:\r\nTransfer-Encoding: chunked\r\n", Body::Chunked, 0, true},
      {"Transfer-Encoding: chunked, gzip\r\n", Body::None, 0, false, Fault::TransferEncoding, "chunked, gzip"},
      {"Transfer-Encoding: br, chunked\r\n", Body::None, 0, false, Fault::TransferEncoding, "br, chunked"},
      {"Transfer-Encoding: gzip\r\n", Body::None, 0, false, Fault::TransferEncoding, "gzip"},
      {"Transfer-Encoding:\r\n", Body::None, 0, false, Fault::TransferEncoding, ""},
      // chunked overrules a length, and the connection is not used again.
      {"Transfer-Encoding: chunked\r\nContent-Length: 99\r\n", Body::Chunked, 0, false},
      // No body, whatever the fields say.
      {"Content-Length: 10\r\n", Body::None, 0, true, Fault::None, "", 200, "HEAD"},
      {"Content-Length: x\r\nTransfer-Encoding: br\r\n", Body::None, 0, true, Fault::None, "", 204},
      {"Content-Length: 10\r\n", Body::None, 0, true, Fault::None, "", 304},
      {"", Body::None, 0, true, Fault::None, "", 100},
      {"Connection: upgrade\r\n", Body::None, 0, false, Fault::None, "", 101},
      // Whether the connection carries another exchange.
      {"Content-Length: 0\r\n", Body::Length, 0, false, Fault::None, "", 200, "GET", "HTTP/1.0"},
      {"Content-Length: 0\r\nConnection: Keep-Alive\r\n", Body::Length, 0, true, Fault::None, "", 200, "GET", "HTTP/1.0"},
      {"Content-Length: 0\r\nConnection: x, close\r\n", Body::Length, 0, false},
  };
  for (const auto& c : cases) {
    std::string text = c.version + " " + std::to_string(c.status) + " X\r\n" + c.fields + "\r\n";
    auto r = response(text, Limits{});
    ASSERT_EQ(r.parse.state, State::Done) << text;
    ResponseFraming f = frameResponse(r.head, c.method);
    EXPECT_EQ(static_cast<int>(f.fault), static_cast<int>(c.fault)) << text;
    EXPECT_EQ(f.detail, c.detail) << text;
    if (c.fault != Fault::None) continue;
    EXPECT_EQ(f.body, c.body) << text;
    EXPECT_EQ(f.length, c.length) << text;
    EXPECT_EQ(f.keepAlive, c.keepAlive) << text;
    EXPECT_EQ(f.transferGzip, c.fields.find("gzip") != std::string::npos) << text;
  }
}

namespace {

struct Decoded {
  std::string body;
  ChunkError error;
  bool done;
  std::size_t used;
};

// Fed a byte at a time: no piece boundary may matter.
Decoded decode(std::string_view wire, const Rules& rules, const Limits& limits = smallLimits()) {
  ChunkedDecoder decoder(limits, rules);
  Decoded d{"", ChunkError::None, false, 0};
  for (char ch : wire) {
    if (decoder.done() || decoder.error() != ChunkError::None) break;
    d.used += decoder.feed(std::string_view(&ch, 1), d.body);
  }
  d.error = decoder.error();
  d.done = decoder.done();
  return d;
}

}  // namespace

TEST(Http1Chunked, Bodies) {
  std::string hundred(100, 'a');
  std::string fiveTrailers;  // 275 bytes: past the head limit of 256
  for (int i = 0; i < 5; ++i) fiveTrailers += "T: " + std::string(50, 't') + "\r\n";
  struct Case {
    std::string wire;
    std::string body;  // when complete
    ChunkError error;
    bool response = false;  // read by the response rules
  } cases[] = {
      {"5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n", "hello world", ChunkError::None},
      {"A\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n", "0123456789", ChunkError::None},
      {"3 ; a = \"q \\\" d\" ;b\r\nabc\r\n0;c=1\r\n\r\n", "abc", ChunkError::None},
      {"00000000000000003\r\nabc\r\n0\r\n\r\n", "abc", ChunkError::None},  // leading zeros
      {"zz\r\nab\r\n0\r\n\r\n", "", ChunkError::Malformed},
      {"1\r\nab\r\n0\r\n\r\n", "a", ChunkError::Malformed},  // data not followed by CR LF
      {"10000000000000000\r\n", "", ChunkError::Malformed},  // does not fit 64 bits
      {"5\nhello\r\n0\r\n\r\n", "", ChunkError::Malformed},  // a bare line feed
      {"3 \r\nabc\r\n0\r\n\r\n", "", ChunkError::Malformed},  // a blank without an extension
      {"3;\r\nabc\r\n0\r\n\r\n", "", ChunkError::Malformed},  // an extension without a name
      {"3;a=\r\nabc\r\n0\r\n\r\n", "", ChunkError::Malformed},
      {"3;a=\"x\r\nabc\r\n0\r\n\r\n", "", ChunkError::Malformed},
      {"3;a=\"\x01\"\r\nabc\r\n0\r\n\r\n", "", ChunkError::Malformed},
      {"3x\r\nabc\r\n0\r\n\r\n", "", ChunkError::Malformed},
      {"0\r\n Folded: no\r\n\r\n", "", ChunkError::Malformed},
      {"0\r\nNo colon\r\n\r\n", "", ChunkError::Malformed},
      // The body limit (100 here): at it, and one past, in one chunk or across two.
      {"64\r\n" + hundred + "\r\n0\r\n\r\n", hundred, ChunkError::None},
      {"65\r\n", "", ChunkError::BodyTooLarge},
      {"63\r\n" + hundred.substr(1) + "\r\n1\r\na\r\n0\r\n\r\n", hundred, ChunkError::None},
      {"60\r\n" + std::string(0x60, 'a') + "\r\n5\r\n", "", ChunkError::BodyTooLarge},
      {"FFFFFFFFFFFFFFFF\r\n", "", ChunkError::BodyTooLarge},
      // A size line of 4096 bytes with its line end, and one more.
      {"1;a=" + std::string(4090, 'b') + "\r\nx\r\n0\r\n\r\n", "x", ChunkError::None},
      {"1;a=" + std::string(4091, 'b') + "\r\nx\r\n0\r\n\r\n", "", ChunkError::SizeLineTooLong},
      // A trailer line of 64 bytes (the field limit), one more, and trailers past the head limit.
      {"0\r\nT: " + std::string(61, 't') + "\r\n\r\n", "", ChunkError::None},
      {"0\r\nT: " + std::string(62, 't') + "\r\n\r\n", "", ChunkError::TrailerTooLarge},
      {"0\r\n" + fiveTrailers + "\r\n", "", ChunkError::TrailerTooLarge},
      // The response rules: a line feed alone ends a line, and a folded trailer continues the one before.
      {"3;x=y\nabc\n0\nTrailer: t\n more\n\n", "abc", ChunkError::None, true},
      {"0\r\n folded\r\n\r\n", "", ChunkError::Malformed, true},  // nothing before it to continue
      {"3\r\nabc\n0\n\r\n", "abc", ChunkError::None, true},
      // ... but not after data that ends in CR: the size took the CR of the line end.
      {"4\r\nabc\r\n0\r\n\r\n", "", ChunkError::Malformed, true},
  };
  for (const auto& c : cases) {
    auto d = decode(c.wire, c.response ? kResponseRules : kRequestRules);
    EXPECT_EQ(static_cast<int>(d.error), static_cast<int>(c.error)) << c.wire.substr(0, 60);
    EXPECT_EQ(d.done, c.error == ChunkError::None) << c.wire.substr(0, 60);
    if (c.error == ChunkError::None) {
      EXPECT_EQ(d.body, c.body) << c.wire.substr(0, 60);
      EXPECT_EQ(d.used, c.wire.size()) << c.wire.substr(0, 60);
    }
  }
  // What follows the body is not taken.
  ChunkedDecoder decoder(smallLimits(), kRequestRules);
  std::string body;
  std::string_view wire = "2\r\nab\r\n0\r\n\r\nGET / HTTP/1.1\r\n";
  EXPECT_EQ(decoder.feed(wire, body), wire.find("GET"));
  EXPECT_TRUE(decoder.done());
}

// The head reader given the bytes as a read buffer gathers them, a few at a time: the same outcome as
// the whole bytes at once, wherever the pieces are cut (an empty line split from a CR, leading empty
// lines cut in two), and a new head read after each one done with.
TEST(Http1HeadReader, PiecesReadAsTheWhole) {
  std::string requests[] = {
      "\r\n\r\nPOST /r HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi",
      "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(61, 'x') + "\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(62, 'x') + "\r\n\r\n",  // a field past its limit
      headOfSize(256),
      headOfSize(257),
      "GET / HTTP/1.1\r\nHost: a\nX: 1\r\n\r\n",  // a bare line feed
      "\r\n\nGET / HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\n\r",  // not ended yet
  };
  for (const auto& text : requests) {
    RequestHead whole;
    Parse once = parseRequest(text, smallLimits(), whole);
    for (std::size_t step : {1, 2, 3}) {
      HeadReader reader(smallLimits());
      RequestHead head;
      Parse p;
      for (std::size_t end = step; p.state == State::Incomplete && end < text.size() + step; end += step)
        p = reader.read(std::string_view(text).substr(0, std::min(end, text.size())), head);
      EXPECT_EQ(p.state, once.state) << step << ": " << text;
      EXPECT_EQ(p.fault, once.fault) << step << ": " << text;
      EXPECT_EQ(p.consumed, once.consumed) << step << ": " << text;
      if (once.state == State::Done) {
        EXPECT_EQ(head.headers, whole.headers) << step << ": " << text;
      }
    }
  }

  // An interim answer, then the final one: the same reader reads both, each from its own first byte.
  std::string interim = "HTTP/1.1 100 Continue\r\n\r\n", final = "HTTP/1.1 200 OK\r\nA: 1\r\n\r\n";
  HeadReader reader(smallLimits());
  ResponseHead head;
  EXPECT_EQ(reader.read(interim.substr(0, 10), head).state, State::Incomplete);
  Parse first = reader.read(interim + final.substr(0, 5), head);
  ASSERT_EQ(first.state, State::Done);
  EXPECT_EQ(head.status, 100);
  std::string rest = (interim + final).substr(first.consumed);
  EXPECT_EQ(reader.read(rest.substr(0, 20), head).state, State::Incomplete);
  Parse second = reader.read(rest, head);
  ASSERT_EQ(second.state, State::Done);
  EXPECT_EQ(second.consumed, final.size());
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers, (HttpHeaders{{"A", "1"}}));
}

// The word-at-a-time search for a byte a field value may not hold finds what the byte rule finds,
// wherever the byte stands (in a whole word or in the tail) and whatever comes around it.
TEST(FieldValueBytesTest, FirstBadByteMatchesTheByteRule) {
  for (int b = 0; b < 256; ++b) {
    for (std::size_t at = 0; at < 19; ++at) {
      for (char around : {'a', '\t', '\x80', '\xff'}) {
        std::string value(19, around);
        value[at] = static_cast<char>(b);
        std::size_t want = std::string_view::npos;
        for (std::size_t i = 0; i < value.size() && want == std::string_view::npos; ++i)
          if (!nodeclient::isFieldValueByte(static_cast<unsigned char>(value[i]))) want = i;
        ASSERT_EQ(nodeclient::firstBadValueByte(value), want) << "byte " << b << " at " << at;
        ASSERT_EQ(nodeclient::isValidHeaderValue(value), want == std::string_view::npos);
      }
    }
  }
}
