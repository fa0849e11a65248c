/*
 * Checks the behaviour of httpDo by running real exchanges with small servers on the loopback
 * address and comparing both what the caller gets back and what the server saw. Most tests script
 * a TestServer with a handler (a fixed raw answer, a stall, or a choice by request target), form a
 * request with makeRequest and run it through call, which uses a fresh event loop. Tests about
 * kept-alive connections put several calls on one loop instead, since connections are shared per
 * loop. Many tests walk a table of cases in which an empty expected error means that the call must
 * succeed.
 */
#include "platform/http/client.h"

#include "platform/test_support.h"

#include "platform/base/strings.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

using namespace nodeclient;
using namespace nodeclient::test;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The length line comes first and is computed from the body, so answer(404, "", "not here")
// declares 8 bytes. Extra header lines must each end in CRLF: the empty line that closes the head
// is appended right after them.
std::string answer(int status, std::string_view headers = "", std::string_view body = "") {
  return "HTTP/1.1 " + std::to_string(status) + " Whatever\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + std::string(headers) + "\r\n" + std::string(body);
}

// The handler holds its own copy of the bytes, so a temporary string may be passed in. Returning
// true keeps the connection open for a further request; handlers that return false have it closed.
TestServer::Handler replyWith(std::string raw) {
  return [raw](const ReceivedRequest&, TestConn& c) {
    c.send(raw);
    return true;
  };
}

// A server that never answers (until the client goes away or the server is stopped).
TestServer::Handler stall() {
  return [](const ReceivedRequest&, TestConn& c) {
    // The 10 s outlast the waits of the tests that use this handler, so there it is the client
    // that ends the exchange, by its time limit, its cancellation or the end of its loop.
    c.waitForClientClose(10s);
    return false;
  };
}

// A URL or method that does not parse is recorded as a test failure and gives an empty request;
// EXPECT is used because ASSERT cannot return from a function with a result. The headers are
// assigned as they stand rather than through setHeader, so duplicates, forbidden names and bad
// values reach httpDo untouched.
HttpRequest makeRequest(std::string method, const std::string& url, std::string body = {}, HttpHeaders headers = {}) {
  auto r = newHttpRequest(std::move(method), url, std::move(body));
  EXPECT_TRUE(r) << url << ": " << (r ? "" : r.error().message);
  if (!r) return {};
  r->headers = std::move(headers);
  return *r;
}

