/*
 * Starts the relay server on a free loopback port and speaks raw HTTP/1.1 to it over sockets, so
 * that status lines, headers and connection closing are checked as a caller sees them. Each test
 * hands start() its routes, then sends requests through Client objects or get(). The server runs
 * on another thread, so the tests use short sleeps to let a request reach its handler before the
 * next step. Raising the cancellation makes serveRelay return, which served_ then shows.
 */
#include "relay/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <thread>

#include "platform/base/log.h"
#include "platform/test_support.h"
#include "platform/base/timer.h"

using namespace nodeclient;
using namespace nodeclient::test;

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Runs serveRelay with a stand-in route table on a loop of its own thread.
class RelayServerTest : public ::testing::Test {
 protected:
  // port_ and addr_ are set before the coroutine starts, since it reads addr_ through this. The
  // lambda is mutable so that the routes can be moved on into serveRelay.
  void start(std::vector<Route> routes, HttpServerOptions options = {}) {
    port_ = freePort();
    addr_ = "127.0.0.1:" + std::to_string(port_);
    serving_.start(port_, [this, routes = std::move(routes), options]() mutable -> asio::awaitable<void> {
      co_await serveRelay(serving_.cancel, addr_, std::move(routes), options);
      served_ = true;
    });
  }

  void raiseCancel() { serving_.raiseCancel(); }

  int port_ = 0;
  std::string addr_;
  // Atomic because the server's thread sets it while the test's thread polls it.
  std::atomic<bool> served_{false};
  ServingLoop serving_;  // last: stopped before the members its work uses go
};

// The handler keeps its own copy of the reply and copies it again for each call, so one route can
// answer many requests.
Route fixed(std::string path, RelayReply reply) {
  return {std::move(path), [reply](RelayHttpRequest) -> asio::awaitable<RelayReply> { co_return reply; }};
}

// Asks the server to close after the reply, because readAll takes everything up to the end of the
// connection.
std::string get(int port, const std::string& path, const std::string& method = "GET") {
  Client c(port);
  c.send(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string reply = c.readAll();
  // The Date header changes from run to run.
  auto date = reply.find("Date: ");
  // Removes the whole line with its line end: with the header at 17 and its CRLF at 52, 52 + 2 -
  // 17 = 37 characters go.
  if (date != std::string::npos) reply.erase(date, reply.find("\r\n", date) + 2 - date);
  return reply;
}

}  // namespace

