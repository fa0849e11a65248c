#include "platform/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <mutex>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <thread>

#include "platform/test_support.h"
#include "platform/base/timer.h"

using namespace nodeclient;
using namespace nodeclient::test;
namespace asio = boost::asio;

// A request the codec refuses gets the status that names why; a chunked body likewise.
TEST(HttpServerRefusals, StatusFollowsTheCodecsFault) {
  using F = http1::Fault;
  std::pair<F, int> heads[] = {
      {F::Malformed, 400},      {F::LineEnding, 400},    {F::FoldedLine, 400},        {F::FieldName, 400},
      {F::FieldValue, 400},     {F::Host, 400},          {F::ContentLength, 400},     {F::TransferEncoding, 400},
      {F::Version, 505},        {F::HeadTooLarge, 431},  {F::FieldTooLarge, 431},     {F::StartLineTooLarge, 414},
      {F::BodyTooLarge, 413},
  };
  for (auto [fault, status] : heads) EXPECT_EQ(refusalStatus(fault), status) << static_cast<int>(fault);
  using E = http1::ChunkError;
  std::pair<E, int> chunks[] = {
      {E::None, 0}, {E::Malformed, 400}, {E::SizeLineTooLong, 400}, {E::TrailerTooLarge, 431}, {E::BodyTooLarge, 413}};
  for (auto [error, status] : chunks) EXPECT_EQ(refusalStatus(error), status) << static_cast<int>(error);
  RequestHead head;
  HeadParse refused = parseRequestHead("GET / HTTP/2.0\r\nHost: a\r\n\r\n", HttpLimits{}, head);
  EXPECT_EQ(refused.state, HeadParse::State::Bad);
  EXPECT_EQ(refused.status, 505);
}

namespace {

// What the requests handled so far were, in order: "METHOD TARGET|body".
struct HandledLog {
  std::mutex mu;
  std::vector<std::string> entries;
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(entries, {});
  }
};

// Replies "METHOD TARGET|body" and logs it. "/slow" takes 100 ms first; "/big?N" replies N bytes.
HttpHandler scriptedHandler(std::shared_ptr<HandledLog> log) {
  return [log](HttpServerRequest req) -> asio::awaitable<HttpServerReply> {
    std::string entry = req.method + " " + req.target + "|" + req.body;
    {
      std::lock_guard lock(log->mu);
      log->entries.push_back(entry);
    }
    if (req.target == "/slow") co_await sleepOrCancel(100ms, Cancellation());
    if (req.target.starts_with("/big?")) co_return HttpServerReply{200, {}, std::string(std::stoul(req.target.substr(5)), 'x')};
    co_return HttpServerReply{200, {}, entry};
  };
}

// The replies in what a connection received: (status, body) each.
std::vector<std::pair<int, std::string>> splitReplies(std::string_view raw) {
  std::vector<std::pair<int, std::string>> out;
  while (!raw.empty()) {
    std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string_view::npos || !raw.starts_with("HTTP/1.")) break;
    std::string_view head = raw.substr(0, end);
    std::size_t length = 0;
    if (auto at = head.find("Content-Length: "); at != std::string_view::npos)
      length = std::stoul(std::string(head.substr(at + 16, head.find("\r\n", at) - at - 16)));
    out.emplace_back(std::stoi(std::string(head.substr(9, 3))), std::string(raw.substr(end + 4, length)));
    raw.remove_prefix(std::min(raw.size(), end + 4 + length));
  }
  return out;
}

