#include "platform/http/server.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <list>
#include <memory>

#include "platform/base/await.h"
#include "platform/base/byte_buffer.h"
#include "platform/base/files.h"
#include "platform/base/strings.h"
#include "platform/base/timer.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace nodeclient {

// ---------------------------------------------------------------------------------------------------
// Parsing

int refusalStatus(http1::Fault fault) {
  using F = http1::Fault;
  switch (fault) {
    case F::Version: return 505;
    case F::HeadTooLarge:
    case F::FieldTooLarge:
    case F::TooManyFields: return 431;
    case F::StartLineTooLarge: return 414;
    case F::BodyTooLarge: return 413;
    default: return 400;
  }
}

int refusalStatus(http1::ChunkError error) {
  using E = http1::ChunkError;
  switch (error) {
    case E::None: return 0;
    case E::TrailerTooLarge: return 431;
    case E::BodyTooLarge: return 413;
    default: return 400;
  }
}

namespace {

HeadParse toHeadParse(const http1::Parse& p) {
  switch (p.state) {
    case http1::State::Incomplete: return {};
    case http1::State::Done: return HeadParse{HeadParse::State::Done, p.consumed, 0};
    case http1::State::Bad: break;
  }
  return HeadParse{HeadParse::State::Bad, 0, refusalStatus(p.fault)};
}

}  // namespace

HeadParse parseRequestHead(std::string_view data, const HttpLimits& limits, RequestHead& head) {
  return toHeadParse(http1::parseRequest(data, limits, head));
}

std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

// ---------------------------------------------------------------------------------------------------
// Serving

std::size_t defaultMaxConnections() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
  constexpr rlim_t kReserve = 64;  // the tunnel, the heartbeat, the HTTP client's cache, the log...
  if (limit.rlim_cur <= kReserve * 2) return 8;
  return static_cast<std::size_t>(std::min<rlim_t>((limit.rlim_cur - kReserve) / 2, 4096));
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 16 * 1024;
// While a request is handled, what its caller sends next is read ahead up to this much, so that a
// hang-up behind it is still seen; the rest waits in the socket until the requests before are served.
constexpr std::size_t kReadAhead = 64 * 1024;
// Memory is handed back to the system once nothing is held in the budget, after this much at once.
constexpr std::size_t kTrimAfter = 16u << 20;
// Each connection's own room, outside the budget: its read buffer's first reads, and a small request's
// body and parsed head. A request of this size is never refused for want of room.
constexpr std::size_t kOwnRoom = 32 * 1024;
// How long a refused caller's further bytes are read and dropped before the connection closes.
constexpr std::chrono::seconds kLinger{2};
// How long a byte received counts as progress (the weight of each fades by e over this time): whom to
// refuse when the budget is short is decided on the bytes of about the last second or two.
constexpr double kProgressFadeSeconds = 1.0;

// New: no byte yet. Reading: a request's head or body. Idle: between requests. Active: a request is
// handled or its reply written.
enum class ConnState { New, Reading, Idle, Active };

// The phase a time limit belongs to.
enum class Phase { None, Head, Body, Write, Linger };

struct Connection;

struct ServerState {
  HttpHandler handler;
  HttpServerOptions options;
  std::size_t cap = 0;
  bool shuttingDown = false;
  bool hardStop = false;  // the shutdown deadline passed: requests in progress are told to end
  std::unique_ptr<tcp::acceptor> acceptor;
  std::list<Connection*> all;   // every connection whose coroutine runs
  std::list<Connection*> idle;  // idle keep-alive connections, oldest first
  std::size_t closing = 0;      // of all, those already closed (their coroutine about to end)
  std::unique_ptr<asio::steady_timer> drained;  // cancelled when the last connection goes during shutdown
  std::size_t heldBytes = 0;    // held for callers now, in the budget, across connections
  std::size_t heldPeak = 0;     // the most held since memory was last handed back
};

using ReadWaiter = std::optional<asio::any_completion_handler<void()>>;

struct Connection {
  Connection(tcp::socket s, std::shared_ptr<ServerState> srv)
      : socket(std::move(s)),
        server(std::move(srv)),
        reader(server->options.limits),
        timer(socket.get_executor()),
        lastByte(Clock::now()) {}
  tcp::socket socket;
  std::shared_ptr<ServerState> server;
  ConnState state = ConnState::New;
  std::list<Connection*>::iterator inAll;
  std::list<Connection*>::iterator inIdle;
  bool listedIdle = false;
  bool closed = false;
  std::optional<Cancellation> requestCancel;  // the request being handled
  ByteBuffer in;                              // what the caller sent that is not used yet
  http1::HeadReader reader;                   // how far the head of the request in progress is read

  // What the connection holds for its caller: its read buffer, the body being read and the parsed head
  // of the request in progress. Of their sum, what passes its own room is counted in the budget.
  struct Held {
    std::size_t buffer = 0, body = 0, head = 0;
  } held;
  std::size_t counted = 0;
  bool outOfRoom = false;      // the budget had no room for it (or took its room back): 503, then close
  double recentBytes = 0;      // bytes received, each weighing less as it ages (see kProgressFadeSeconds)
  Clock::time_point recentAt;  // when recentBytes was last brought up to date

