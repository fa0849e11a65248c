#include "platform/http_server.h"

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
#include <boost/beast/core/tcp_stream.hpp>
#include <cerrno>
#include <ctime>
#include <list>
#include <memory>

#include "platform/await.h"
#include "platform/byte_buffer.h"
#include "platform/files.h"
#include "platform/strings.h"
#include "platform/timer.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace nodeclient {

// ---------------------------------------------------------------------------------------------------
// Parsing

namespace {

// Bytes a request target may hold: visible ASCII and 0x80-0xFF (kept as sent).
bool isTargetByte(unsigned char b) { return (b > 0x20 && b < 0x7F) || b >= 0x80; }

// Bytes a field value may hold: tab, blank, visible ASCII and 0x80-0xFF.
bool isValueByte(unsigned char b) { return b == '\t' || (b >= 0x20 && b != 0x7F); }

// Calls fn for each non-empty element of a comma-separated list, trimmed.
template <class Fn>
void forEachElement(std::string_view list, Fn fn) {
  while (true) {
    std::size_t comma = list.find(',');
    std::string_view element = trimBlanks(list.substr(0, comma));
    if (!element.empty()) fn(element);
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// A decimal Content-Length; nullopt when it is not one or does not fit.
std::optional<std::uint64_t> parseLength(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

HeadParse bad(int status) { return HeadParse{HeadParse::State::Bad, 0, status}; }

}  // namespace

HeadParse parseRequestHead(std::string_view data, const HttpLimits& limits, RequestHead& head) {
  std::size_t start = 0;
  while (data.substr(start, 2) == "\r\n") start += 2;  // empty lines before the request line
  std::size_t end = data.find("\r\n\r\n", start);
  // The empty lines count against the head limit too: otherwise they would be kept without end.
  if (end == std::string_view::npos) {
    // Not complete yet: give up early on a head or a line that can no longer fit.
    if (data.size() > limits.maxHeaderBytes) return bad(431);
    std::size_t lastBreak = data.rfind('\n');
    std::size_t lineStart = lastBreak == std::string_view::npos ? start : lastBreak + 1;
    if (data.size() - lineStart > limits.maxFieldBytes + 2 && lineStart > start) return bad(431);
    return {};
  }
  std::size_t headEnd = end + 4;
  if (headEnd > limits.maxHeaderBytes) return bad(431);
  std::string_view text = data.substr(start, end - start);  // the lines, without the final empty line

  // Every line ends with CR LF: a lone CR or LF is refused.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return bad(400);
    if (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')) return bad(400);
  }

  // Request line: method SP target SP version.
  std::size_t lineEnd = text.find("\r\n");
  std::string_view line = text.substr(0, lineEnd);
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return bad(400);
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return bad(400);
  std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                   version = line.substr(sp2 + 1);
  if (method.empty() || target.empty()) return bad(400);
  for (char c : method)
    if (!kHttpTokenChars[static_cast<unsigned char>(c)]) return bad(400);
  for (char c : target)
    if (!isTargetByte(static_cast<unsigned char>(c))) return bad(400);
  if (version == "HTTP/1.1") {
    head.minorVersion = 1;
  } else if (version == "HTTP/1.0") {
    head.minorVersion = 0;
  } else if (version.size() == 8 && version.starts_with("HTTP/") && version[5] >= '0' && version[5] <= '9' &&
             version[6] == '.' && version[7] >= '0' && version[7] <= '9') {
    return bad(505);
  } else {
    return bad(400);
  }
  head.method.assign(method);
  head.target.assign(target);
  head.headers.clear();

  // Header fields.
  int hosts = 0;
  bool close = false, keepAliveToken = false, transferEncoding = false;
  std::optional<std::uint64_t> length;
  std::string codings;
  std::size_t pos = lineEnd == std::string_view::npos ? text.size() : lineEnd + 2;
  while (pos < text.size()) {
    std::size_t next = text.find("\r\n", pos);
    if (next == std::string_view::npos) next = text.size();
    std::string_view field = text.substr(pos, next - pos);
    pos = next + 2;
    if (field.size() > limits.maxFieldBytes) return bad(431);
    if (field.empty() || field[0] == ' ' || field[0] == '\t') return bad(400);  // obs-fold
    std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return bad(400);
    std::string_view name = field.substr(0, colon);
    for (char c : name)
      if (!kHttpTokenChars[static_cast<unsigned char>(c)]) return bad(400);  // a blank before the colon included
    std::string_view value = trimBlanks(field.substr(colon + 1));
    for (char c : value)
      if (!isValueByte(static_cast<unsigned char>(c))) return bad(400);

    if (equalFold(name, "Host")) {
      if (++hosts > 1) return bad(400);
    } else if (equalFold(name, "Content-Length")) {
      bool ok = true;
      forEachElement(value, [&](std::string_view element) {
        auto n = parseLength(element);
        if (!n || (length && *length != *n)) ok = false;
        if (n) length = n;
      });
      if (!ok || !length) return bad(400);
    } else if (equalFold(name, "Transfer-Encoding")) {
      transferEncoding = true;
      if (!codings.empty()) codings += ',';
      codings += value;
    } else if (equalFold(name, "Connection")) {
      forEachElement(value, [&](std::string_view token) {
        if (equalFold(token, "close")) close = true;
        if (equalFold(token, "keep-alive")) keepAliveToken = true;
      });
    } else if (equalFold(name, "Expect")) {
      head.expectContinue = equalFold(value, "100-continue");
    }
    head.headers.emplace_back(std::string(name), std::string(value));
  }

  if (head.minorVersion == 1 && hosts == 0) return bad(400);
  if (transferEncoding) {
    // Only a request whose one and final coding is chunked has a body this server can frame.
    int elements = 0;
    bool chunked = false;
    forEachElement(codings, [&](std::string_view coding) {
      ++elements;
      chunked = equalFold(coding, "chunked");
    });
    if (elements != 1 || !chunked || length || head.minorVersion == 0) return bad(400);
    head.body = RequestHead::Body::Chunked;
  } else if (length && *length > 0) {
    if (*length > limits.maxBodyBytes) return bad(413);
    head.body = RequestHead::Body::Length;
    head.contentLength = *length;
  } else {
    head.body = RequestHead::Body::None;
  }
  if (head.minorVersion == 0 || head.body == RequestHead::Body::None) head.expectContinue = false;
  head.keepAlive = !close && (head.minorVersion == 1 || keepAliveToken);
  return HeadParse{HeadParse::State::Done, headEnd, 0};
}

std::size_t ChunkedDecoder::fail(int status) {
  state_ = State::Bad;
  status_ = status;
  return 0;
}

std::size_t ChunkedDecoder::feed(std::string_view data, std::string& body) {
  constexpr std::size_t kMaxSizeLine = 4096;  // a chunk size with its extensions
  std::size_t used = 0;
  while (used < data.size() && state_ != State::Done && state_ != State::Bad) {
    std::string_view rest = data.substr(used);
    if (state_ == State::Data) {
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, rest.size()));
      body.append(rest.data(), take);
      remaining_ -= take;
      used += take;
      if (remaining_ == 0) state_ = State::DataEnd;
      continue;
    }
    // The other states read lines.
    std::size_t nl = rest.find('\n');
    std::size_t take = nl == std::string_view::npos ? rest.size() : nl + 1;
    line_.append(rest.substr(0, take));
    used += take;
    std::size_t limit = state_ == State::Trailer ? limits_.maxFieldBytes + 2 : kMaxSizeLine;
    if (line_.size() > limit) return fail(state_ == State::Trailer ? 431 : 400);
    if (nl == std::string_view::npos) break;
    bool crlf = line_.size() >= 2 && line_[line_.size() - 2] == '\r';
    if (!crlf && !bareLineFeeds_) return fail(400);  // a bare line feed
    std::string_view line(line_.data(), line_.size() - (crlf ? 2 : 1));
    switch (state_) {
      case State::Size: {
        std::size_t i = 0;
        std::uint64_t size = 0;
        for (; i < line.size(); ++i) {
          char c = line[i];
          int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
          if (d < 0) break;
          if (i >= 16) return fail(400);  // does not fit 64 bits
          size = size * 16 + static_cast<std::uint64_t>(d);
        }
        if (i == 0) return fail(400);
        std::string_view ext = trimBlanks(line.substr(i));
        if (!ext.empty() && ext[0] != ';') return fail(400);
        for (char c : ext)
          if (!isValueByte(static_cast<unsigned char>(c))) return fail(400);
        if (size > limits_.maxBodyBytes || body.size() + size > limits_.maxBodyBytes) return fail(413);
        remaining_ = size;
        state_ = size == 0 ? State::Trailer : State::Data;
        break;
      }
      case State::DataEnd:
        if (!line.empty()) return fail(400);  // chunk data must end with CR LF
        state_ = State::Size;
        break;
      case State::Trailer:
        if (line.empty()) {
          state_ = State::Done;
          break;
        }
        trailerBytes_ += line_.size();
        if (trailerBytes_ > limits_.maxHeaderBytes) return fail(431);
        if (line[0] == ' ' || line[0] == '\t' || line.find(':') == std::string_view::npos) return fail(400);
        for (char c : line)
          if (!isValueByte(static_cast<unsigned char>(c))) return fail(400);
        break;
      default:
        break;
    }
    line_.clear();
  }
  return used;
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

enum class ConnState { New, Reading, Idle, Active };

struct Connection;

struct ServerState {
  HttpHandler handler;
  HttpServerOptions options;
  std::size_t cap = 0;
  bool shuttingDown = false;
  bool hardStop = false;  // the shutdown deadline passed: requests in progress are told to end
  std::unique_ptr<tcp::acceptor> acceptor;
  std::list<Connection*> all;   // every open connection
  std::list<Connection*> idle;  // idle keep-alive connections, oldest first
  std::unique_ptr<asio::steady_timer> drained;  // cancelled when the last connection goes during shutdown
};

struct Connection {
  Connection(tcp::socket s, std::shared_ptr<ServerState> srv) : stream(std::move(s)), server(std::move(srv)) {}
  beast::tcp_stream stream;
  std::shared_ptr<ServerState> server;
  ConnState state = ConnState::New;
  std::list<Connection*>::iterator inAll;
  std::list<Connection*>::iterator inIdle;
  bool listedIdle = false;
  std::optional<Cancellation> requestCancel;  // the request in progress
  ByteBuffer in;                              // what the caller sent that is not read yet

  // A read that runs while a request is handled, so that a caller who hangs up is noticed, and goes on
  // as the wait for the next request. Its bytes land in `in`.
  struct PendingRead {
    bool active = false;
    bool done = false;
    boost::system::error_code ec;
    std::size_t n = 0;
    // Where the coroutine waiting for the read leaves its handler. The read operation owns it, so a
    // read dropped with the event loop takes the waiting coroutine with it (no cycle through here).
    // Held in an optional: this Asio's any_completion_handler cannot be move-assigned.
    std::weak_ptr<std::optional<asio::any_completion_handler<void()>>> waiter;
  } read;

  tcp::socket& socket() { return stream.socket(); }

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
    stream.socket().close(ignored);
  }
};

// Keeps a connection in the server's lists for as long as its coroutine runs.
struct Registration {
  explicit Registration(Connection& c) : conn(c) { conn.inAll = conn.server->all.insert(conn.server->all.end(), &conn); }
  ~Registration() {
    conn.setState(ConnState::New);
    auto& server = *conn.server;
    server.all.erase(conn.inAll);
    if (server.shuttingDown && server.all.empty() && server.drained) server.drained->cancel();
  }
  Connection& conn;
};

// The "Date" value, formatted once per second.
std::string_view httpDate() {
  thread_local SecondText cache;
  return formatNow(cache, "%a, %d %b %Y %H:%M:%S GMT", true);
}

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// The status line and header fields of a reply, with the server's own fields added.
std::string replyHead(const HttpServerReply& reply, int minorVersion, bool head, bool keepAlive) {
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
  (void)head;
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
  text = replyHead(reply, minorVersion, head, keepAlive);
  bool sendBody = !head && bodyAllowed(reply.status) && !reply.body.empty();
  if (sendBody && reply.body.size() <= 16 * 1024) {
    text += reply.body;  // one small buffer: one write
    sendBody = false;
  }
  return {asio::buffer(text), sendBody ? asio::buffer(reply.body) : asio::const_buffer()};
}

// Starts the pending read. When the caller closes its connection while a request is handled, the
// request's cancellation is raised; data arriving instead (the next request) waits in `in`.
void startPendingRead(const std::shared_ptr<Connection>& conn) {
  auto& read = conn->read;
  read.active = true;
  read.done = false;
  auto waiter = std::make_shared<std::optional<asio::any_completion_handler<void()>>>();
  read.waiter = waiter;
  conn->socket().async_read_some(conn->in.prepare(16 * 1024), [conn, waiter](boost::system::error_code ec, std::size_t n) {
    auto& read = conn->read;
    conn->in.commit(n);
    read.active = false;
    read.done = true;
    read.ec = ec;
    read.n = n;
    if ((ec || n == 0) && conn->requestCancel) conn->requestCancel->raise();
    if (*waiter) {
      asio::any_completion_handler<void()> wake(std::move(**waiter));
      waiter->reset();
      std::move(wake)();
    }
  });
}

// Waits for the pending read to end (at once when it has).
asio::awaitable<void> awaitPendingRead(std::shared_ptr<Connection> conn) {
  if (!conn->read.active) co_return;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&conn](auto handler) {
        if (auto slot = conn->read.waiter.lock()) {
          slot->emplace(std::move(handler));
        } else {
          asio::post(conn->stream.get_executor(), std::move(handler));  // already over
        }
      },
      asio::use_awaitable);
}