// serveHttp on a loop of its own thread, with a handler that echoes the body (or the one given).
class HttpServerTest : public ::testing::Test {
 protected:
  void start(HttpServerOptions options, HttpHandler handler = nullptr) {
    port_ = freePort();
    if (!handler) handler = [](HttpServerRequest req) -> asio::awaitable<HttpServerReply> {
      co_return HttpServerReply{200, {{"Content-Type", "text/plain"}}, "got " + req.body};
    };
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
  EXPECT_EQ(c.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("body");
  EXPECT_NE(c.readUntil("got body").find("got body"), std::string::npos);

  struct Case {
    std::string request, statusLine;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(65'600, 'x') + "\r\n\r\n", "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000000000000\r\n\r\nx", "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& k : cases) {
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
  for (Client* c : {&first, &second}) {
    c->send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_NE(c->readUntil("got ").find("got "), std::string::npos);
  }
  std::this_thread::sleep_for(50ms);  // both idle now, the first the longest
  Client third(port_);
  third.send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(third.readAll().find("200 OK"), std::string::npos);
  EXPECT_EQ(first.readAll(), "");  // closed to make room
  second.send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(second.readAll().find("200 OK"), std::string::npos);
}

TEST(HttpServerLimits, CapFollowsTheDescriptorLimit) {
  std::size_t cap = defaultMaxConnections();
  EXPECT_GE(cap, 8u);
  EXPECT_LE(cap, 4096u);
}

namespace {

std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: a\r\n" + std::string(extra) + "\r\n";
}

std::string post(std::string_view target, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

std::string chunked(std::string_view target, std::string_view body, std::string_view extra = "") {
  std::string out = "POST " + std::string(target) + " HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n" +
                    std::string(extra) + "\r\n";
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  return out + size + std::string(body) + "\r\n0\r\n\r\n";
}

const std::string kClose = "Connection: close\r\n";

}  // namespace

// Pipelined requests, written in the ways a caller may split them, are each handled once and answered
// in the order they came, whatever was read ahead while an earlier one was handled.
TEST_F(HttpServerTest, PipelinedRequestsAreServedOnceEachInOrder) {
  auto log = std::make_shared<HandledLog>();
  start({}, scriptedHandler(log));
  // A body that reads as a request of its own: only ever a body here.
  std::string smuggled = "GET /friends?smuggled=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string big(300 * 1024, 'b');
  std::string many;
  std::vector<std::string> manyWant;
  for (int i = 0; i < 200; ++i) {  // 80 KB behind a slow request: more than is read ahead
    many += post("/m" + std::to_string(i), std::string(380, 'm'));
    manyWant.push_back("POST /m" + std::to_string(i) + "|" + std::string(380, 'm'));
  }
  struct Piece {
    std::string bytes;
    std::chrono::milliseconds pauseBefore{0};
  };
  struct Case {
    std::string name;
    std::vector<Piece> pieces;
    std::vector<std::string> want;  // what each reply (and the handler) saw, in order
  } cases[] = {
      {"two in one write, then singles",
       {{get("/a") + get("/b")}, {get("/c"), 20ms}, {get("/d"), 20ms}, {get("/e", kClose), 20ms}},
       {"GET /a|", "GET /b|", "GET /c|", "GET /d|", "GET /e|"}},
      {"three posts in one write, then four",
       {{post("/p1", "1") + post("/p2", "2") + post("/p3", "3")}, {post("/p4", "4"), 20ms}, {post("/p5", "5"), 20ms},
        {post("/p6", "6"), 20ms}, {post("/p7", "7", kClose), 20ms}},
       {"POST /p1|1", "POST /p2|2", "POST /p3|3", "POST /p4|4", "POST /p5|5", "POST /p6|6", "POST /p7|7"}},
      {"a body that reads as a request", {{post("/health", smuggled) + get("/after", kClose)}},
       {"POST /health|" + smuggled, "GET /after|"}},
      {"second half of a head 300 ms later",
       {{get("/late").substr(0, 10)}, {get("/late").substr(10) + get("/next", kClose), 300ms}},
       {"GET /late|", "GET /next|"}},
      {"second half of a body 300 ms later",
       {{post("/half", "0123456789").substr(0, 60)}, {post("/half", "0123456789").substr(60) + get("/z", kClose), 300ms}},
       {"POST /half|0123456789", "GET /z|"}},
      {"stray CR LF after a body", {{post("/s", "x") + "\r\n" + get("/t")}, {"\r\n", 20ms}, {get("/u", kClose), 20ms}},
       {"POST /s|x", "GET /t|", "GET /u|"}},
      {"behind a slow request",
       {{get("/slow") + get("/a") + chunked("/c", "chunk") + post("/p", "body") + get("/z", kClose)}},
       {"GET /slow|", "GET /a|", "POST /c|chunk", "POST /p|body", "GET /z|"}},
      {"large body read partly ahead", {{get("/slow") + post("/big", big) + get("/z", kClose)}},
       {"GET /slow|", "POST /big|" + big, "GET /z|"}},
      {"more than is read ahead", {{get("/slow") + many + get("/z", kClose)}}, {}},
  };
  cases[8].want = {"GET /slow|"};
  cases[8].want.insert(cases[8].want.end(), manyWant.begin(), manyWant.end());
  cases[8].want.push_back("GET /z|");
  for (auto& c : cases) {
    Client client(port_);
    for (const auto& piece : c.pieces) {
      std::this_thread::sleep_for(piece.pauseBefore);
      client.send(piece.bytes);
    }
    std::vector<std::string> got;
    for (auto& [status, body] : splitReplies(client.readAll())) {
      EXPECT_EQ(status, 200) << c.name;
      got.push_back(body);
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(log->take(), c.want) << c.name;
  }
  std::string bytes = get("/one") + post("/two", "2") + chunked("/three", "3") + get("/four", kClose);
  Client slow(port_);
  for (char ch : bytes) slow.send(std::string_view(&ch, 1));
  EXPECT_EQ(splitReplies(slow.readAll()).size(), 4u) << "a byte at a time";
  EXPECT_EQ(log->take(), (std::vector<std::string>{"GET /one|", "POST /two|2", "POST /three|3", "GET /four|"}));
}

// The header limit covers the head alone. A body is read, and a reply written, for as long as the
// caller keeps sending or reading; each ends only after the progress limit without a byte.
TEST_F(HttpServerTest, EachPhaseHasItsOwnTimeLimit) {
  auto log = std::make_shared<HandledLog>();
  HttpServerOptions options;
  options.headerLimit = 200ms;
  options.bodyProgressLimit = 400ms;
  options.writeProgressLimit = 400ms;
  options.bodyMinRate = 0;  // see BodiesKeepAMinimumRate
  start(options, scriptedHandler(log));
  constexpr std::size_t kBig = 32u << 20;  // more than the socket buffers hold
  std::string bigTarget = "/big?" + std::to_string(kBig);
  auto since = [](Clock::time_point t) { return Clock::now() - t; };

  // A body sent slowly, in gaps under the progress limit, well past the header limit: served.
  {
    Client c(port_);
    c.send("POST /slow-body HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nConnection: close\r\n\r\n");
    for (char ch : std::string("abcd")) {
      std::this_thread::sleep_for(250ms);
      c.send(std::string_view(&ch, 1));
    }
    auto replies = splitReplies(c.readAll());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], std::make_pair(200, std::string("POST /slow-body|abcd")));
  }
  // A body that stops: 408 once the progress limit passes without a byte, and the connection closes.
  {
    Client c(port_);
    c.send("POST /stalled HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc");
    auto begin = Clock::now();
    std::string got = c.readAll();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << got;
    EXPECT_GE(since(begin), 350ms);
    EXPECT_LT(since(begin), 3s);
  }
  // A large reply to a second request on a kept-alive connection, sent after the header limit, read
  // by a caller who starts late (under the write limit): whole.
  {
    Client c(port_);
    c.send(get("/first"));
    ASSERT_NE(c.readUntil("GET /first|").find("GET /first|"), std::string::npos);
    std::this_thread::sleep_for(300ms);
    c.send(get(bigTarget, kClose));
    std::this_thread::sleep_for(300ms);
    auto replies = splitReplies(c.readAll());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].second.size(), kBig);
  }
  // A caller who reads nothing of a large reply: cut once the write limit passes without progress.
  {
    Client c(port_);
    c.send(get(bigTarget, kClose));
    std::this_thread::sleep_for(900ms);
    auto begin = Clock::now();
    std::string got = c.readAll();
    EXPECT_LT(since(begin), 3s) << "the connection was left open";
    EXPECT_LT(got.size(), kBig);
  }
  EXPECT_EQ(log->take().size(), 4u);
}

// A body that keeps sending, but too slowly, is cut once the time its bytes have earned runs out: the
// progress limit, plus a second for every bodyMinRate bytes.
TEST_F(HttpServerTest, BodiesKeepAMinimumRate) {
  auto log = std::make_shared<HandledLog>();
  HttpServerOptions options;
  options.bodyProgressLimit = 400ms;
  options.bodyMinRate = 100;  // bytes a second
  start(options, scriptedHandler(log));
  struct Case {
    std::string name;
    std::size_t piece;  // bytes sent every 100 ms for a second (never 400 ms without one)
    int status;
  } cases[] = {
      {"a byte every 100 ms: cut after about 0.44 s", 1, 408},
      {"100 bytes every 100 ms: the whole body", 100, 200},
  };
  for (const auto& c : cases) {
    Client client(port_);
    client.send("POST /rate HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n");
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(100ms);
      client.send(std::string(c.piece, 'r'));
    }
    auto sent = Clock::now();
    auto replies = splitReplies(client.readAll());
    ASSERT_EQ(replies.size(), 1u) << c.name;
    EXPECT_EQ(replies[0].first, c.status) << c.name;
    // Answered while the bytes still came, not by the progress limit once they stopped.
    EXPECT_LT(Clock::now() - sent, 250ms) << c.name;
  }
  EXPECT_EQ(log->take().size(), 1u);
}