  // At most one read is in flight, and its bytes land in `in`. While a request is handled a read runs
  // on (readAhead), so that a caller who hangs up is noticed; its bytes wait for the next round.
  struct Read {
    bool active = false;
    bool readAhead = false;
    bool eof = false;              // the caller closed its side: nothing more will come
    boost::system::error_code ec;  // the read failed: nothing more will come
    // Where the coroutine waiting for the read leaves its handler. The read operation owns it, so a
    // read dropped with the event loop takes the waiting coroutine with it (no cycle through here).
    // Held in an optional: this Asio's any_completion_handler cannot be move-assigned.
    std::weak_ptr<ReadWaiter> waiter;
  } read;

  // The time limit of the phase in progress. A progress limit (step > 0) moves its end on with every
  // byte; with a minimum rate, never past step from its start plus a second for every minRate bytes.
  // The timer is armed only when the connection waits, and rearmed when it fires early.
  struct Limit {
    Phase phase = Phase::None;
    Clock::time_point due;
    std::chrono::milliseconds step{0};
    std::size_t minRate = 0;  // bytes a second; 0: none
    Clock::time_point since;
    std::uint64_t bytes = 0;  // received since
    bool armed = false;
    Clock::time_point armedAt;
    Phase expired = Phase::None;  // the phase whose time ran out; the connection ends
  } limit;
  asio::steady_timer timer;
  Clock::time_point lastByte;  // when the caller last sent something (accept, at first)

  void setState(ConnState s) {
    if (listedIdle) {
      server->idle.erase(inIdle);
      listedIdle = false;
    }
    state = s;
    if (s == ConnState::Idle) {
      inIdle = server->idle.insert(server->idle.end(), this);
      listedIdle = true;
    }
  }

  void close() {
    boost::system::error_code ignored;
    socket.close(ignored);
    if (!closed) ++server->closing;
    closed = true;
  }
};

void holdNothing(Connection& conn);

// Keeps a connection in the server's lists, and what it holds in the budget, for as long as its
// coroutine runs.
struct Registration {
  explicit Registration(Connection& c) : conn(c) { conn.inAll = conn.server->all.insert(conn.server->all.end(), &conn); }
  ~Registration() {
    conn.setState(ConnState::New);
    holdNothing(conn);
    auto& server = *conn.server;
    server.all.erase(conn.inAll);
    if (conn.closed) --server.closing;
    if (server.shuttingDown && server.all.empty() && server.drained) server.drained->cancel();
  }
  Connection& conn;
};

// ---- time limits ----

void setLimit(Connection& conn, Phase phase, std::chrono::milliseconds step, std::size_t minRate = 0) {
  auto now = Clock::now();
  conn.limit.phase = phase;
  conn.limit.step = step;
  conn.limit.due = now + step;
  conn.limit.minRate = minRate;
  conn.limit.since = now;
  conn.limit.bytes = 0;
}

void setDeadline(Connection& conn, Phase phase, Clock::time_point due) {
  conn.limit.phase = phase;
  conn.limit.step = std::chrono::milliseconds(0);
  conn.limit.minRate = 0;
  conn.limit.due = due;
}

// n bytes of the phase went through: a progress limit moves on.
void progress(Connection& conn, Phase phase, std::size_t n) {
  auto& limit = conn.limit;
  if (limit.phase != phase || limit.step.count() <= 0) return;
  auto now = Clock::now();
  limit.due = now + limit.step;
  limit.bytes += n;
  if (limit.minRate > 0) {
    auto earned = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(limit.bytes) / static_cast<double>(limit.minRate)));
    limit.due = std::min(limit.due, limit.since + limit.step + earned);
  }
}

void clearLimit(Connection& conn) {
  conn.limit.phase = Phase::None;
  if (conn.limit.armed) {
    conn.limit.armed = false;
    conn.timer.cancel();
  }
}

bool expired(const Connection& conn) { return conn.limit.expired != Phase::None; }

void armLimit(const std::shared_ptr<Connection>& conn);

void onLimit(const std::weak_ptr<Connection>& weak, boost::system::error_code ec) {
  if (ec == asio::error::operation_aborted) return;  // rearmed or cleared: whoever did it owns the timer now
  auto conn = weak.lock();
  if (!conn) return;
  conn->limit.armed = false;
  if (conn->limit.phase == Phase::None) return;
  if (Clock::now() < conn->limit.due) {
    armLimit(conn);  // there was progress meanwhile
    return;
  }
  // Out of time: what the connection waits for ends with an error, and the phase sees why.
  conn->limit.expired = conn->limit.phase;
  boost::system::error_code ignored;
  conn->socket.cancel(ignored);
}

// Makes sure the timer fires by the phase's end; called before the connection waits.
void armLimit(const std::shared_ptr<Connection>& conn) {
  auto& limit = conn->limit;
  if (limit.phase == Phase::None || (limit.armed && limit.armedAt <= limit.due)) return;
  limit.armed = true;
  limit.armedAt = limit.due;
  conn->timer.expires_at(limit.due);
  std::weak_ptr<Connection> weak = conn;
  conn->timer.async_wait([weak](boost::system::error_code ec) { onLimit(weak, ec); });
}

// ---- the budget ----