// Runs one call on an event loop of its own.
HttpResult call(HttpRequest request, std::chrono::milliseconds limit = 5s, const Cancellation& cancel = Cancellation()) {
  // The connection cache belongs to the loop, so two uses of this helper never share a connection.
  // A test about reuse has to await its calls inside one coroutine instead.
  asio::io_context io;
  HttpResult out;
  asio::co_spawn(io, httpDo(std::move(request), limit, cancel), [&](std::exception_ptr e, HttpResult r) {
    // An exception thrown by the coroutine leaves through io.run() and so reaches the test, rather
    // than passing for an empty result.
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  // Returns once the loop has no work left, which is after the completion handler has filled out;
  // that is why capturing the local by reference is sound.
  io.run();
  return out;
}

// Gives a readable text when there is no error, so a failed comparison shows "(no error)" instead
// of reading an empty optional.
std::string errorText(const HttpResult& r) { return r.error ? r.error->message : "(no error)"; }



// The length of 41 is passed explicitly because the data holds zero bytes, and a string built from
// the bare literal would end at the first of them. It must be kept in step with the bytes, and
// with the chunk size written out in the framing test.
const std::string kGzipped(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\xaf\xca\x2c\x50\x28\xcf\x2f\xca\x49"
    "\xe1\xca\x20\x42\x04\x00\x44\x14\xe9\x91\x36\x00\x00\x00",
    41);
// What kGzipped decodes to: three lines of 18 bytes, 54 in all. The test of the size bound relies
// on this number lying above its limit of 50.
const std::string kPlain = "hello, gzip world\nhello, gzip world\nhello, gzip world\n";


}  // namespace

// ---------------------------------------------------------------------------------------------------

TEST(HttpClient, FormsRequestsOrNamesTheProblem) {
  // An empty wantError selects the success branch. The good cases show that spaces are escaped in
  // path and query, the fragment is dropped, a bare host gets the path "/" and the method keeps
  // its letter case. The last bad case shows that a password in the URL is masked in the error
  // text.
  struct Case {
    std::string method, url, wantUrl, wantError;
  } cases[] = {
      {"get", "http://127.0.0.1:1/a b?c d#frag", "http://127.0.0.1:1/a%20b?c%20d", ""},
      {"GET", "http://h/?\xC3\xA9", "http://h/?\xC3\xA9", ""},  // a query keeps its bytes
      {"PROPFIND", "https://example.com", "https://example.com/", ""},
      {"GE T", "http://h/", "", "invalid method \"GE T\""},
      {"", "http://h/", "", "invalid method \"\""},
      {"GET", "http://a b/x", "", "parse \"http://a b/x\": invalid character \" \" in host name"},
      {"GET", "http://h:12ab/", "", "parse \"http://h:12ab/\": invalid port \":12ab\" after host"},
      {"GET", "http://h/\x7f", "", "parse \"http://h/\\x7f\": invalid control character in URL"},
      {"GET", "127.0.0.1:8080/x", "", "parse \"127.0.0.1:8080/x\": missing protocol scheme"},
      {"GET", "http://u:secret@a b/", "", "parse \"http://u:xxxxx@a b/\": invalid character \" \" in host name"},
  };
  for (const auto& c : cases) {
    auto r = newHttpRequest(c.method, c.url, "body");
    if (c.wantError.empty()) {
      // The streamed text is evaluated only when the assertion fails, so r.error() is not touched
      // on a good result.
      ASSERT_TRUE(r) << c.url << ": " << r.error().message;
      EXPECT_EQ(r->url.str(), c.wantUrl);
      EXPECT_EQ(r->method, c.method);
      EXPECT_EQ(r->body, "body");
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().message, c.wantError);
    }
  }

  // The request is put together by hand, without newHttpRequest. An ftp URL parses, and it is the
  // call itself that refuses the scheme, with an error and no response.
  auto r = call(HttpRequest{"GET", *parseUrl("ftp://127.0.0.1/x"), {}, ""});
  EXPECT_FALSE(r.response);
  EXPECT_EQ(errorText(r), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
}

TEST(HttpClient, HeaderHelpers) {
  HttpRequest r;
  r.headers = {{"x-a", "1"}, {"B", "2"}, {"X-A", "3"}};
  // Two entries match without regard to case. The new one takes the place of the first and brings
  // its own spelling, and the later one goes, so x-a, B, X-A becomes X-a, B.
  r.setHeader("X-a", "4");
  EXPECT_EQ(r.headers, (HttpHeaders{{"X-a", "4"}, {"B", "2"}}));
  // An empty value is still a header: firstHeader gives an empty string for it, and nullopt only
  // for a name that is not there.
  r.setHeader("C", "");
  EXPECT_EQ(firstHeader(r.headers, "c"), "");
  EXPECT_EQ(firstHeader(r.headers, "x-A"), "4");
  EXPECT_EQ(firstHeader(r.headers, "D"), std::nullopt);
}

TEST(HttpClient, SendsExactlyTheCallersHeaders) {
  TestServer server(replyWith(answer(200)));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port());
  const std::string ua = "User-Agent: " + std::string(kDefaultUserAgent);
  // 1536 * 1024 is 1572864, the Content-Length spelled out in the POST case. Change both together.
  const std::string big(1536 * 1024, 'b');
  // The cases also fix when a length is sent: a GET with a body sends one, a PUT without a body
  // sends 0, and a DELETE without a body sends none. In the PUT case the caller's Host,
  // Content-Length, Transfer-Encoding and Trailer are dropped, an empty value goes out as it is,
  // and blanks around a value are trimmed.
  struct Case {
    std::string method, body;
    HttpHeaders headers;
    std::string wantLine;
    std::vector<std::string> wantHeaders;
  } cases[] = {
      {"get", "abc", {}, "get /x HTTP/1.1",
       {"Accept-Encoding: gzip", "Content-Length: 3", host, ua}},
      {"POST", big, {{"X-Trace-Id", "t1"}}, "POST /x HTTP/1.1",
       {"Accept-Encoding: gzip", "Content-Length: 1572864", host, ua, "X-Trace-Id: t1"}},
      {"PUT", "",
       {{"User-Agent", "custom/2"}, {"Content-Type", "text/plain"}, {"X-Empty", ""}, {"Host", "evil.example"},
        {"Content-Length", "99"}, {"Transfer-Encoding", "chunked"}, {"Trailer", "X"}, {"Accept", "a/b"},
        {"x-lower", " padded "}},
       "PUT /x HTTP/1.1",
       {"Accept-Encoding: gzip", "Accept: a/b", "Content-Length: 0", "Content-Type: text/plain", host,
        "User-Agent: custom/2", "X-Empty: ", "x-lower: padded"}},
      // An empty User-Agent means none at all.
      {"DELETE", "", {{"User-Agent", ""}}, "DELETE /x HTTP/1.1", {"Accept-Encoding: gzip", host}},
  };
  for (const auto& c : cases) {
    // The server is shared by the cases, so its log keeps growing. Comparing with the count taken
    // before the call shows that each case sent exactly one request.
    size_t before = server.requests().size();
    auto r = call(makeRequest(c.method, server.url("/x"), c.body, c.headers));
    ASSERT_TRUE(r.ok()) << c.method << ": " << errorText(r);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), before + 1) << c.method;
    EXPECT_EQ(seen.back().line, c.wantLine);
    auto want = c.wantHeaders;
    // Both sides are compared in sorted order, so the order on the wire is left open while a
    // missing, extra or doubled header still fails the case.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(seen.back().headerSet(), want) << c.method;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both bodies on a mismatch, and one
    // case carries 1.5 MiB.
    EXPECT_TRUE(seen.back().body == c.body) << c.method;
  }
}

TEST(HttpClient, RejectsBadHeadersBeforeSending) {
  TestServer server(replyWith(answer(200)));
  // The value with a NUL is built with an explicit length of 3, otherwise it would end after the
  // "a". The expected reasons name the field but never its value, so a bearer token does not end
  // up in an error text.
  struct Case {
    std::string name, value, wantReason;
  } cases[] = {
      {"X Bad", "v", "invalid header field name \"X Bad\""},
      {"", "v", "invalid header field name \"\""},
      {"Authorization", "Bearer secret\r\nInjected: 1", "invalid header field value for \"Authorization\""},
      {"X-A", "a\nb", "invalid header field value for \"X-A\""},
      {"X-A", std::string("a\0b", 3), "invalid header field value for \"X-A\""},
      {"X-A", "a\x01b", "invalid header field value for \"X-A\""},  // SOH
      {"X-A", "a\x1b[0m", "invalid header field value for \"X-A\""},  // ESC
      {"X-A", "a\x7f", "invalid header field value for \"X-A\""},     // DEL
  };
  for (const auto& c : cases) {
    // A valid header stands before the bad one, so the call has to check the whole list before it
    // starts to send.
    auto r = call(makeRequest("POST", server.url("/x"), "body", {{"X-Ok", "1"}, {c.name, c.value}}));
    EXPECT_FALSE(r.response);
    // The texts are compared whole. The method appears in them with only its first letter in upper
    // case, "Post" for POST.
    EXPECT_EQ(errorText(r), "Post \"" + server.url("/x") + "\": " + c.wantReason);
  }
  // Not even a connection was opened for the refused requests, which is stricter than finding no
  // request in the server's log.
  EXPECT_EQ(server.connections(), 0);
  // A tab and bytes of 0x80 and above are allowed.
  auto r = call(makeRequest("GET", server.url("/ok"), "", {{"X-A", "a\tb \xC3\xA9"}}));
  ASSERT_TRUE(r.ok()) << errorText(r);
  EXPECT_EQ(firstHeader(server.requests().back().headers, "X-A"), "a\tb \xC3\xA9");
}