// Bytes held for callers share one budget, taken as the bytes arrive: a declared length takes nothing,
// heads count as bodies do, and when the budget is short the holder that made the least progress
// lately gives way (503 with Retry-After), be it the newcomer or one that stalled. Room comes back
// when a request is done.
TEST_F(HttpServerTest, BytesHeldShareOneBudgetTakenAsTheyArrive) {
  auto log = std::make_shared<HandledLog>();
  HttpServerOptions options;
  options.budget = 200 * 1024;  // past each connection's own 32 KiB
  start(options, scriptedHandler(log));
  auto refused = [](Client& c) {
    std::string got = c.readAll();
    return got.starts_with("HTTP/1.1 503 Service Unavailable\r\n") && got.find("\r\nRetry-After: 1\r\n") != std::string::npos;
  };
  auto served = [this](const std::string& request) {
    Client c(port_);
    c.send(request);
    auto replies = splitReplies(c.readAll());
    return replies.size() == 1 && replies[0].first == 200;
  };
  auto head = [](std::size_t declared) {
    return "POST /held HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(declared) + "\r\nConnection: close\r\n\r\n";
  };
  // Four callers declare a quarter of the budget each and send a byte: they hold only that, and others
  // are served.
  std::vector<std::unique_ptr<Client>> tricklers;
  for (int i = 0; i < 4; ++i) {
    tricklers.push_back(std::make_unique<Client>(port_));
    tricklers.back()->send(head(50 * 1024) + "x");
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(served(post("/x", std::string(150 * 1024, 'a'), kClose))) << "beside four tricklers";
  tricklers.clear();

  // A fresh holder keeps its room against a newcomer that has sent less...
  Client holder(port_);
  holder.send(head(300 * 1024) + std::string(180 * 1024, 'h'));
  std::this_thread::sleep_for(50ms);
  Client newcomer(port_);
  newcomer.send(post("/x", std::string(100 * 1024, 'n'), kClose));
  EXPECT_TRUE(refused(newcomer)) << "the newcomer made the least progress";
  // ... but once it has stalled a while, it gives way, and the newcomer is served.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(served(post("/x", std::string(100 * 1024, 'n'), kClose))) << "after the holder stalled";
  EXPECT_TRUE(refused(holder)) << "the stalled holder gives way";

  // Heads count too, in the buffer that reads them and parsed: a stalled head of 80 KiB (in a buffer of
  // 128 KiB) gives way to a newcomer's as large.
  std::string fields;
  while (fields.size() < 80 * 1024) fields += "X-Pad: " + std::string(1000, 'p') + "\r\n";
  Client stalledHead(port_);
  stalledHead.send("GET /stalled HTTP/1.1\r\nHost: a\r\n" + fields);
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(served(get("/fresh", fields + kClose)));
  EXPECT_TRUE(refused(stalledHead));

  EXPECT_TRUE(served(post("/x", std::string(200 * 1024, 'a'), kClose))) << "room came back";
  EXPECT_EQ(log->take().size(), 4u);
}

// At the cap, with no idle connection, the one that has gone longest without a byte while its request
// is read makes room; connections whose requests are handled never do.
TEST_F(HttpServerTest, AtTheCapAStalledConnectionMakesRoom) {
  auto log = std::make_shared<HandledLog>();
  HttpServerOptions options;
  options.maxConnections = 2;
  start(options, scriptedHandler(log));
  struct Case {
    std::string name, older, newer, newerRest;
  } cases[] = {
      {"stalled heads", "GET /old HTTP/1.1\r\nHost", "GET /new HTTP/1.1\r\nHost", ": a\r\nConnection: close\r\n\r\n"},
      {"stalled bodies", "POST /old HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n1",
       "POST /new HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nConnection: close\r\n\r\n1", "2"},
  };
  for (const auto& c : cases) {
    Client older(port_);
    older.send(c.older);
    std::this_thread::sleep_for(50ms);
    Client newer(port_);
    newer.send(c.newer);
    std::this_thread::sleep_for(50ms);
    Client third(port_);
    third.send(get("/third", kClose));
    EXPECT_EQ(splitReplies(third.readAll()).size(), 1u) << c.name;
    EXPECT_EQ(older.readAll(), "") << c.name << ": the longest without a byte is closed";
    newer.send(c.newerRest);
    EXPECT_EQ(splitReplies(newer.readAll()).size(), 1u) << c.name;
  }
  // Both handled at the time: the newcomer is turned away.
  Client busy1(port_), busy2(port_);
  busy1.send(get("/slow", kClose));
  busy2.send(get("/slow", kClose));
  std::this_thread::sleep_for(30ms);
  Client refused(port_);
  refused.send(get("/x", kClose));
  EXPECT_EQ(refused.readAll(), "");
  EXPECT_EQ(splitReplies(busy1.readAll()).size(), 1u);
  EXPECT_EQ(splitReplies(busy2.readAll()).size(), 1u);
}

// A caller whose connection breaks while a request is handled is noticed even with more requests read
// ahead.
TEST_F(HttpServerTest, ResetBehindPipelinedRequestsCancelsTheOneHandled) {
  std::atomic<int> cancelled{0};
  HttpHandler handler = [&cancelled](HttpServerRequest req) -> asio::awaitable<HttpServerReply> {
    if (co_await sleepOrCancel(3s, req.cancel)) ++cancelled;
    co_return HttpServerReply{200, {}, "done"};
  };
  start({}, handler);
  auto begin = Clock::now();
  {
    Client c(port_);
    c.send(get("/wait") + get("/next") + post("/third", std::string(20'000, 't')));
    std::this_thread::sleep_for(100ms);
    c.reset();
  }
  while (cancelled == 0 && Clock::now() - begin < 2s) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cancelled, 1);
}

// A server that retires (it moved to another address) takes no new connection and closes its idle
// ones, but a request in progress, or one whose body is still arriving, finishes under its own limits,
// past the shutdown's grace; a stop that comes meanwhile ends the rest within that grace.
TEST(HttpServerRetire, RequestsInProgressFinishUnderTheirOwnLimits) {
  int port = freePort();
  HttpServerOptions options;
  options.shutdownLimit = 200ms;
  HttpHandler handler = [](HttpServerRequest req) -> asio::awaitable<HttpServerReply> {
    std::string text = "got " + req.body;
    if (req.target == "/slow") co_await sleepOrCancel(600ms, req.cancel);
    if (req.target == "/hang") co_await sleepOrCancel(10s, req.cancel);
    if (req.cancel.raised()) text = "cancelled";
    co_return HttpServerReply{200, {}, text};
  };
  ServingLoop serving;
  Cancellation retire;
  std::atomic<bool> served{false};
  serving.start(port, [&]() -> asio::awaitable<void> {
    HostPort where{"127.0.0.1", std::to_string(port)};
    auto listener = listenHttp(co_await asio::this_coro::executor, "127.0.0.1:" + std::to_string(port), where);
    if (listener) (void)co_await serveHttp(std::move(*listener), handler, options, serving.cancel, retire);
    served = true;
  });
  Client idle(port), slow(port), sending(port);
  idle.send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_NE(idle.readUntil("got ").find("got "), std::string::npos);
  slow.send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
  sending.send("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nbo");
  std::this_thread::sleep_for(100ms);

  auto retired = std::chrono::steady_clock::now();
  asio::post(serving.loop, [retire] { retire.raise(); });
  EXPECT_EQ(idle.readAll(), "");  // closed
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(Client(port).connected());
  sending.send("dy");
  std::string rest = sending.readAll();
  EXPECT_NE(rest.find("Connection: close\r\n"), std::string::npos) << rest;
  EXPECT_TRUE(rest.ends_with("got body")) << rest;
  std::string late = slow.readAll();
  EXPECT_TRUE(late.ends_with("got ")) << late;  // not cancelled
  EXPECT_GE(std::chrono::steady_clock::now() - retired, 400ms);  // past the shutdown's grace
  for (int i = 0; i < 100 && !served; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(served);  // serving ends with its last connection
}

TEST(HttpServerRetire, AStopDuringTheRetirementEndsTheRestWithinTheGrace) {
  int port = freePort();
  HttpServerOptions options;
  options.shutdownLimit = 200ms;
  HttpHandler handler = [](HttpServerRequest req) -> asio::awaitable<HttpServerReply> {
    co_await sleepOrCancel(10s, req.cancel);
    co_return HttpServerReply{200, {}, req.cancel.raised() ? "cancelled" : "done"};
  };
  ServingLoop serving;
  Cancellation retire;
  serving.start(port, [&]() -> asio::awaitable<void> {
    HostPort where{"127.0.0.1", std::to_string(port)};
    auto listener = listenHttp(co_await asio::this_coro::executor, "127.0.0.1:" + std::to_string(port), where);
    if (listener) (void)co_await serveHttp(std::move(*listener), handler, options, serving.cancel, retire);
  });
  Client hanging(port);
  hanging.send("GET /hang HTTP/1.1\r\nHost: a\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  asio::post(serving.loop, [retire] { retire.raise(); });
  std::this_thread::sleep_for(300ms);  // longer than the grace: retired, the request goes on
  auto stopped = std::chrono::steady_clock::now();
  serving.raiseCancel();
  std::string reply = hanging.readAll();
  EXPECT_TRUE(reply.ends_with("cancelled")) << reply;
  auto took = std::chrono::steady_clock::now() - stopped;
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 1s);
}

// A caller refused while it still sends (a body past the limit, a head past its own) gets the refusal
// whole: the server reads and drops what follows before it closes, where a close with the caller's
// bytes unread would reset the connection under the caller's writes.
TEST_F(HttpServerTest, ARefusedCallerStillSendingGetsTheRefusal) {
  start({});
  const std::string chunk(1u << 20, 'x');
  struct Case {
    std::string name, head, status;
  } cases[] = {
      {"body past the limit", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100000000000\r\n\r\n", "HTTP/1.1 413 "},
      {"field past its limit", "GET / HTTP/1.1\r\nHost: a\r\nX-Long: ", "HTTP/1.1 431 "},
  };
  for (const auto& c : cases) {
    Client client(port_);
    ASSERT_TRUE(client.send(c.head)) << c.name;
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(client.send(chunk)) << c.name << ": the connection was reset at MiB " << i;
    client.shutdownWrite();
    EXPECT_TRUE(client.readAll().starts_with(c.status)) << c.name;
  }
}

// A caller that closes only its sending side after its requests has said no more requests follow: each
// is served, none cancelled, and the connection closes after the last reply.
TEST_F(HttpServerTest, HalfCloseIsNoCancellation) {
  std::atomic<int> cancelled{0};
  HttpHandler handler = [&cancelled](HttpServerRequest req) -> asio::awaitable<HttpServerReply> {
    if (co_await sleepOrCancel(200ms, req.cancel)) ++cancelled;
    co_return HttpServerReply{200, {}, req.method + " " + req.target + "|" + req.body};
  };
  start({}, handler);
  struct Case {
    std::string name, bytes;
    std::vector<std::string> want;
  } cases[] = {
      {"one post", post("/p", "body"), {"POST /p|body"}},
      {"three pipelined", get("/a") + post("/b", "2") + chunked("/c", "3"), {"GET /a|", "POST /b|2", "POST /c|3"}},
  };
  for (const auto& c : cases) {
    Client client(port_);
    client.send(c.bytes);
    client.shutdownWrite();
    std::vector<std::string> got;
    for (auto& [status, body] : splitReplies(client.readAll())) {
      EXPECT_EQ(status, 200) << c.name;
      got.push_back(body);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  EXPECT_EQ(cancelled, 0);
}