double recentBytes(const Connection& conn, Clock::time_point now) {
  double age = std::chrono::duration<double>(now - conn.recentAt).count();
  return conn.recentBytes * std::exp(-age / kProgressFadeSeconds);
}

// The caller sent n bytes: progress, for its time limit and for the budget.
void noteBytes(Connection& conn, std::size_t n) {
  auto now = Clock::now();
  conn.lastByte = now;
  conn.recentBytes = recentBytes(conn, now) + static_cast<double>(n);
  conn.recentAt = now;
  progress(conn, Phase::Body, n);
}

std::size_t countable(const Connection::Held& held) {
  std::size_t all = held.buffer + held.body + held.head;
  return all > kOwnRoom ? all - kOwnRoom : 0;
}

// Of the connections reading a request that hold room in the budget (asking among them, when it is
// reading), the one whose recent bytes are fewest; the one longest without a byte among equals.
Connection* leastProgress(ServerState& server, Connection& asking) {
  auto now = Clock::now();
  Connection* pick = nullptr;
  double pickBytes = 0;
  for (Connection* conn : server.all) {
    if (conn->state != ConnState::Reading || conn->counted == 0 || conn->outOfRoom || conn->closed) continue;
    double bytes = recentBytes(*conn, now);
    if (!pick || bytes < pickBytes || (bytes == pickBytes && conn->lastByte < pick->lastByte)) {
      pick = conn;
      pickBytes = bytes;
    }
  }
  if (asking.state == ConnState::Reading && !asking.outOfRoom && (!pick || recentBytes(asking, now) <= pickBytes))
    return &asking;
  return pick;
}

// Books what conn holds, counted as given, in the server's total.
void book(Connection& conn, const Connection::Held& held, std::size_t counted) {
  ServerState& server = *conn.server;
  server.heldBytes = server.heldBytes - conn.counted + counted;
  conn.counted = counted;
  conn.held = held;
  server.heldPeak = std::max(server.heldPeak, server.heldBytes);
  if (server.heldBytes == 0 && server.heldPeak >= kTrimAfter) {
    // Large holdings leave free memory spread through the heap; hand it back once none is held.
    server.heldPeak = 0;
#ifdef __GLIBC__
    malloc_trim(0);
#endif
  }
}

void holdNothing(Connection& conn) { book(conn, {}, 0); }

// Takes back a connection's room: its read ends, and it answers 503 and closes.
void evict(Connection& conn) {
  holdNothing(conn);
  conn.outOfRoom = true;
  boost::system::error_code ignored;
  conn.socket.cancel(ignored);
}

// Sets one part of what conn holds to bytes. Less always works. More comes from the budget; while it
// is short, the holders making the least progress give theirs up. False, with nothing booked, when
// conn itself made the least (it is then out of room, as when its room was taken back before), or when
// nobody can give way.
bool hold(Connection& conn, std::size_t Connection::Held::* part, std::size_t bytes) {
  ServerState& server = *conn.server;
  Connection::Held next = conn.held;
  next.*part = bytes;
  std::size_t want = countable(next);
  if (want > conn.counted && conn.outOfRoom) return false;
  while (want > conn.counted && server.heldBytes - conn.counted + want > server.options.budget) {
    Connection* victim = leastProgress(server, conn);
    if (victim == &conn) conn.outOfRoom = true;
    if (!victim || victim == &conn) return false;
    evict(*victim);
  }
  book(conn, next, want);
  return true;
}

// The request is done with: its body and head go.
void holdNoRequest(Connection& conn) {
  hold(conn, &Connection::Held::body, 0);
  hold(conn, &Connection::Held::head, 0);
}

// The memory a parsed head takes: its strings' own blocks and the field list.
std::size_t heldBy(const RequestHead& head) {
  auto block = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
  std::size_t bytes = block(head.method) + block(head.target) + head.headers.capacity() * sizeof(HttpHeaders::value_type);
  for (const auto& [name, value] : head.headers) bytes += block(name) + block(value);
  return bytes;
}

// ---- reading ----

void onRead(const std::shared_ptr<Connection>& conn, const std::shared_ptr<ReadWaiter>& waiter,
            boost::system::error_code ec, std::size_t n);

// Notes what a finished read says about the rest: the caller closed its side (end of file), or the
// connection broke.
void noteEnd(Connection& conn, boost::system::error_code ec, std::size_t n) {
  if (ec == asio::error::eof || (!ec && n == 0)) {
    conn.read.eof = true;
  } else if (ec) {
    conn.read.ec = ec;
  }
}

// Starts the connection's one read into `in`. False when the budget has no room for its buffer.
bool startRead(const std::shared_ptr<Connection>& conn) {
  if (!hold(*conn, &Connection::Held::buffer, conn->in.capacityFor(kReadSize))) return false;
  auto& read = conn->read;
  read.active = true;
  auto waiter = std::make_shared<ReadWaiter>();
  read.waiter = waiter;
  auto space = conn->in.prepare(kReadSize);
  conn->in.pin();
  conn->socket.async_read_some(space, [conn, waiter](boost::system::error_code ec, std::size_t n) {
    onRead(conn, waiter, ec, n);
  });
  return true;
}