asio::awaitable<void> serveConnection(std::shared_ptr<Connection> conn) {
  ServerState& server = *conn->server;
  const HttpServerOptions& options = server.options;
  Registration registration(*conn);
  ByteBuffer& in = conn->in;
  boost::system::error_code ec;
  conn->socket().non_blocking(true, ec);
  conn->socket().set_option(tcp::no_delay(true), ec);

  // The first request's header must be complete within the limit from accept; later ones within the
  // limit from their first byte. Waiting for a later request has no limit.
  auto headerDeadline = std::chrono::steady_clock::now() + options.headerLimit;
  bool first = true;
  while (!server.shuttingDown) {
    if (in.size() == 0) {
      if (first) {
        // Nothing has come yet: the connection stays New (closed at once by a shutdown) until it does.
        conn->stream.expires_at(headerDeadline);
        std::size_t n = co_await conn->stream.async_read_some(in.prepare(16 * 1024), useEc(ec));
        in.commit(n);
        if (ec || n == 0) break;
      } else {
        // Idle: the read started while the last request was handled is the wait for the next one.
        conn->setState(ConnState::Idle);
        if (!conn->read.active) {
          in.shrink();
          startPendingRead(conn);
        }
        co_await awaitPendingRead(conn);
        if (conn->read.ec || in.size() == 0 || server.shuttingDown) break;
        headerDeadline = std::chrono::steady_clock::now() + options.headerLimit;
      }
    }
    first = false;
    conn->setState(ConnState::Reading);

    // The head.
    RequestHead head;
    HeadParse parsed = parseRequestHead(in.view(), options.limits, head);
    if (parsed.state == HeadParse::State::Incomplete) {
      conn->stream.expires_at(headerDeadline);
      while (parsed.state == HeadParse::State::Incomplete) {
        std::size_t n = co_await conn->stream.async_read_some(in.prepare(16 * 1024), useEc(ec));
        in.commit(n);
        if (ec || n == 0) break;
        parsed = parseRequestHead(in.view(), options.limits, head);
      }
      conn->stream.expires_never();
      if (parsed.state == HeadParse::State::Incomplete) break;  // timed out or gone: closed without a reply
    }
    conn->setState(ConnState::Active);
    if (parsed.state == HeadParse::State::Bad) {
      // A request that cannot be read gets its status, and the connection closes.
      HttpServerReply refusal = plainReply(parsed.status);
      std::string text;
      auto buffers = replyBuffers(refusal, head.minorVersion == 0 ? 0 : 1, false, false, text);
      co_await asio::async_write(conn->stream, buffers, useEc(ec));
      break;
    }
    in.consume(parsed.consumed);

    // The body.
    HttpServerRequest request;
    if (head.expectContinue) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(conn->stream, asio::buffer(kContinue), useEc(ec));
      if (ec) break;
    }
    int bodyStatus = 0;
    if (head.body == RequestHead::Body::Length) {
      auto want = static_cast<std::size_t>(head.contentLength);
      std::size_t take = std::min(want, in.size());
      request.body.assign(in.view().substr(0, take));
      in.consume(take);
      while (request.body.size() < want) {
        // Grown as the bytes come, never reserved from the declared length.
        std::size_t chunk = std::min<std::size_t>(want - request.body.size(), 256 * 1024);
        std::size_t old = request.body.size();
        growUninitialized(request.body, old + chunk);
        std::size_t n = co_await conn->stream.async_read_some(asio::buffer(request.body.data() + old, chunk), useEc(ec));
        request.body.resize(old + n);
        if (ec || n == 0) break;
      }
      if (request.body.size() < want) break;
    } else if (head.body == RequestHead::Body::Chunked) {
      ChunkedDecoder decoder(options.limits);
      while (true) {
        std::size_t used = decoder.feed(in.view(), request.body);
        in.consume(used);
        if (decoder.done() || decoder.status() != 0) break;
        std::size_t n = co_await conn->stream.async_read_some(in.prepare(16 * 1024), useEc(ec));
        in.commit(n);
        if (ec || n == 0) break;
      }
      if (decoder.status() != 0) bodyStatus = decoder.status();
      else if (!decoder.done()) break;
    }
    if (bodyStatus != 0) {
      HttpServerReply refusal = plainReply(bodyStatus);
      std::string text;
      auto buffers = replyBuffers(refusal, head.minorVersion, false, false, text);
      co_await asio::async_write(conn->stream, buffers, useEc(ec));
      break;
    }

    // The handler.
    request.method = std::move(head.method);
    request.target = std::move(head.target);
    request.minorVersion = head.minorVersion;
    request.headers = std::move(head.headers);
    Cancellation requestCancel = request.cancel;
    conn->requestCancel = requestCancel;
    if (server.hardStop) requestCancel.raise();
    startPendingRead(conn);
    bool isHead = request.method == "HEAD";
    int minorVersion = request.minorVersion;
    HttpServerReply reply;
    try {
      reply = co_await server.handler(std::move(request));
    } catch (const std::exception&) {
      reply = plainReply(500);
    }
    conn->requestCancel.reset();
    // A connection that broke gets no reply; a caller that only closed its side (and so told the handler
    // to give up) still gets one, and the connection then closes. More data waits for the next round.
    if (conn->read.done && conn->read.ec) break;
    bool callerClosed = conn->read.done && conn->read.n == 0;

    bool keepAlive = head.keepAlive && !server.shuttingDown && !callerClosed;
    std::string text;
    auto buffers = replyBuffers(reply, minorVersion, isHead, keepAlive, text);
    co_await asio::async_write(conn->stream, buffers, useEc(ec));
    if (ec || !keepAlive) break;
  }
  conn->stream.expires_never();
  conn->socket().shutdown(tcp::socket::shutdown_send, ec);
  conn->close();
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