TEST(HttpClient, PassesAnswersThroughUnchanged) {
  // Covers answers that might be mistaken for something to act on: a 302 without Location and a
  // 300 with one both come back as final answers. Repeated fields stay separate with their own
  // spelling, a folded value is joined with one space ("a", then "  b", gives "a b"), and the
  // fields of a 100 do not leak into the answer that follows it.
  struct Case {
    std::string raw;
    int wantStatus;
    std::string wantBody;
    HttpHeaders wantHeaders;
  } cases[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", 204, "", {}},
      {answer(404, "Content-Type: text/plain\r\n", "not here"), 404, "not here",
       {{"Content-Length", "8"}, {"Content-Type", "text/plain"}}},
      {answer(500, "", "boom"), 500, "boom", {{"Content-Length", "4"}}},
      {answer(302, "", "no location"), 302, "no location", {{"Content-Length", "11"}}},
      {answer(300, "Location: /elsewhere\r\n", ""), 300, "", {{"Content-Length", "0"}, {"Location", "/elsewhere"}}},
      {answer(200, "content-type: text/html\r\nContent-Type: text/plain\r\nx-folded: a\r\n  b\r\n", "two"), 200, "two",
       {{"Content-Length", "3"}, {"content-type", "text/html"}, {"Content-Type", "text/plain"}, {"x-folded", "a b"}}},
      {"HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n" + answer(201, "X-Final: 1\r\n", "made"), 201, "made",
       {{"Content-Length", "4"}, {"X-Final", "1"}}},
  };
  for (const auto& c : cases) {
    TestServer server(replyWith(c.raw));
    auto r = call(makeRequest("GET", server.url("/")));
    ASSERT_TRUE(r.ok()) << errorText(r);
    EXPECT_EQ(r.response->status, c.wantStatus);
    EXPECT_EQ(r.response->body, c.wantBody);
    EXPECT_EQ(r.response->headers, c.wantHeaders) << c.wantStatus;
    // A single request shows that neither the 300 nor the 302 was followed.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(HttpClient, UnreachableServerGivesErrorOnly) {
  std::string url = "http://127.0.0.1:" + std::to_string(freePort()) + "/x";
  auto r = call(makeRequest("get", url), 5s);
  EXPECT_FALSE(r.response);
  // Only the prefix and the word "connect" are checked, since the rest of the reason comes from
  // the system.
  EXPECT_TRUE(errorText(r).starts_with("Get \"" + url + "\": ")) << errorText(r);
  EXPECT_NE(errorText(r).find("connect"), std::string::npos) << errorText(r);
}

TEST(HttpClient, TimeLimitBeforeHeadersGivesErrorOnly) {
  TestServer server(stall());
  auto start = Clock::now();
  auto r = call(makeRequest("GET", server.url("/slow")), 300ms);
  auto elapsed = Clock::now() - start;
  EXPECT_FALSE(r.response);
  EXPECT_EQ(errorText(r), "Get \"" + server.url("/slow") +
                              "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  // The lower bound shows that the call really waited, with 50 ms of slack below its limit. The
  // upper one is loose enough for a busy machine and still far below the 10 s for which the server
  // would stall.
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 3s);
}

TEST(HttpClient, TimeLimitSpansTheWholeRedirectChain) {
  // Each hop takes 150 ms, well within the limit on its own; four of them are not.
  TestServer server([](const ReceivedRequest& req, TestConn& conn) {
    conn.pause(150ms);
    // The target has the form "/d/N", so the number starts at index 3.
    int n = std::stoi(req.target().substr(3));
    conn.send(n > 0 ? answer(307, "Location: /d/" + std::to_string(n - 1) + "\r\n") : answer(200, "", "done"));
    return true;
  });
  auto start = Clock::now();
  // The answers are due at about 150, 300, 450 and 600 ms. A limit of 400 ms therefore ends the
  // call during the third hop, before the fourth request goes out. If the limit started anew on
  // each hop, the call would succeed.
  auto r = call(makeRequest("GET", server.url("/d/3")), 400ms);
  auto elapsed = Clock::now() - start;
  EXPECT_FALSE(r.response);
  EXPECT_NE(errorText(r).find("Client.Timeout exceeded"), std::string::npos) << errorText(r);
  EXPECT_LT(server.requests().size(), 4u);
  EXPECT_LT(elapsed, 2s);
}

TEST(HttpClient, AnswerCutOffGivesResponseAndError) {
  // stallAfterPart picks the way the body ends early: a connection left open runs into the time
  // limit, a closed one gives an unexpected EOF. The byte count in the text is that of the body
  // alone, so the chunked case reports 4 for "part" and leaves out the chunk framing.
  struct Case {
    const char* name;
    std::string raw;
    bool stallAfterPart;
    std::string wantBody, wantReason;
  } cases[] = {
      {"time limit", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\npartial", true,
       "partial", "answer cut off after 7 bytes: context deadline exceeded (Client.Timeout exceeded while reading body)"},
      {"declared length short", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\npartial",
       false, "partial", "answer cut off after 7 bytes: read tcp: unexpected EOF"},
      {"no last chunk", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n4\r\npart\r\n",
       false, "part", "answer cut off after 4 bytes: read tcp: unexpected EOF"},
  };
  for (const auto& c : cases) {
    TestServer server([&](const ReceivedRequest&, TestConn& conn) {
      conn.send(c.raw);
      if (c.stallAfterPart) conn.pause(10s);
      return false;
    });
    auto r = call(makeRequest("GET", server.url("/part")), 300ms);
    // Both parts must be present at once, which is why ok() is not enough to tell this outcome
    // from a call that got no answer at all.
    ASSERT_TRUE(r.response) << c.name << ": " << errorText(r);
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_EQ(r.response->status, 200);
    EXPECT_EQ(r.response->body, c.wantBody);
    EXPECT_EQ(firstHeader(r.response->headers, "Content-Type"), "text/plain");
    EXPECT_EQ(errorText(r), "Get \"" + server.url("/part") + "\": " + c.wantReason) << c.name;
  }
}

// Each answer's head decides whether its body can be read at all: what does not frame it soundly fails
// the call without a response, with a text that names the fault; what HTTP/1.1 allows is read. (The
// codec's own decisions are tested case by case in http1_test.cpp.)
TEST(HttpClient, AnswerFramingIsCheckedBeforeTheBodyIsUsed) {
  // A chunk size is written in hexadecimal: 29 is 2 * 16 + 9 = 41, the length of kGzipped.
  const std::string gzipChunked = "29\r\n" + kGzipped + "\r\n0\r\n\r\n";
  // wantError decides the branch, so the cases where both it and wantBody are empty expect a
  // success with an empty body; a gzip answer of no bytes counts as empty, not as a broken stream.
  // A NUL is added as a single character because inside a literal it would end the string. Only
  // the "status 000" case sets status.
  struct Case {
    const char* name;
    std::string head;  // after the status line, before the empty line
    std::string body;
    std::string wantBody;   // when the call succeeds
    std::string wantError;  // a part of the error text, when it fails
    int status = 200;
  } cases[] = {
      {"two lengths", "Content-Length: 3\r\nContent-Length: 4\r\n", "abcd", "", "bad Content-Length \"3, 4\""},
      {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", gzipChunked, kPlain, ""},
      {"codings on two lines", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", gzipChunked, kPlain, ""},
      {"chunked then gzip", "Transfer-Encoding: chunked, gzip\r\n", gzipChunked, "",
       "unsupported Transfer-Encoding \"chunked, gzip\""},
      {"chunked wins over a length", "Transfer-Encoding: chunked\r\nContent-Length: 99\r\n", "3\r\nabc\r\n0\r\n\r\n",
       "abc", ""},
      {"LF-only chunk lines", "Transfer-Encoding: chunked\r\n", "3;x=y\nabc\n0\nTrailer: t\n\n", "abc", ""},
      {"status 000", "Content-Length: 0\r\n", "", "", "malformed HTTP status code \"000\"", 0},
      {"CR in a value", "Content-Type: text/html\rSet-Cookie: injected=1\r\nContent-Length: 0\r\n", "", "",
       "line break or NUL in the value of \"Content-Type\""},
      {"NUL in a value", std::string("X-A: a") + '\0' + "b\r\nContent-Length: 0\r\n", "", "", "line break or NUL"},
      {"control byte in a value", "X-A: a\x01b\r\nContent-Length: 0\r\n", "", "",
       "malformed HTTP response: a control byte in the value of \"X-A\""},
      {"no colon", "Content-Length: 0\r\nNoColon\r\n", "", "", "malformed HTTP response \"HTTP/1.1 200 X"},
      {"a length past the bound", "Content-Length: 12345678901234567890\r\n", "abc", "", "answer body larger than"},
      {"empty gzip body", "Content-Encoding: gzip\r\nContent-Length: 0\r\n", "", "", ""},
      {"empty chunked gzip body", "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n", "", ""},
  };
  for (const auto& c : cases) {
    char status[8];
    // Padding to three digits turns 0 into "000", so the status line keeps its shape and only the
    // value is out of range.
    std::snprintf(status, sizeof status, "%03d", c.status);
    TestServer server(replyWith("HTTP/1.1 " + std::string(status) + " X\r\n" + c.head + "\r\n" + c.body));
    auto r = call(makeRequest("GET", server.url("/f")));
    if (c.wantError.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << errorText(r);
      EXPECT_EQ(r.response->body, c.wantBody) << c.name;
    } else {
      EXPECT_FALSE(r.response) << c.name;
      EXPECT_NE(errorText(r).find(c.wantError), std::string::npos) << c.name << ": " << errorText(r);
    }
  }
}

// A request is sent again on a fresh connection, after a kept-alive one ended without answering, only
// when repeating it cannot change anything on the server.
TEST(HttpClient, ARequestPartlyWrittenIsRepeatedOnlyWhenIdempotent) {
  // The table is the rule to keep: GET, HEAD and OPTIONS are sent again, even with a body as
  // OPTIONS has here. PUT and DELETE are not, although HTTP defines them as idempotent.
  struct Case {
    std::string method;
    bool repeated;
  } cases[] = {{"GET", true}, {"HEAD", true}, {"OPTIONS", true}, {"POST", false}, {"PUT", false}, {"DELETE", false}};
  for (const auto& c : cases) {
    std::atomic<int> seen{0};
    TestServer server([&](const ReceivedRequest& req, TestConn& conn) {
      // The target is tested first, so the warming request does not count. The first /x raises
      // seen from 0 to 1 and is closed on; a repeat raises it to 2 and is answered.
      if (req.target() == "/x" && seen++ == 0) return false;  // read, then closed without an answer
      // An answer to a HEAD must carry no body bytes, or they would be left over on the kept-alive
      // connection.
      conn.send(answer(200, "", req.line.starts_with("HEAD") ? "" : "ok"));
      return true;
    });
    auto r = runOnLoop([](std::string warm, std::string url, std::string method) -> asio::awaitable<HttpResult> {
      // Leaves an idle connection in the loop's cache for the next call to take. Without it /x
      // would go out on a new connection, where the rule about repeating does not come into play.
      co_await httpDo(makeRequest("GET", warm), 5s, Cancellation());
      co_return co_await httpDo(makeRequest(method, url, method == "GET" || method == "HEAD" ? "" : "{}"), 5s,
                                Cancellation());
    }(server.url("/warm"), server.url("/x"), c.method));
    EXPECT_EQ(r.ok(), c.repeated) << c.method << ": " << errorText(r);
    EXPECT_EQ(seen.load(), c.repeated ? 2 : 1) << c.method;
    if (!c.repeated) {
      EXPECT_NE(errorText(r).find("unexpected EOF"), std::string::npos) << errorText(r);
    }
  }
}

// A kept-alive connection is watched while idle: when its server closes it or sends bytes nobody asked
// for, it is dropped at once, and the next call (a POST, which is never repeated) goes out on a new one.
TEST(HttpClient, IdleConnectionsAreWatched) {
  for (bool unasked : {false, true}) {
    TestServer server([&](const ReceivedRequest& req, TestConn& conn) {
      conn.send(answer(200, "", req.target()));
      if (req.target() != "/first") return true;
      // Gives the client time to finish the first call, so that the close or the stray answer
      // meets a connection that is already idle.
      conn.pause(50ms);
      if (!unasked) return false;
      conn.send(answer(200, "", "INJECTED"));
      return true;
    });
    auto [droppedWhileIdle, second] = runOnLoop(
        [](TestServer& s, std::string first, std::string next) -> asio::awaitable<std::pair<bool, HttpResult>> {
          co_await httpDo(makeRequest("GET", first), 5s, Cancellation());
          // 300 ms is well past the server's 50 ms. The wait is awaited and does not block the
          // thread, because the loop has to run for the idle connection to be watched.
          asio::steady_timer pause(co_await asio::this_coro::executor, 300ms);
          co_await pause.async_wait(asio::use_awaitable);
          // Asked before the second call starts and without waiting, so a connection that is
          // dropped only when that call tries to use it does not pass.
          bool dropped = s.waitClosed(1, 0ms);
          co_return std::pair{dropped, co_await httpDo(makeRequest("POST", next, "{}"), 5s, Cancellation())};
        }(server, server.url("/first"), server.url("/next")));
    EXPECT_TRUE(droppedWhileIdle) << unasked;
    ASSERT_TRUE(second.ok()) << unasked << ": " << errorText(second);
    // On the old connection the stray "INJECTED" answer could have been taken for the answer to
    // this POST.
    EXPECT_EQ(second.response->body, "/next");
    EXPECT_EQ(server.connections(), 2);
  }
}

TEST(HttpClient, FollowsAtMostTenRedirects) {
  // /r/N redirects to /r/N-1; /r/0 answers.
  TestServer server([](const ReceivedRequest& req, TestConn& conn) {
    // Skips "/r/", so "/r/10" gives 10.
    int n = std::stoi(req.target().substr(3));
    conn.send(n > 0 ? answer(302, "Location: /r/" + std::to_string(n - 1) + "\r\n") : answer(200, "", "done"));
    return true;
  });
  auto r = call(makeRequest("GET", server.url("/r/10")));
  ASSERT_TRUE(r.ok()) << errorText(r);
  EXPECT_EQ(r.response->body, "done");
  auto seen = server.requests();
  // Ten redirects make eleven requests, /r/10 down to /r/0, and the tenth is still followed.
  ASSERT_EQ(seen.size(), 11u);
  EXPECT_EQ(firstHeader(seen[0].headers, "Referer"), std::nullopt);
  for (size_t i = 1; i < seen.size(); ++i)
    EXPECT_EQ(firstHeader(seen[i].headers, "Referer"), server.url(seen[i - 1].target()));

  // One redirect more: the requests run from /r/11 to /r/1, and the answer to /r/1 is the eleventh
  // redirect, which is not followed. The error names /r/1, the last URL asked for, and not the one
  // the caller gave.
  r = call(makeRequest("GET", server.url("/r/11")));
  EXPECT_FALSE(r.response);
  EXPECT_EQ(errorText(r), "Get \"" + server.url("/r/1") + "\": stopped after 10 redirects");
  // The log still holds the eleven requests of the first chain, and /r/0 was not reached by the
  // second.
  EXPECT_EQ(server.requests().size(), 11u + 11u);
}

TEST(HttpClient, RedirectStatusDecidesMethodAndBody) {
  // The 302 to a GET shows that the body is dropped even where the method does not change. The
  // lower-case "patch" shows that a repeated method keeps its spelling.
  struct Case {
    int status;
    std::string method, wantMethod;
    bool bodyRepeated;
  } cases[] = {
      {301, "POST", "GET", false}, {302, "PUT", "GET", false},   {303, "POST", "GET", false},
      {303, "HEAD", "HEAD", false}, {302, "GET", "GET", false},  {307, "POST", "POST", true},
      {308, "PUT", "PUT", true},    {307, "patch", "patch", true},
  };
  for (const auto& c : cases) {
    TestServer server([&](const ReceivedRequest& req, TestConn& conn) {
      // The Location is relative, so the client has to resolve it against the URL of the first
      // request, and its query must survive.
      conn.send(req.target() == "/start" ? answer(c.status, "Location: /end?x=1\r\n") : answer(200, "", "ok"));
      return true;
    });
    std::string body = c.method == "HEAD" ? "" : "payload";
    auto r = call(makeRequest(c.method, server.url("/start"), body, {{"Content-Type", "text/plain"}}));
    ASSERT_TRUE(r.ok()) << c.status << " " << c.method << ": " << errorText(r);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    const auto& next = seen[1];
    EXPECT_EQ(next.line, c.wantMethod + " /end?x=1 HTTP/1.1") << c.status << " " << c.method;
    EXPECT_EQ(next.body, c.bodyRepeated ? body : "") << c.status << " " << c.method;
    // A follow-up without a body sends no Content-Length at all, not a length of 0.
    EXPECT_EQ(firstHeader(next.headers, "Content-Length").has_value(), c.bodyRepeated);
    EXPECT_EQ(firstHeader(next.headers, "Content-Type"), "text/plain");  // caller headers are kept
    EXPECT_EQ(firstHeader(next.headers, "Referer"), server.url("/start"));
  }
}

TEST(HttpClient, CredentialsStayWithTheFirstHost) {
  TestServer other(replyWith(answer(200, "", "other")));
  const std::string otherUrl = other.url("/b", "localhost");
  TestServer first([&](const ReceivedRequest& req, TestConn& conn) {
    if (req.target() == "/away") conn.send(answer(302, "Location: " + otherUrl + "\r\n"));
    else if (req.target() == "/here") conn.send(answer(307, "Location: /b\r\n"));
    else conn.send(answer(200, "", "first"));
    return true;
  });
  const HttpHeaders headers = {{"Authorization", "Bearer tok"}, {"Cookie", "c=1"}, {"X-Keep", "1"}};

  auto r = call(makeRequest("GET", first.url("/away"), "", headers));
  ASSERT_TRUE(r.ok()) << errorText(r);
  EXPECT_EQ(r.response->body, "other");
  ASSERT_EQ(other.requests().size(), 1u);
  auto moved = other.requests()[0];
  EXPECT_EQ(firstHeader(moved.headers, "Authorization"), std::nullopt);
  EXPECT_EQ(firstHeader(moved.headers, "Cookie"), std::nullopt);
  // Only the credentials are held back on the way to the other host; the remaining caller headers
  // go along.
  EXPECT_EQ(firstHeader(moved.headers, "X-Keep"), "1");
  EXPECT_EQ(firstHeader(moved.headers, "Referer"), first.url("/away"));

  r = call(makeRequest("GET", first.url("/here"), "", headers));
  ASSERT_TRUE(r.ok()) << errorText(r);
  EXPECT_EQ(r.response->body, "first");
  // The last request logged is the follow-up to /b, since /away and /here came before it. Same
  // host, scheme and port, so both credentials must still be there.
  auto same = first.requests().back();
  EXPECT_EQ(same.target(), "/b");
  EXPECT_EQ(firstHeader(same.headers, "Authorization"), "Bearer tok");
  EXPECT_EQ(firstHeader(same.headers, "Cookie"), "c=1");
}

TEST(HttpClient, CredentialsNeverGoToAnotherPort) {
  TestServer other(replyWith(answer(200, "", "other port")));
  TestServer first(replyWith(answer(307, "Location: " + other.url("/b") + "\r\n")));
  auto r = call(makeRequest("GET", first.url("/a"), "", {{"Authorization", "Bearer tok"}, {"Cookie", "c=1"}}));
  ASSERT_TRUE(r.ok()) << errorText(r);
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(firstHeader(other.requests()[0].headers, "Authorization"), std::nullopt);
  EXPECT_EQ(firstHeader(other.requests()[0].headers, "Cookie"), std::nullopt);
}

TEST(HttpClient, ARedirectWhoseBodyBreaksOffIsFollowed) {
  TestServer server([](const ReceivedRequest& req, TestConn& conn) {
    if (req.target() != "/there") {
      // Declares 50 bytes, sends 5 and closes. As a final answer this would be a body cut off; as
      // a redirect only its status and Location matter.
      conn.send("HTTP/1.1 302 Found\r\nLocation: /there\r\nContent-Length: 50\r\n\r\nshort");
      return false;
    }
    conn.send(answer(200, "", "arrived"));
    return true;
  });
  auto r = call(makeRequest("GET", server.url("/here")));
  ASSERT_TRUE(r.ok()) << errorText(r);
  EXPECT_EQ(r.response->body, "arrived");
}

// gzip is offered unless the caller names a coding or a range (or asks for a HEAD), but a coded answer
// is decoded whoever asked for it: the callers carry bodies without their coding.
TEST(HttpClient, GzipOfferedWhenTheCallerNamesNoCodingAndDecodedWhoeverAsked) {
  TestServer server(replyWith(answer(200, "Content-Encoding: gzip\r\nContent-Type: text/plain\r\n", kGzipped)));
  // In the last three cases the client adds no offer of its own, yet the server sends gzip each
  // time and the body must still arrive decoded, even where the caller named only br.
  struct Case {
    std::string method;
    HttpHeaders headers;
    bool wantOffered;
  } cases[] = {
      {"GET", {}, true},
      {"GET", {{"Accept-Encoding", "gzip"}}, false},
      {"GET", {{"Accept-Encoding", "br"}}, false},
      {"GET", {{"Range", "bytes=0-"}}, false},
  };
  for (const auto& c : cases) {
    auto r = call(makeRequest(c.method, server.url("/z"), "", c.headers));
    ASSERT_TRUE(r.ok()) << errorText(r);
    auto sent = server.requests().back();
    EXPECT_EQ(sent.headerSet().size(), 3u);  // Host, User-Agent, and the offer or the caller's own
    auto offered = firstHeader(sent.headers, "Accept-Encoding");
    // For the Range case the right-hand side is nullopt, so it checks that no Accept-Encoding was
    // sent; for the others it is the caller's own value.
    EXPECT_EQ(offered, c.wantOffered ? "gzip" : firstHeader(c.headers, "Accept-Encoding"));
    EXPECT_EQ(r.response->body, kPlain);
    EXPECT_EQ(firstHeader(r.response->headers, "Content-Encoding"), std::nullopt);
    // The length counted the coded bytes and would be wrong for the decoded body.
    EXPECT_EQ(firstHeader(r.response->headers, "Content-Length"), std::nullopt);
  }

  // A HEAD has no body to decode: its answer's codings do not matter.
  TestServer headServer(replyWith("HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nContent-Length: 1000\r\n\r\n"));
  auto r = call(makeRequest("HEAD", headServer.url("/h")), 2s);
  ASSERT_TRUE(r.ok()) << errorText(r);  // does not wait for a body
  auto sent = headServer.requests().back();
  EXPECT_EQ(sent.line, "HEAD /h HTTP/1.1");
  EXPECT_EQ(firstHeader(sent.headers, "Accept-Encoding"), std::nullopt);
}

// Every coding that can be decoded is, stacked ones too; a body in any other coding fails the call
// before it is read, and a broken coded stream is a failed read, never a body cut short in silence.
TEST(HttpClient, CodedAnswersAreDecodedOrRefused) {
  // The second argument follows zlib's window bits: 15 gives the zlib form, -15 the raw form, and
  // 31 (15 + 16) a gzip wrapper.
  const std::string deflated = zlibCoded(kPlain, 15), rawDeflated = zlibCoded(kPlain, -15);
  // Codings are listed in the order they were applied, so "deflate, gzip" is undone from the
  // right: gzip first, then deflate. Names match in any letter case, and identity and empty list
  // items are skipped. The cut gzip stream holds 20 of its 41 bytes, and the 9 in its error text
  // counts decoded bytes.
  struct Case {
    std::string fields, body;
    std::string wantError;  // "" when kPlain is expected
  } cases[] = {
      {"Content-Encoding: gzip\r\n", kGzipped, ""},
      {"Content-Encoding: X-Gzip \r\n", kGzipped, ""},
      {"Content-Encoding: deflate\r\n", deflated, ""},
      {"Content-Encoding: deflate\r\n", rawDeflated, ""},
      {"Content-Encoding: deflate, gzip\r\n", zlibCoded(deflated, 31), ""},
      {"Content-Encoding: gzip\r\nContent-Encoding: gzip\r\n", zlibCoded(kGzipped, 31), ""},
      {"Content-Encoding: identity, , gzip\r\n", kGzipped, ""},
      {"Content-Encoding: br\r\n", "\x0b\x02\x80", "unsupported Content-Encoding \"br\""},
      {"Content-Encoding: zstd\r\n", "\x28\xb5\x2f\xfd", "unsupported Content-Encoding \"zstd\""},
      {"Content-Encoding: gzip, x-private\r\n", "opaque", "unsupported Content-Encoding \"x-private\""},
      {"Content-Encoding: gzip\r\n", kGzipped.substr(0, 20), "answer cut off after 9 bytes: gzip: unexpected EOF"},
      {"Content-Encoding: deflate\r\n", deflated + "junk", "bytes: deflate: data after the end of the stream"},
  };
  for (const auto& c : cases) {
    TestServer server(replyWith(answer(200, c.fields, c.body)));
    auto r = call(makeRequest("GET", server.url("/c")));
    if (c.wantError.empty()) {
      ASSERT_TRUE(r.ok()) << c.fields << errorText(r);
      EXPECT_EQ(r.response->body, kPlain) << c.fields;
      EXPECT_EQ(firstHeader(r.response->headers, "Content-Encoding"), std::nullopt) << c.fields;
    } else {
      ASSERT_TRUE(r.error) << c.fields;
      EXPECT_NE(errorText(r).find(c.wantError), std::string::npos) << errorText(r);
    }
  }
}

// A 101 is no answer to carry (no upgrade can be passed on); other interim answers are passed over.
TEST(HttpClient, ASwitchOfProtocolsFailsTheCall) {
  TestServer server(replyWith("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"));
  // The caller asks for the upgrade itself, and the 101 still ends the call, without a response.
  auto r = call(makeRequest("GET", server.url("/u"), "", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}));
  EXPECT_FALSE(r.response);
  EXPECT_EQ(errorText(r), "Get \"" + server.url("/u") + "\": a 101 Switching Protocols answer cannot be passed on");
}

// A server that answers as soon as it has a request's head and closes without reading the body (the
// bytes it never read make its close a reset): its answer is the call's, not the failed write. One
// that closes without an answer leaves the write's failure.
TEST(HttpClient, AnAnswerSentBeforeTheBodyWasReadIsTaken) {
  struct Case {
    std::string answer;
    int wantStatus;  // 0: the call fails
  } cases[] = {
      {"HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n\r\ntoo large", 413},
      {"HTTP/1.1 401 Unauthorized\r\n\r\nclose-delimited", 401},
      {"", 0},
  };
  for (const auto& c : cases) {
    int port = 0;
    int listenFd = listenLoopback(1, port);
    // A bare socket is used because this server must leave the body unread, while a TestServer
    // handler is given a request together with its body. The thread takes its own copy of the
    // answer.
    std::thread server([listenFd, raw = c.answer] {
      int fd = ::accept(listenFd, nullptr, nullptr);
      std::string head;
      char buf[4096];
      // Reads up to the empty line that ends the head. The last read may take in the start of the
      // body; the rest stays in the socket, which turns the close into a reset.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
      ::close(fd);
    });
    // 16 MiB is far more than the socket buffers normally take, so the client is still writing
    // when the server answers and closes.
    auto r = call(makeRequest("POST", "http://127.0.0.1:" + std::to_string(port) + "/up", std::string(16 << 20, 'x')));
    server.join();
    ::close(listenFd);
    if (c.wantStatus == 0) {
      EXPECT_FALSE(r.response);
      // Without an answer to fall back on, the failed write is what the caller gets to see.
      EXPECT_NE(errorText(r).find("write tcp: "), std::string::npos) << errorText(r);
      continue;
    }
    ASSERT_TRUE(r.ok()) << errorText(r);
    EXPECT_EQ(r.response->status, c.wantStatus);
    // The 401 declares no length, so its body runs until the connection ends.
    EXPECT_EQ(r.response->body, c.wantStatus == 413 ? "too large" : "close-delimited");
  }
}

// An answer larger than the bound fails the call, whether declared, sent or decoded from gzip.
TEST(HttpClient, AnswersAreBounded) {
  // 2000 bytes against a bound of 1000. In the chunked case the size is written as 7d0, which is 7
  // * 256 + 13 * 16 = 2000.
  std::string big(2000, 'b');
  struct Case {
    const char* name;
    std::string raw;
  } cases[] = {
      {"declared", "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n"},
      {"sent until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + big + "\r\n0\r\n\r\n"},
      {"gzip", answer(200, "Content-Encoding: gzip\r\n", kGzipped)},  // 54 bytes once decoded
  };
  for (const auto& c : cases) {
    TestServer server([raw = c.raw](const ReceivedRequest&, TestConn& conn) {
      conn.send(raw);
      return false;
    });
    HttpRequest request = makeRequest("GET", server.url("/big"));
    // The gzip body is 41 bytes as sent and 54 once decoded, so a bound of 50 is broken only by
    // the decoded size. The name is wrapped in a string_view because comparing two char pointers
    // would compare addresses.
    request.maxAnswerBytes = std::string_view(c.name) == "gzip" ? 50 : 1000;
    auto r = call(std::move(request));
    EXPECT_FALSE(r.response) << c.name;
    ASSERT_TRUE(r.error) << c.name;
    // Callers tell this failure apart by its kind, not by the text.
    EXPECT_EQ(r.error->kind, ErrorKind::TooLarge) << c.name;
    EXPECT_NE(errorText(r).find("answer body larger than"), std::string::npos) << errorText(r);
  }
}

TEST(HttpClient, CancellationEndsACallAtOnce) {
  TestServer server(stall());
  asio::io_context io;
  Cancellation cancel;
  HttpResult result;
  Clock::time_point raisedAt, doneAt;
  // The call takes its Cancellation by value, so raising the one held here has to reach the copy
  // inside the call. The limit of 10 s is far off and cannot be what ends it.
  asio::co_spawn(io, httpDo(makeRequest("GET", server.url("/c")), 10s, cancel), [&](std::exception_ptr, HttpResult r) {
    doneAt = Clock::now();
    result = std::move(r);
  });
  // Running the timer on the same loop raises the cancellation on that loop's thread, as httpDo
  // requires. The 100 ms let the request reach the server first, so a call in flight is what gets
  // cancelled.
  asio::steady_timer timer(io, 100ms);
  timer.async_wait([&](boost::system::error_code) {
    raisedAt = Clock::now();
    cancel.raise();
  });
  io.run();
  EXPECT_FALSE(result.response);
  EXPECT_EQ(errorText(result), "Get \"" + server.url("/c") + "\": context canceled");
  EXPECT_LT(doneAt - raisedAt, 200ms);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_TRUE(server.waitClosed(1, 2s));  // the transfer was dropped, not left running

  auto r = call(makeRequest("GET", server.url("/c")), 5s, cancel);  // already raised
  EXPECT_EQ(errorText(r), "Get \"" + server.url("/c") + "\": context canceled");
  // Still the one connection from before: a call whose cancellation is already raised ends without
  // connecting.
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClient, ProxyFromEnvironmentButNeverForLoopback) {
  TestServer proxy(replyWith(answer(200, "", "via proxy")));
  TestServer origin(replyWith(answer(200, "", "direct")));
  EnvGuard env;
  std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  env.set("HTTP_PROXY", proxyUrl.c_str());
  // Clears the other proxy variables, so settings of the machine running the tests cannot change
  // the route.
  for (auto name : {"http_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"}) env.set(name, nullptr);

  // A name that is neither "localhost" nor an IP address goes through the proxy; the dialer resolves
  // *.localhost to a loopback address without asking DNS, which lets the direct case be checked too.
  const std::string named = origin.url("/x?q=1", "app.localhost");
  auto r = call(makeRequest("GET", named));
  ASSERT_TRUE(r.ok()) << errorText(r);
  EXPECT_EQ(r.response->body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // A request to a proxy carries the full URL on its request line, where a direct one carries only
  // the path and query.
  EXPECT_EQ(proxy.requests()[0].line, "GET " + named + " HTTP/1.1");
  EXPECT_EQ(proxy.requests()[0].headerSet(),
            (std::vector<std::string>{"Accept-Encoding: gzip", "Host: app.localhost:" + std::to_string(origin.port()),
                                      "User-Agent: " + std::string(kDefaultUserAgent)}));

  for (auto host : {"127.0.0.1", "localhost"}) {
    r = call(makeRequest("GET", origin.url("/y", host)));
    ASSERT_TRUE(r.ok()) << errorText(r);
    EXPECT_EQ(r.response->body, "direct") << host;
  }
  // Takes effect on the very next call, so the variables must not be read once and kept. The name
  // stands second in the list, after a blank, which has to be ignored.
  env.set("NO_PROXY", "example.com, app.localhost");
  r = call(makeRequest("GET", named));
  ASSERT_TRUE(r.ok()) << errorText(r);
  EXPECT_EQ(r.response->body, "direct");
  EXPECT_EQ(proxy.requests().size(), 1u);
  // Two direct calls from the loop above and one through NO_PROXY; the first call went to the
  // proxy only.
  EXPECT_EQ(origin.requests().size(), 3u);
}

TEST(HttpClient, ReusesConnectionsAcrossCalls) {
  TestServer server(replyWith(answer(200, "", "again")));
  // The calls of one event loop share its connection cache.
  int ok = runOnLoop([](std::string url) -> asio::awaitable<int> {
    int done = 0;
    // Each call is awaited before the next starts, so its connection is idle again and can be
    // taken over. Calls in parallel would need connections of their own.
    for (int i = 0; i < 3; ++i) done += (co_await httpDo(makeRequest("GET", url), 5s, Cancellation())).ok();
    co_return done;
  }(server.url("/k")));
  EXPECT_EQ(ok, 3);
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClient, ConcurrentCallsAllComplete) {
  TestServer server([](const ReceivedRequest& req, TestConn& conn) {
    conn.pause(100ms);
    conn.send(answer(200, "", req.target()));
    return true;
  });
  asio::io_context io;
  std::vector<std::string> bodies;
  // All four calls are started before the loop runs, and the 100 ms pause in the server makes them
  // overlap. The handlers run inside io.run() on this thread, so bodies needs no lock.
  for (int i = 0; i < 4; ++i) {
    asio::co_spawn(io, httpDo(makeRequest("GET", server.url("/p" + std::to_string(i))), 5s, Cancellation()),
                   [&](std::exception_ptr, HttpResult r) { bodies.push_back(r.ok() ? r.response->body : errorText(r)); });
  }
  io.run();
  // The order of completion is not fixed. A failed call adds its error text to the list, which
  // then shows up in the comparison.
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"/p0", "/p1", "/p2", "/p3"}));
}

TEST(HttpClient, LoopDestroyedWithACallInFlight) {
  TestServer server(stall());
  {
    // The inner block destroys the loop while the call is still suspended; the server stands
    // outside it and can observe the connection being closed.
    asio::io_context io;
    asio::co_spawn(io, httpDo(makeRequest("GET", server.url("/gone")), 10s, Cancellation()),
                   [](std::exception_ptr, HttpResult) { ADD_FAILURE() << "completed after its loop was destroyed"; });
    // Long enough for the request to go out, then returns with the call pending. From here on the
    // completion handler must not run, and it reports a failure if it does.
    io.run_for(100ms);
  }
  EXPECT_TRUE(server.waitClosed(1, 2s));  // the abandoned transfer was ended
  // A call on a new loop must still work, so the destroyed one may leave nothing behind that later
  // calls depend on.
  TestServer next(replyWith(answer(200, "", "fine")));
  auto r = call(makeRequest("GET", next.url("/")));
  ASSERT_TRUE(r.ok()) << errorText(r);
  EXPECT_EQ(r.response->body, "fine");
}