void onRead(const std::shared_ptr<Connection>& conn, const std::shared_ptr<ReadWaiter>& waiter,
            boost::system::error_code ec, std::size_t n) {
  auto& read = conn->read;
  conn->in.commit(n);
  conn->in.unpin();
  read.active = false;
  if (n > 0) noteBytes(*conn, n);
  noteEnd(*conn, ec, n);
  // A connection that breaks while a request is handled tells the handler to give up. A caller that
  // only closed its side (end of file) is still answered: it said only that no more requests follow.
  if (ec && ec != asio::error::eof && conn->requestCancel) conn->requestCancel->raise();
  if (read.readAhead && n > 0 && !ec && !conn->closed && conn->in.size() < kReadAhead) startRead(conn);
  if (*waiter) {
    asio::any_completion_handler<void()> wake(std::move(**waiter));
    waiter->reset();
    std::move(wake)();
  }
}

bool readsMore(const Connection& conn) { return !conn.read.eof && !conn.read.ec && !expired(conn) && !conn.outOfRoom; }

// An empty read buffer goes back to one read's room: a large head's space is not kept while the
// connection waits.
void shrinkBuffer(Connection& conn) {
  conn.in.shrink(kReadSize);
  hold(conn, &Connection::Held::buffer, conn.in.capacity());
}