// The graceful shutdown, once the cancellation is raised.
asio::awaitable<void> shutdownWatcher(Cancellation shutdown, std::shared_ptr<ServerState> server) {
  if (!co_await sleepUntilOrCancel(std::chrono::steady_clock::time_point::max(), shutdown)) co_return;
  server->shuttingDown = true;
  boost::system::error_code ignored;
  if (server->acceptor) server->acceptor->close(ignored);
  // Idle connections, and those that have not sent a byte, close now.
  for (Connection* conn : std::vector<Connection*>(server->all.begin(), server->all.end()))
    if (conn->state == ConnState::Idle || conn->state == ConnState::New) conn->close();
  auto executor = co_await asio::this_coro::executor;
  auto waitDrained = [&](std::chrono::steady_clock::duration limit) -> asio::awaitable<void> {
    if (server->all.empty()) co_return;
    server->drained = std::make_unique<asio::steady_timer>(executor, limit);
    boost::system::error_code ec;
    co_await server->drained->async_wait(useEc(ec));
  };
  co_await waitDrained(server->options.shutdownLimit);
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
  co_await waitDrained(500ms);
}

}  // namespace

asio::awaitable<Result<void>> serveHttp(std::string address, HostPort where, HttpHandler handler,
                                        HttpServerOptions options, Cancellation shutdown) {
  auto executor = co_await asio::this_coro::executor;
  auto server = std::make_shared<ServerState>();
  server->handler = std::move(handler);
  server->options = options;
  server->cap = options.maxConnections > 0 ? options.maxConnections : defaultMaxConnections();
  if (shutdown.raised()) co_return Result<void>{};
  auto acceptor = listenOn(executor, address, where);
  if (!acceptor) co_return std::unexpected(acceptor.error());
  server->acceptor = std::move(*acceptor);

  // The watcher runs as an activity of its own; serving ends once it has closed the acceptor, and
  // this call returns after the connections have drained (or the time ran out).
  struct WatcherEnd {
    explicit WatcherEnd(asio::any_io_executor ex) : timer(ex, std::chrono::steady_clock::time_point::max()) {}
    bool done = false;
    asio::steady_timer timer;
  };
  auto watcherEnd = std::make_shared<WatcherEnd>(executor);
  asio::co_spawn(executor, shutdownWatcher(shutdown, server), [watcherEnd](std::exception_ptr) {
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
      // Out of descriptors (or alike): make room by closing the oldest idle connection, and retry soon.
      if (!server->idle.empty()) server->idle.front()->close();
      co_await sleepOrCancel(retryDelay, shutdown);
      retryDelay = std::min<std::chrono::milliseconds>(retryDelay * 2, 1s);
      continue;
    }
    if (ec) {
      outcome = fail("accept tcp " + address + ": " + ec.message());
      break;
    }
    retryDelay = 5ms;
    if (server->all.size() >= server->cap) {
      // Full: the oldest idle connection makes room; with none idle the newcomer is turned away.
      if (server->idle.empty()) {
        socket.close(ec);
        continue;
      }
      server->idle.front()->close();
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

}  // namespace nodeclient