TEST_F(RelayServerTest, ReplyForms) {
  // Two spellings of the content type and a cookie: the expected reply keeps the first type only
  // and drops the cookie.
  HttpResponse html{404, {{"content-type", "text/html"}, {"Content-Type", "text/plain"}, {"Set-Cookie", "a=b"}}, "<p>no</p>"};
  HttpResponse bare{200, {{"X-Other", "1"}}, "{}"};
  HttpResponse empty{204, {}, ""};
  // The "/cut" result holds both a response and an error. The error has to win: a 502 is expected,
  // not the partial body under its status 200.
  start({fixed("/html", upstreamPassThrough(html)), fixed("/bare", upstreamPassThrough(bare)),
         fixed("/empty", upstreamPassThrough(empty)), fixed("/err", jsonErrorReply(405, "no <way> & back")),
         fixed("/cut", upstreamReply(HttpResult{HttpResponse{200, {}, "partial"},
                                                Error{ErrorKind::TimedOut, "answer cut off after 7 bytes: timeout"}})),
         fixed("/fail", upstreamReply(HttpResult{std::nullopt, Error{ErrorKind::Failed, "Get \"u\": refused"}}))});
  // Lengths count the escaped body with its line feed. In "/err" each of <, > and & becomes six
  // characters, which makes 43. A 204 is expected to carry no Content-Length.
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/html", "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 9\r\nConnection: close\r\n\r\n<p>no</p>"},
      {"/bare", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"},
      {"/empty", "HTTP/1.1 204 No Content\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"},
      {"/err",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: application/json\r\nContent-Length: "
       "43\r\nConnection: close\r\n\r\n{\"error\":\"no \\u003cway\\u003e \\u0026 back\"}\n"},
      {"/cut", "HTTP/1.1 502 Bad Gateway\r\nContent-Type: application/json\r\nContent-Length: 50\r\nConnection: "
               "close\r\n\r\n{\"error\":\"answer cut off after 7 bytes: timeout\"}\n"},
      {"/fail",
       "HTTP/1.1 502 Bad Gateway\r\nContent-Type: application/json\r\nContent-Length: "
       "31\r\nConnection: close\r\n\r\n{\"error\":\"Get \\\"u\\\": refused\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(get(port_, c.path), c.want) << c.path;
}

TEST_F(RelayServerTest, IncompleteHeaderIsCutOffWhileOthersAreServed) {
  start({fixed("/x", RelayReply{200, {}, "ok"})}, {.headerLimit = 300ms});
  Client slow(port_);
  slow.send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // never finished
  // Taken after the slow header was sent, so the server's 300 ms may already be running; the check
  // below therefore asks for 250 ms only.
  auto begin = std::chrono::steady_clock::now();
  EXPECT_NE(get(port_, "/x").find("\r\n\r\nok"), std::string::npos);
  EXPECT_EQ(slow.readAll(), "");  // closed without a reply
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 250ms);

  // An idle keep-alive connection is not subject to that limit: its next request may come much later.
  Client keep(port_);
  keep.send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_NE(keep.readUntil("ok").find("ok"), std::string::npos);
  // Longer than the 300 ms header limit, so a limit that also ran between requests would have
  // closed this connection.
  std::this_thread::sleep_for(500ms);
  keep.send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(keep.readAll().find("200 OK"), std::string::npos);
}

TEST_F(RelayServerTest, CallerResettingRaisesTheRequestCancellation) {
  std::promise<bool> seen;
  auto fut = seen.get_future();
  start({{"/wait", [&seen](RelayHttpRequest req) -> asio::awaitable<RelayReply> {
            // The wait lasts 3 s unless cancelled, longer than the 2 s the test allows below. Only
            // a raised cancellation can make the future ready in time.
            bool cancelled = co_await sleepOrCancel(3s, req.cancel);
            seen.set_value(cancelled);
            co_return RelayReply{200, {}, "late"};
          }}});
  {
    Client c(port_);
    c.send("GET /wait HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Lets the request reach its handler; after an earlier reset there might be no handler to
    // cancel.
    std::this_thread::sleep_for(100ms);
    c.reset();
  }
  ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
}

TEST_F(RelayServerTest, ShutdownClosesIdleConnectionsAndFinishesRequestsInProgress) {
  start({fixed("/x", RelayReply{200, {}, "ok"}),
         {"/slow", [](RelayHttpRequest) -> asio::awaitable<RelayReply> {
            // A fresh Cancellation that nothing raises: the handler takes its full 400 ms even
            // though the server is shutting down.
            co_await sleepOrCancel(400ms, Cancellation());
            co_return RelayReply{200, {}, "slow done"};
          }}});
  Client idle(port_);
  idle.send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_NE(idle.readUntil("ok").find("ok"), std::string::npos);
  Client busy(port_);
  busy.send("GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The slow request is now under way, with about 300 ms left when the cancellation is raised.
  std::this_thread::sleep_for(100ms);

  testing::internal::CaptureStderr();
  raiseCancel();
  EXPECT_EQ(idle.readAll(), "");  // the idle connection is closed
  std::string slow = busy.readAll();
  EXPECT_NE(slow.find("slow done"), std::string::npos);
  // The request did not ask for closing, so this header comes from the shutdown.
  EXPECT_NE(slow.find("Connection: close"), std::string::npos);
  // Waits up to 100 times 10 ms, one second, for serveRelay to return.
  for (int i = 0; i < 100 && !served_; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(served_);
  EXPECT_FALSE(Client(port_).connected());  // no longer listening
  flushLog();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // a graceful shutdown logs nothing
}

TEST_F(RelayServerTest, ErrorRepliesKeepTheConnectionButGarbageEndsIt) {
  start({fixed("/bad", jsonErrorReply(400, "invalid body")), fixed("/x", RelayReply{200, {}, "ok"})});
  Client c(port_);
  c.send("POST /bad HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n[]");
  EXPECT_NE(c.readUntil("}\n").find("400 Bad Request"), std::string::npos);
  // Works only if the two body bytes of the first request were consumed; left over, they would
  // stand before this request line.
  c.send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(c.readAll().find("\r\n\r\nok"), std::string::npos);

  Client garbage(port_);
  garbage.send("NOT AN HTTP REQUEST\r\n\r\n");
  // 25 characters take in the carriage return, so the reason phrase must end right there.
  EXPECT_EQ(garbage.readAll().substr(0, 25), "HTTP/1.1 400 Bad Request\r");
}