// Waits for the read in flight to end (at once when it has). Not a coroutine of its own: the wait is
// the only step.
asio::awaitable<void> awaitRead(std::shared_ptr<Connection> conn) {
  auto initiation = [conn = std::move(conn)](auto handler) {
    if (auto slot = conn->read.waiter.lock()) {
      slot->emplace(std::move(handler));
    } else {
      asio::post(conn->socket.get_executor(), std::move(handler));  // already over
    }
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
}

// Waits for more bytes in `in`: joins the read in flight, or starts one. False when no more will come
// (the caller closed or broke the connection, or the phase's time ran out).
asio::awaitable<bool> readMore(std::shared_ptr<Connection> conn) {
  if (!readsMore(*conn)) co_return false;
  if (!conn->read.active && !startRead(conn)) co_return false;
  armLimit(conn);
  co_await awaitRead(conn);
  co_return readsMore(*conn);
}

// Reads a declared body of want bytes: first what `in` holds, then straight into the body, grown as
// the bytes come (never reserved from the declared length) and counted as they arrive (room the
// string has not written yet takes no memory). False when the connection gave out or ran out of room.
asio::awaitable<bool> readDeclared(std::shared_ptr<Connection> conn, std::string* body, std::size_t want) {
  while (body->size() < want) {
    if (conn->in.size() > 0) {
      std::size_t take = std::min(want - body->size(), conn->in.size());
      body->append(conn->in.view().substr(0, take));
      conn->in.consume(take);
      if (!hold(*conn, &Connection::Held::body, body->size())) co_return false;
      continue;
    }
    if (conn->read.active) {  // a read started earlier: its bytes go through `in`
      if (!co_await readMore(conn)) co_return false;
      continue;
    }
    if (!readsMore(*conn)) co_return false;
    std::size_t old = body->size();
    std::size_t chunk = std::min<std::size_t>(want - old, 256 * 1024);
    growUninitialized(*body, old + chunk);
    armLimit(conn);
    boost::system::error_code ec;
    std::size_t n = co_await conn->socket.async_read_some(asio::buffer(body->data() + old, chunk), useEc(ec));
    body->resize(old + n);
    if (n > 0) noteBytes(*conn, n);
    noteEnd(*conn, ec, n);
    if (n > 0 && !hold(*conn, &Connection::Held::body, body->size())) co_return false;
  }
  co_return true;
}

// Reads a chunked body through `in`, counted as it is decoded. 0 when it is complete, a status to
// refuse the request with, or -1 when the connection gave out (or ran out of room).
asio::awaitable<int> readChunked(std::shared_ptr<Connection> conn, std::string* body) {
  http1::ChunkedDecoder decoder(conn->server->options.limits, http1::kRequestRules);
  while (true) {
    std::size_t used = decoder.feed(conn->in.view(), *body);
    conn->in.consume(used);
    if (!hold(*conn, &Connection::Held::body, body->size())) co_return -1;
    if (int status = refusalStatus(decoder.error())) co_return status;
    if (decoder.done()) co_return 0;
    if (!co_await readMore(conn)) co_return -1;
  }
}

// ---- writing ----

std::size_t bytesIn(const std::array<asio::const_buffer, 2>& buffers) { return buffers[0].size() + buffers[1].size(); }

void dropFront(std::array<asio::const_buffer, 2>& buffers, std::size_t n) {
  for (auto& b : buffers) {
    std::size_t take = std::min(n, b.size());
    b += take;
    n -= take;
  }
}

// Writes what the socket takes at once (it does not block): most replies fit its buffer, and then no
// time limit and no wait are needed. False when the connection broke.
bool writeNow(Connection& conn, std::array<asio::const_buffer, 2>& buffers) {
  boost::system::error_code ec;
  std::size_t n = conn.socket.write_some(buffers, ec);
  if (ec && ec != asio::error::would_block) return false;
  dropFront(buffers, n);
  return true;
}

// Writes the rest, within the write's progress limit.
asio::awaitable<bool> writeRest(std::shared_ptr<Connection> conn, std::array<asio::const_buffer, 2> buffers) {
  boost::system::error_code ec;
  std::size_t n = 0;
  setLimit(*conn, Phase::Write, conn->server->options.writeProgressLimit);
  while (bytesIn(buffers) > 0 && !ec && conn->limit.expired != Phase::Write) {
    armLimit(conn);
    n = co_await conn->socket.async_write_some(buffers, useEc(ec));
    dropFront(buffers, n);
    if (n > 0) progress(*conn, Phase::Write, n);
  }
  clearLimit(*conn);
  co_return bytesIn(buffers) == 0;
}

// The "Date" value, formatted once per second.
std::string_view httpDate() {
  thread_local SecondText cache;
  return formatNow(cache, "%a, %d %b %Y %H:%M:%S GMT", true);
}

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// The status line and header fields of a reply, with the server's own fields added.
std::string replyHead(const HttpServerReply& reply, int minorVersion, bool keepAlive) {
  std::string out;
  out.reserve(256);
  out += minorVersion == 0 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(reply.status);
  out += ' ';
  out += statusText(reply.status);
  out += "\r\n";
  for (const auto& [name, value] : reply.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "Date: ";
  out += httpDate();
  out += "\r\n";
  if (bodyAllowed(reply.status)) {
    out += "Content-Length: ";
    out += std::to_string(reply.body.size());
    out += "\r\n";
  }
  if (!keepAlive && minorVersion == 1) out += "Connection: close\r\n";
  if (keepAlive && minorVersion == 0) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  return out;
}

HttpServerReply plainReply(int status) {
  std::string text = std::to_string(status) + " " + std::string(statusText(status));
  return HttpServerReply{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text)};
}

// What goes out for a reply: text holds its head (and a small body with it), the buffers point into
// text and the reply. Both must live until the write is done.
std::array<asio::const_buffer, 2> replyBuffers(const HttpServerReply& reply, int minorVersion, bool head, bool keepAlive,
                                               std::string& text) {
  text = replyHead(reply, minorVersion, keepAlive);
  bool sendBody = !head && bodyAllowed(reply.status) && !reply.body.empty();
  if (sendBody && reply.body.size() <= 16 * 1024) {
    text += reply.body;  // one small buffer: one write
    sendBody = false;
  }
  return {asio::buffer(text), sendBody ? asio::buffer(reply.body) : asio::const_buffer()};
}

// Writes the buffers whole; false when the caller went, or read nothing for the write limit.
asio::awaitable<bool> writeAll(std::shared_ptr<Connection> conn, std::array<asio::const_buffer, 2> buffers) {
  if (!writeNow(*conn, buffers)) co_return false;
  if (bytesIn(buffers) == 0) co_return true;
  co_return co_await writeRest(std::move(conn), buffers);
}

asio::awaitable<bool> writeReply(std::shared_ptr<Connection> conn, const HttpServerReply* reply, int minorVersion,
                                 bool head, bool keepAlive) {
  std::string text;
  auto buffers = replyBuffers(*reply, minorVersion, head, keepAlive, text);
  co_return co_await writeAll(conn, buffers);
}

// After a refusal the caller may still be sending (the body of a request refused on its head, say).
// Closing with its bytes unread would reset the connection, and a reset can wipe out the refusal
// before the caller has read it. So this side's end is closed first and what still comes is read and
// dropped, until the caller closes too or kLinger passes. Meanwhile the connection counts as idle: the
// first to go when room is needed, closed at once by a shutdown.
asio::awaitable<void> linger(std::shared_ptr<Connection> conn) {
  if (conn->read.active) co_await awaitRead(conn);  // the read in flight ends first: one read at a time
  if (conn->read.eof || conn->read.ec || conn->closed || conn->server->shuttingDown) co_return;
  boost::system::error_code ec;
  conn->socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  conn->in.consume(conn->in.size());
  conn->limit.expired = Phase::None;
  conn->setState(ConnState::Idle);
  setDeadline(*conn, Phase::Linger, Clock::now() + kLinger);
  armLimit(conn);
  // The bytes are dropped as they come: any buffer will do, and reads on the loop's thread never overlap.
  static char dropped[16 * 1024];
  while (!conn->closed && !expired(*conn)) {
    std::size_t n = co_await conn->socket.async_read_some(asio::buffer(dropped), useEc(ec));
    if (ec || n == 0) break;
  }
  clearLimit(*conn);
  conn->setState(ConnState::Active);
}

// A request that is not served: its status, and the connection closes after it.
asio::awaitable<void> refuse(std::shared_ptr<Connection> conn, int status, int minorVersion) {
  conn->setState(ConnState::Active);
  HttpServerReply refusal = plainReply(status);
  if (status == 503) refusal.headers.emplace_back("Retry-After", "1");
  if (co_await writeReply(conn, &refusal, minorVersion, false, false)) co_await linger(conn);
}

// Reads the rest of a head that has not all come yet, until `in` holds a whole head or one that cannot
// be served. Incomplete: the caller went, or the head took longer than the limit.
asio::awaitable<HeadParse> readHeadRest(std::shared_ptr<Connection> conn, RequestHead* head, Clock::time_point deadline) {
  HeadParse parsed{HeadParse::State::Incomplete, 0, 0};
  setDeadline(*conn, Phase::Head, deadline);
  // (No co_await inside && here: this compiler does not skip it when the left side is false.)
  while (parsed.state == HeadParse::State::Incomplete) {
    if (!co_await readMore(conn)) break;
    parsed = toHeadParse(conn->reader.read(conn->in.view(), *head));
  }
  clearLimit(*conn);
  co_return parsed;
}

// Reads the body of a request that has one. 0 when it is complete, a status to refuse the request with,
// or -1 when the connection gave out.
asio::awaitable<int> readBody(std::shared_ptr<Connection> conn, const RequestHead* head, std::string* body) {
  if (head->expectContinue) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    std::array<asio::const_buffer, 2> buffers{asio::buffer(kContinue), asio::const_buffer()};
    if (!co_await writeAll(conn, buffers)) co_return -1;
  }
  const HttpServerOptions& options = conn->server->options;
  setLimit(*conn, Phase::Body, options.bodyProgressLimit, options.bodyMinRate);
  int status = 0;
  if (head->body == http1::Body::Length) {
    bool complete = co_await readDeclared(conn, body, static_cast<std::size_t>(head->contentLength));
    status = complete ? 0 : -1;
  } else {
    status = co_await readChunked(conn, body);
  }
  clearLimit(*conn);
  if (status == -1 && conn->limit.expired == Phase::Body) status = 408;
  if (status == -1 && conn->outOfRoom) status = 503;
  co_return status;
}

// Before the handler runs: the connection reads ahead meanwhile, so that a caller who hangs up is noticed.
HttpServerRequest beginHandling(const std::shared_ptr<Connection>& conn, RequestHead& head, std::string body) {
  ServerState& server = *conn->server;
  HttpServerRequest request{std::move(head.method), std::move(head.target), head.minorVersion,
                            std::move(head.headers), std::move(body), Cancellation{}};
  Cancellation requestCancel = request.cancel;
  conn->requestCancel = requestCancel;
  if (server.hardStop || conn->read.ec) requestCancel.raise();
  conn->read.readAhead = true;
  if (!conn->read.active) {
    shrinkBuffer(*conn);
    if (readsMore(*conn) && conn->in.size() < kReadAhead) startRead(conn);
  }
  return request;
}

void endHandling(Connection& conn) {
  conn.read.readAhead = false;
  conn.requestCancel.reset();
}

// Waits for the first byte of the next request. False when none comes.
asio::awaitable<bool> awaitRequest(std::shared_ptr<Connection> conn, bool first, Clock::time_point deadline) {
  if (first) {
    // Nothing has come yet: the connection stays New (closed at once by a shutdown) until it does.
    setDeadline(*conn, Phase::Head, deadline);
  } else {
    conn->setState(ConnState::Idle);  // no time limit
    if (!conn->read.active) shrinkBuffer(*conn);
  }
  bool more = co_await readMore(conn);
  clearLimit(*conn);
  co_return more && !conn->server->shuttingDown;
}

// Drops the empty lines a caller may send between requests.
void skipEmptyLines(ByteBuffer& in) {
  while (in.view().starts_with("\r\n")) in.consume(2);
}

// One request: its head, its body, the handler and the reply. False when the connection ends.
asio::awaitable<bool> serveRequest(std::shared_ptr<Connection> conn, Clock::time_point headDeadline) {
  ServerState& server = *conn->server;
  conn->setState(ConnState::Reading);
  RequestHead head;
  // The usual head has all come already: parsed here, without a coroutine frame for the wait.
  conn->reader = http1::HeadReader(server.options.limits);
  HeadParse parsed = toHeadParse(conn->reader.read(conn->in.view(), head));
  if (parsed.state == HeadParse::State::Incomplete) parsed = co_await readHeadRest(conn, &head, headDeadline);
  if (parsed.state == HeadParse::State::Done) hold(*conn, &Connection::Held::head, heldBy(head));
  if (conn->outOfRoom) parsed = HeadParse{HeadParse::State::Bad, 0, 503};  // no room, or its room taken back
  if (parsed.state == HeadParse::State::Incomplete) co_return false;  // timed out or gone: no reply
  if (parsed.state == HeadParse::State::Bad) {
    int minorVersion = head.minorVersion == 0 ? 0 : 1;
    co_await refuse(conn, parsed.status, minorVersion);
    co_return false;
  }
  conn->in.consume(parsed.consumed);
  std::string body;
  int bodyStatus = 0;
  if (head.body != http1::Body::None) bodyStatus = co_await readBody(conn, &head, &body);
  if (bodyStatus != 0) {
    if (bodyStatus > 0) co_await refuse(conn, bodyStatus, head.minorVersion);
    co_return false;
  }
  conn->setState(ConnState::Active);
  bool isHead = head.method == "HEAD";
  // The handler runs in this frame: a frame of its own for every request would buy nothing. The
  // request is made where it is passed, so that the frame holds it once, not twice.
  HttpServerReply reply;
  try {
    reply = co_await server.handler(beginHandling(conn, head, std::move(body)));
  } catch (const std::exception&) {
    reply = plainReply(500);
  }
  endHandling(*conn);
  holdNoRequest(*conn);
  // A connection that broke gets no reply; a caller that only closed its side still gets one, and the
  // requests it sent before are served in turn; then the connection closes.
  if (conn->read.ec) co_return false;
  bool keepAlive = head.keepAlive && !server.shuttingDown && !(conn->read.eof && conn->in.size() == 0);
  // Most replies go out at once; only the rest of a larger one is waited for.
  std::string text;
  auto buffers = replyBuffers(reply, head.minorVersion, isHead, keepAlive, text);
  bool written = writeNow(*conn, buffers);
  if (written && bytesIn(buffers) > 0) written = co_await writeRest(conn, buffers);
  co_return written && keepAlive;
}

// Serves a connection's requests one after another, in the order they came, the next one's bytes
// taken from what was read ahead before reading more.
asio::awaitable<void> serveConnection(std::shared_ptr<Connection> conn) {
  ServerState& server = *conn->server;
  Registration registration(*conn);
  boost::system::error_code ec;
  conn->socket.non_blocking(true, ec);
  conn->socket.set_option(tcp::no_delay(true), ec);

  // The first request's head must be complete within the limit from accept; a later one's within the
  // limit from its first byte (or from when its turn came, for one that was read ahead).
  auto headDeadline = Clock::now() + server.options.headerLimit;
  bool first = true;
  while (!server.shuttingDown) {
    skipEmptyLines(conn->in);
    if (conn->in.size() == 0) {
      if (!co_await awaitRequest(conn, first, headDeadline)) break;
      continue;
    }
    if (!first) headDeadline = Clock::now() + server.options.headerLimit;
    first = false;
    if (!co_await serveRequest(conn, headDeadline)) break;
  }
  clearLimit(*conn);
  conn->socket.shutdown(tcp::socket::shutdown_send, ec);
  conn->close();
}

// The connection to close to make room for a new one: the oldest idle one; else, of those whose request
// is being read (or that sent nothing yet), the one that has gone longest without a byte; else none.
Connection* roomMaker(ServerState& server) {
  for (Connection* conn : server.idle)
    if (!conn->closed) return conn;
  Connection* pick = nullptr;
  for (Connection* conn : server.all) {
    bool reading = conn->state == ConnState::New || conn->state == ConnState::Reading;
    if (reading && !conn->closed && (!pick || conn->lastByte < pick->lastByte)) pick = conn;
  }
  return pick;
}

// Opens the listening socket.
Result<std::unique_ptr<tcp::acceptor>> listenOn(asio::any_io_executor executor, const std::string& address,
                                                const HostPort& where) {
  std::string prefix = "listen tcp " + address + ": ";
  tcp::resolver resolver(executor);
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (where.host.empty()) {
    auto resolved = resolver.resolve(tcp::v4(), "0.0.0.0", where.port, tcp::resolver::numeric_host, ec);
    if (ec) return fail("listen tcp " + address + ": unknown port " + where.port);
    auto port = resolved.begin()->endpoint().port();
    endpoints = {tcp::endpoint(tcp::v6(), port), tcp::endpoint(tcp::v4(), port)};
  } else {
    auto resolved = resolver.resolve(where.host, where.port, ec);
    if (ec) return fail(prefix + "lookup " + where.host + ": " + ec.message());
    // A name such as "localhost" is served on its IPv4 address when it has one.
    endpoints = {resolved.begin()->endpoint()};
    for (const auto& entry : resolved)
      if (entry.endpoint().address().is_v4()) {
        endpoints = {entry.endpoint()};
        break;
      }
  }
  for (const auto& endpoint : endpoints) {
    auto acceptor = std::make_unique<tcp::acceptor>(executor);
    acceptor->open(endpoint.protocol(), ec);
    if (ec) continue;
    if (endpoint.address().is_v6()) acceptor->set_option(asio::ip::v6_only(false), ec);
    acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor->bind(endpoint, ec);
    if (ec) return fail(prefix + "bind: " + ec.message());
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(prefix + "listen: " + ec.message());
    return acceptor;
  }
  return fail(prefix + "socket: " + ec.message());
}

bool isTemporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::connection_aborted || ec == asio::error::no_memory || ec.value() == ENFILE;
}

// Stops accepting, and closes the connections that hold no request: idle ones, and those that have
// not sent a byte.
void stopAccepting(ServerState& server) {
  server.shuttingDown = true;
  boost::system::error_code ignored;
  if (server.acceptor) server.acceptor->close(ignored);
  for (Connection* conn : std::vector<Connection*>(server.all.begin(), server.all.end()))
    if (conn->state == ConnState::Idle || conn->state == ConnState::New) conn->close();
}

// Waits until the last connection has gone, the deadline has passed, or stop is raised.
asio::awaitable<void> waitDrained(std::shared_ptr<ServerState> server, Clock::time_point deadline, Cancellation stop) {
  if (server->all.empty() || stop.raised()) co_return;
  server->drained = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor, deadline);
  auto wake = [server] {
    if (server->drained) server->drained->cancel();
  };
  auto subscription = stop.onRaise(wake);
  boost::system::error_code ec;
  co_await server->drained->async_wait(useEc(ec));
}

// The end of serving, once shutdown or retire is raised: see serveHttp.
asio::awaitable<void> shutdownWatcher(Cancellation shutdown, Cancellation retire, std::shared_ptr<ServerState> server) {
  Cancellation either;
  auto raiseEither = [either] { either.raise(); };
  auto onShutdown = shutdown.onRaise(raiseEither);
  auto onRetire = retire.onRaise(raiseEither);
  if (!co_await sleepUntilOrCancel(Clock::time_point::max(), either)) co_return;
  stopAccepting(*server);
  // Retired: the requests in progress take what their own limits allow, unless a shutdown comes.
  if (!shutdown.raised()) co_await waitDrained(server, Clock::time_point::max(), shutdown);
  Cancellation none;
  co_await waitDrained(server, Clock::now() + server->options.shutdownLimit, none);
  if (server->all.empty()) co_return;
  // Out of time: requests still in progress are told to end, so that each caller gets a reply (an
  // error at worst); connections still reading a request are closed.
  server->hardStop = true;
  for (Connection* conn : std::vector<Connection*>(server->all.begin(), server->all.end())) {
    if (conn->requestCancel) {
      conn->requestCancel->raise();
    } else if (conn->state != ConnState::Active) {
      conn->close();
    }
  }
  co_await waitDrained(server, Clock::now() + 500ms, none);
}

}  // namespace

struct ListenSocket {
  std::unique_ptr<tcp::acceptor> acceptor;
};

Result<HttpListener> listenHttp(const asio::any_io_executor& executor, const std::string& address,
                                const HostPort& where) {
  auto acceptor = listenOn(executor, address, where);
  if (!acceptor) return std::unexpected(acceptor.error());
  HttpListener listener{.address = address};
  boost::system::error_code ec;
  auto bound = (*acceptor)->local_endpoint(ec);
  if (!ec) {
    listener.ip = bound.address().to_string();
    listener.port = bound.port();
  }
  listener.socket = std::make_shared<ListenSocket>(ListenSocket{std::move(*acceptor)});
  return listener;
}

asio::awaitable<Result<void>> serveHttp(HttpListener listener, HttpHandler handler, HttpServerOptions options,
                                        Cancellation shutdown, Cancellation retire) {
  auto executor = co_await asio::this_coro::executor;
  auto server = std::make_shared<ServerState>();
  server->handler = std::move(handler);
  server->options = options;
  server->cap = options.maxConnections > 0 ? options.maxConnections : defaultMaxConnections();
  // Ended before it began: the listening socket closes with the listener's last copy.
  if (shutdown.raised() || retire.raised() || !listener.socket) co_return Result<void>{};
  server->acceptor = std::move(listener.socket->acceptor);

  // The watcher runs as an activity of its own; serving ends once it has closed the acceptor, and
  // this call returns after the connections have drained (or the time ran out).
  struct WatcherEnd {
    explicit WatcherEnd(asio::any_io_executor ex) : timer(ex, std::chrono::steady_clock::time_point::max()) {}
    bool done = false;
    asio::steady_timer timer;
  };
  auto watcherEnd = std::make_shared<WatcherEnd>(executor);
  asio::co_spawn(executor, shutdownWatcher(shutdown, retire, server), [watcherEnd](std::exception_ptr) {
    watcherEnd->done = true;
    watcherEnd->timer.cancel();
  });

  auto retryDelay = 5ms;
  Result<void> outcome;
  while (true) {
    boost::system::error_code ec;
    tcp::socket socket = co_await server->acceptor->async_accept(useEc(ec));
    if (server->shuttingDown) break;
    if (ec && isTemporaryAcceptError(ec)) {
      // Out of descriptors (or alike): make room as at the cap, and retry soon.
      if (Connection* victim = roomMaker(*server)) victim->close();
      co_await sleepOrCancel(retryDelay, shutdown);
      retryDelay = std::min<std::chrono::milliseconds>(retryDelay * 2, 1s);
      continue;
    }
    if (ec) {
      outcome = fail("accept tcp " + listener.address + ": " + ec.message());
      break;
    }
    retryDelay = 5ms;
    if (server->all.size() - server->closing >= server->cap) {
      // Full: an idle or stalled connection makes room; with none, the newcomer is turned away.
      Connection* victim = roomMaker(*server);
      if (!victim) {
        socket.close(ec);
        continue;
      }
      victim->close();
    }
    auto conn = std::make_shared<Connection>(std::move(socket), server);
    asio::co_spawn(executor, serveConnection(std::move(conn)), asio::detached);
  }
  if (!outcome) {
    boost::system::error_code ignored;
    server->acceptor->close(ignored);
    co_return outcome;
  }
  if (!watcherEnd->done) {
    boost::system::error_code ec;
    co_await watcherEnd->timer.async_wait(useEc(ec));
  }
  co_return outcome;
}

asio::awaitable<Result<void>> serveHttp(std::string address, HostPort where, HttpHandler handler,
                                        HttpServerOptions options, Cancellation shutdown) {
  if (shutdown.raised()) co_return Result<void>{};
  auto executor = co_await asio::this_coro::executor;
  auto listener = listenHttp(executor, address, where);
  if (!listener) co_return std::unexpected(listener.error());
  Cancellation never;
  co_return co_await serveHttp(std::move(*listener), std::move(handler), std::move(options), std::move(shutdown), never);
}

}  // namespace nodeclient
