#include "platform/http_transport.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <zlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cerrno>
#include <algorithm>
#include <limits>
#include <list>
#include <memory>

#include "platform/await.h"
#include "platform/byte_buffer.h"
#include "platform/dial.h"
#include "platform/digest.h"
#include "platform/form.h"
#include "platform/http1.h"
#include "platform/quote.h"
#include "platform/strings.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace nodeclient {

namespace {

// Makes room for `more` bytes in a body whose length was not declared. Past 1 MiB the body takes room
// up to its bound at once: a block that large comes straight from the kernel, whose pages are given
// only as they are written, so memory follows the bytes held and the body is not copied again as it
// grows (doubling would leave a trail of freed smaller blocks behind, about as large as the body).
void makeRoom(std::string& body, std::size_t more, std::size_t bound) {
  constexpr std::size_t kSmall = 1u << 20, kMost = 64u << 20;
  std::size_t need = std::min(body.size() + more, bound);  // past the bound the caller refuses
  if (need <= body.capacity() || need <= kSmall) return;
  body.reserve(std::max(need, std::min(bound, kMost)));
}

// Streaming gzip decoding of an answer body (several members in a row are one body).
class GzipDecoder {
 public:
  GzipDecoder() { ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }
  ~GzipDecoder() {
    if (ok_) inflateEnd(&z_);
  }
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Appends what data decodes to; false with error() set when the stream is broken, or tooLarge set
  // when out would pass max.
  bool feed(std::string_view data, std::string& out, std::size_t max, bool& tooLarge) {
    if (!ok_) return fail("gzip: cannot start decoding");
    if (!data.empty()) fed_ = true;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    while (z_.avail_in > 0) {
      if (ended_) {
        // Another member follows; anything else after the end is not gzip.
        if (inflateReset(&z_) != Z_OK) return fail("gzip: invalid header");
        ended_ = false;
      }
      char buf[64 * 1024];
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      int rc = inflate(&z_, Z_NO_FLUSH);
      std::size_t produced = sizeof buf - z_.avail_out;
      if (out.size() + produced > max) {
        tooLarge = true;
        return false;
      }
      makeRoom(out, produced, max);
      out.append(buf, produced);
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc == Z_BUF_ERROR && produced == 0) {
        break;
      } else if (rc != Z_OK) {
        return fail(rc == Z_DATA_ERROR ? "gzip: invalid data" : "gzip: decoding failed");
      }
    }
    return true;
  }

  // An empty body is complete too: there was nothing to code.
  bool complete() const { return ended_ || !fed_; }
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
  bool fed_ = false;
  std::string error_;
};

// One connection to an origin (or a proxy), plain or TLS.
struct Conn {
  std::string key;
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<asio::ssl::stream<beast::tcp_stream>> tls;
  ByteBuffer in;
  std::chrono::steady_clock::time_point idleSince;

  // While the connection is idle a wait for it to turn readable is pending: the server's close or
  // bytes nobody asked for make it useless.
  bool watched = false;   // that wait is pending
  bool claimed = false;   // taken back for an exchange: the wait was cancelled and its end is awaited
  bool spoiled = false;   // the wait found the connection useless
  std::unique_ptr<asio::steady_timer> watchEnded;  // cancelled when the wait has ended

  beast::tcp_stream& lowest() { return tls ? tls->next_layer() : *plain; }

  // The stream's own operations, whichever the stream is; they make no coroutine frame of their own.
  template <class Token>
  auto asyncReadSome(asio::mutable_buffer into, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer b) {
          if (tls) {
            tls->async_read_some(b, std::move(handler));
          } else {
            plain->async_read_some(b, std::move(handler));
          }
        },
        token, into);
  }

  template <class Buffers, class Token>
  auto asyncWrite(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls) {
            asio::async_write(*tls, b, std::move(handler));
          } else {
            asio::async_write(*plain, b, std::move(handler));
          }
        },
        token, buffers);
  }

  void close() {
    boost::system::error_code ignored;
    lowest().socket().close(ignored);
  }
};

// False when the server has closed an idle connection or sent bytes nobody asked for, and no watch
// has seen it yet. Over TLS, bytes waiting may be a record without data (a session ticket), but what
// they are is not known without reading them: the connection is given up all the same.
bool peerStillThere(Conn& conn) {
  if (conn.in.size() > 0) return false;
  char byte;
  ssize_t n = ::recv(conn.lowest().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The connections kept alive on one event loop, and its TLS settings.
class Transport final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  static constexpr std::size_t kMaxIdle = 128;
  static constexpr auto kMaxIdleAge = 90s;

  explicit Transport(asio::execution_context& context) : asio::execution_context::service(context) {}

  // A kept-alive connection for key that is still usable, or null.
  asio::awaitable<std::shared_ptr<Conn>> take(const std::string& key) {
    auto now = std::chrono::steady_clock::now();
    while (true) {
      auto it = std::find_if(idle_.rbegin(), idle_.rend(), [&key](const auto& c) { return c->key == key; });
      if (it == idle_.rend()) co_return nullptr;
      std::shared_ptr<Conn> conn = std::move(*it);
      idle_.erase(std::next(it).base());
      if (now - conn->idleSince >= kMaxIdleAge || !peerStillThere(*conn)) {
        conn->close();
        continue;
      }
      if (co_await endWatch(conn)) co_return conn;
      conn->close();
    }
  }

  void give(std::shared_ptr<Conn> conn) {
    conn->idleSince = std::chrono::steady_clock::now();
    conn->lowest().expires_never();
    conn->in.shrink(16 * 1024);
    if (conn->in.size() > 0) {  // bytes past the answer: nobody asked for them
      conn->close();
      return;
    }
    watch(conn);
    idle_.push_back(std::move(conn));
    if (idle_.size() > kMaxIdle) {
      idle_.front()->close();
      idle_.pop_front();
    }
  }

  asio::ssl::context& tlsContext() {
    if (!tls_) {
      tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      tls_->set_default_verify_paths();
      tls_->set_verify_mode(asio::ssl::verify_peer);
      SSL_CTX_set_min_proto_version(tls_->native_handle(), TLS1_2_VERSION);
    }
    return *tls_;
  }

 private:
  // Starts watching an idle connection: a wait for it to turn readable, which is not counted as work
  // of the loop (an idle connection keeps nothing running: a loop whose exchanges are over returns).
  // Loops of another kind do without: their connections are checked when taken.
  void watch(const std::shared_ptr<Conn>& conn) {
    const asio::any_io_executor executor = conn->lowest().get_executor();
    const auto* plain = executor.target<asio::io_context::executor_type>();
    if (!plain) return;
    asio::io_context* loop = &plain->context();
    if (!conn->watchEnded) conn->watchEnded = std::make_unique<asio::steady_timer>(conn->lowest().get_executor());
    conn->watchEnded->expires_at(asio::steady_timer::time_point::max());
    conn->watched = true;
    conn->spoiled = false;
    auto ended = [this, conn, loop](boost::system::error_code ec) {
      loop->get_executor().on_work_started();  // the loop counts this handler's end as work done
      conn->watched = false;
      if (conn->claimed) {
        conn->spoiled = ec != asio::error::operation_aborted && !quiet(*conn);
        conn->watchEnded->cancel();
        return;
      }
      if (!ec && quiet(*conn)) {  // a TLS record without data, taken in
        watch(conn);
        return;
      }
      // Closed by the server, or bytes nobody asked for: of no more use.
      conn->close();
      std::erase(idle_, conn);
    };
    conn->lowest().socket().async_wait(tcp::socket::wait_read, std::move(ended));
    loop->get_executor().on_work_finished();
  }

  // After an idle connection turned readable: true when what arrived carries nothing for the reader
  // (a TLS record without data, such as a session ticket, which the TLS layer takes in).
  static bool quiet(Conn& conn) {
    if (!conn.tls) return peerStillThere(conn);
    auto& socket = conn.lowest().socket();
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) return false;
    char byte;
    std::size_t n = conn.tls->read_some(asio::buffer(&byte, 1), ec);
    boost::system::error_code ignored;
    socket.non_blocking(false, ignored);
    return n == 0 && ec == asio::error::would_block && peerStillThere(conn);
  }

  // Stops the watch of a connection taken from the pool; false when the watch had seen it end.
  static asio::awaitable<bool> endWatch(std::shared_ptr<Conn> conn) {
    conn->claimed = true;
    if (conn->watched) {
      boost::system::error_code ignored;
      conn->lowest().socket().cancel(ignored);
      boost::system::error_code ec;
      co_await conn->watchEnded->async_wait(useEc(ec));
    }
    conn->claimed = false;
    co_return !conn->spoiled;
  }

  void shutdown() override {
    for (auto& conn : idle_) conn->close();
    idle_.clear();
  }

  std::list<std::shared_ptr<Conn>> idle_;  // oldest first
  std::unique_ptr<asio::ssl::context> tls_;
};

// What a raised cancellation must reach while the hop waits.
struct HopState {
  bool cancelled = false;
  Conn* conn = nullptr;
  std::weak_ptr<tcp::resolver> resolver;

  void cancel() {
    cancelled = true;
    if (conn) conn->lowest().cancel();
    if (auto r = resolver.lock()) r->cancel();
  }
};

struct HopFailure {
  HopResult::Outcome outcome = HopResult::Outcome::Failed;
  std::string text;
  bool beforeAnswer = false;  // nothing of an answer had arrived: the connection may have been stale
  bool requestStarted = false;  // some bytes of the request were written
};

// A request that may be sent again after some of it reached a server: one whose repetition changes
// nothing there.
bool isIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

HopFailure failure(const boost::system::error_code& ec, const HopState& state, std::string_view what) {
  if (state.cancelled) return {HopResult::Outcome::Cancelled, "", false};
  if (ec == beast::error::timeout) return {HopResult::Outcome::TimedOut, "", false};
  std::string text(what);
  if (ec == asio::error::eof) text += "unexpected EOF";
  else if (ec == asio::ssl::error::stream_truncated) text += "unexpected EOF";
  else text += ec.message();
  return {HopResult::Outcome::Failed, std::move(text), false};
}

// True when header lines hold a Connection field with the token "close".
bool asksToClose(std::string_view lines) {
  while (!lines.empty()) {
    std::size_t end = lines.find("\r\n");
    std::string_view line = lines.substr(0, end);
    lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 2);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && equalFold(line.substr(0, colon), "Connection") &&
        listHasToken(line.substr(colon + 1), "close"))
      return true;
  }
  return false;
}

// Loopback names resolve to loopback addresses without asking anyone.
bool isLocalhostName(std::string_view host) {
  return equalFold(host, "localhost") || (host.size() > 10 && equalFold(host.substr(host.size() - 10), ".localhost"));
}

std::string basicAuth(const std::string& userinfo) {
  return "Basic " + base64(percentDecode(userinfo, false).value_or(userinfo));
}

// Answer heads are bounded as a whole; a single field may take all of it.
constexpr std::size_t kMaxAnswerHead = 1u << 20;
constexpr http1::Limits kAnswerLimits{.maxHeaderBytes = kMaxAnswerHead, .maxFieldBytes = kMaxAnswerHead,
                                      .maxStartLineBytes = kMaxAnswerHead};

// Why an answer's head cannot be used, in the words of the error texts.
std::string answerProblem(const http1::Parse& parsed, std::string_view data) {
  switch (parsed.fault) {
    case http1::Fault::HeadTooLarge:
      return "answer header larger than 1 MiB";
    case http1::Fault::Status:
      return "malformed HTTP status code " + quoteString(parsed.detail);
    case http1::Fault::FieldValue: {
      // A byte that would end or cut a header line wherever it is written again, or another control byte.
      bool breaks = parsed.byte == '\r' || parsed.byte == '\n' || parsed.byte == '\0';
      return std::string("malformed HTTP response: ") + (breaks ? "a line break or NUL" : "a control byte") +
             " in the value of " + quoteString(parsed.detail);
    }
    default:
      return "malformed HTTP response " + quoteString(data.substr(0, 40));
  }
}

std::string framingProblem(const http1::ResponseFraming& framing) {
  if (framing.fault == http1::Fault::ContentLength) return "bad Content-Length " + quoteString(framing.detail);
  return "unsupported Transfer-Encoding " + quoteString(framing.detail);
}

class Exchange {
 public:
  Exchange(HopRequest& r, Transport& t, HopState& s, asio::any_io_executor ex)
      : r_(r), transport_(t), state_(s), executor_(std::move(ex)) {}

  asio::awaitable<HopResult> run() {
    const bool viaProxy = r_.proxy.has_value();
    const Url& peer = viaProxy ? *r_.proxy : *r_.url;
    if (viaProxy && peer.scheme != "http") co_return failed("proxyconnect: unsupported proxy scheme \"" + peer.scheme + "\"");
    key_ = r_.connectionKey;

    for (int attempt = 0;; ++attempt) {
      std::shared_ptr<Conn> conn = co_await transport_.take(key_);
      bool reused = conn != nullptr;
      if (!conn) {
        auto made = co_await connect();
        if (!made) co_return toResult(made.error());
        conn = std::move(*made);
      }
      state_.conn = conn.get();
      auto outcome = co_await exchange(*conn);
      state_.conn = nullptr;
      if (outcome) {
        result_.outcome = HopResult::Outcome::Done;
        if (keepAlive_) {
          transport_.give(std::move(conn));
        } else {
          conn->close();
        }
        co_return std::move(result_);
      }
      conn->close();
      // A kept-alive connection the server had given up on: once more on a fresh one, unless the
      // request may already have had its effect there.
      const HopFailure& f = outcome.error();
      if (reused && attempt == 0 && f.beforeAnswer && (!f.requestStarted || isIdempotent(r_.method))) {
        result_ = HopResult{};
        continue;
      }
      co_return toResult(outcome.error());
    }
  }

 private:
  HopResult failed(std::string text) {
    HopResult r;
    r.outcome = HopResult::Outcome::Failed;
    r.errorText = std::move(text);
    return r;
  }

  HopResult toResult(const HopFailure& f) {
    result_.outcome = f.outcome;
    result_.errorText = f.text;
    return std::move(result_);
  }

  // Connects to the origin, or to the proxy (through which a TLS origin gets a tunnel).
  asio::awaitable<std::expected<std::shared_ptr<Conn>, HopFailure>> connect() {
    const Url& peer = r_.proxy ? *r_.proxy : *r_.url;
    const std::string host = peer.hostname();
    const std::string port = peer.effectivePort();
    const std::string dial = "dial tcp " + peer.hostAndPort() + ": ";
    boost::system::error_code ec;
    std::vector<tcp::endpoint> endpoints;
    auto portNumber = static_cast<unsigned short>(std::stoi(port));
    if (auto address = asio::ip::make_address(host, ec); !ec) {
      endpoints.emplace_back(address, portNumber);
    } else if (isLocalhostName(host)) {
      endpoints.emplace_back(asio::ip::address_v4::loopback(), portNumber);
      endpoints.emplace_back(asio::ip::address_v6::loopback(), portNumber);
    } else {
      auto resolver = std::make_shared<tcp::resolver>(executor_);
      state_.resolver = resolver;
      // The resolver's own work cannot be given a deadline: a timer that shares its ownership stops it.
      auto guard = std::make_shared<asio::steady_timer>(executor_, r_.deadline);
      guard->async_wait([weak = std::weak_ptr<tcp::resolver>(resolver)](boost::system::error_code e) {
        if (auto res = weak.lock(); res && !e) res->cancel();
      });
      auto results = co_await resolver->async_resolve(host, port, useEc(ec));
      guard->cancel();
      if (state_.cancelled) co_return std::unexpected(HopFailure{HopResult::Outcome::Cancelled, "", false});
      if (ec == asio::error::operation_aborted) co_return std::unexpected(HopFailure{HopResult::Outcome::TimedOut, "", false});
      if (ec) co_return std::unexpected(HopFailure{HopResult::Outcome::Failed, "dial tcp: lookup " + host + ": " + ec.message(), false});
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }

    auto conn = std::make_shared<Conn>();
    conn->key = key_;
    conn->plain = std::make_unique<beast::tcp_stream>(executor_);
    state_.conn = conn.get();
    if (auto problem = socketProblem(conn->plain->socket(), endpoints)) {
      state_.conn = nullptr;
      co_return std::unexpected(HopFailure{HopResult::Outcome::Failed, dial + *problem, false});
    }
    conn->plain->expires_at(r_.deadline);
    co_await conn->plain->async_connect(endpoints, useEc(ec));
    if (ec) {
      state_.conn = nullptr;
      co_return std::unexpected(failure(ec, state_, dial + "connect: "));
    }
    conn->plain->socket().set_option(tcp::no_delay(true), ec);

    if (r_.proxy && r_.url->secure()) {
      if (auto tunnel = co_await proxyTunnel(*conn); !tunnel) {
        state_.conn = nullptr;
        co_return std::unexpected(tunnel.error());
      }
    }
    if (r_.url->secure()) {
      conn->tls = std::make_unique<asio::ssl::stream<beast::tcp_stream>>(std::move(*conn->plain), transport_.tlsContext());
      conn->plain.reset();
      std::string name = r_.url->hostname();
      boost::system::error_code addrEc;
      asio::ip::make_address(name, addrEc);
      if (addrEc) SSL_set_tlsext_host_name(conn->tls->native_handle(), name.c_str());  // SNI for names only
      conn->tls->set_verify_callback(asio::ssl::host_name_verification(name));
      co_await conn->tls->async_handshake(asio::ssl::stream_base::client, useEc(ec));
      if (ec) {
        state_.conn = nullptr;
        co_return std::unexpected(failure(ec, state_, "tls: "));
      }
    }
    state_.conn = nullptr;
    co_return conn;
  }

  // CONNECT through the proxy; the answer must be a 2xx.
  asio::awaitable<std::expected<void, HopFailure>> proxyTunnel(Conn& conn) {
    std::string authority = r_.url->hostname().find(':') != std::string::npos
                                ? "[" + r_.url->hostname() + "]:" + r_.url->effectivePort()
                                : r_.url->hostname() + ":" + r_.url->effectivePort();
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!r_.proxy->userinfo.empty()) request += "Proxy-Authorization: " + basicAuth(r_.proxy->userinfo) + "\r\n";
    request += "User-Agent: " + std::string(kDefaultUserAgent) + "\r\n\r\n";
    boost::system::error_code ec;
    co_await conn.asyncWrite(asio::buffer(request), useEc(ec));
    if (ec) co_return std::unexpected(failure(ec, state_, "proxyconnect tcp: "));
    http1::ResponseHead head;
    http1::Parse parsed;
    while ((parsed = http1::parseResponse(conn.in.view(), kAnswerLimits, head)).state == http1::State::Incomplete) {
      std::size_t n = co_await conn.asyncReadSome(conn.in.prepare(16 * 1024), useEc(ec));
      conn.in.commit(n);
      if (ec || n == 0) co_return std::unexpected(failure(ec ? ec : asio::error::eof, state_, "proxyconnect tcp: "));
    }
    if (parsed.fault == http1::Fault::HeadTooLarge)
      co_return std::unexpected(HopFailure{HopResult::Outcome::Failed, "proxyconnect tcp: answer header too large", false});
    if (parsed.state == http1::State::Bad)
      co_return std::unexpected(HopFailure{HopResult::Outcome::Failed, "proxyconnect tcp: malformed answer", false});
    conn.in.consume(parsed.consumed);
    if (head.status / 100 != 2)
      co_return std::unexpected(HopFailure{HopResult::Outcome::Failed,
                                           "proxyconnect tcp: the proxy answered " + std::to_string(head.status), false});
    // What follows a 2xx belongs to the tunnel, where the server cannot speak before the TLS handshake
    // starts: bytes already there are not from the origin, and no handshake could accept them.
    if (conn.in.size() > 0)
      co_return std::unexpected(HopFailure{HopResult::Outcome::Failed,
                                           "tls: handshake failed: " + std::to_string(conn.in.size()) +
                                               " bytes arrived through the proxy tunnel before the handshake",
                                           false});
    co_return std::expected<void, HopFailure>{};
  }

  // The request's line and header fields, with the empty line that ends them.
  std::string requestHead() const {
    const bool absolute = r_.proxy && !r_.url->secure();
    std::string head;
    head.reserve(256);
    head += r_.method;
    head += ' ';
    if (absolute) {
      head += r_.url->scheme;
      head += "://";
      head += r_.url->hostAndPort();
    }
    head += r_.url->target;
    head += " HTTP/1.1\r\nHost: ";
    head += r_.url->hostAndPort();
    head += "\r\n";
    if (absolute && !r_.proxy->userinfo.empty()) head += "Proxy-Authorization: " + basicAuth(r_.proxy->userinfo) + "\r\n";
    head += r_.headerLines;
    if (r_.sendBody) {
      head += "Content-Length: ";
      head += std::to_string(r_.body.size());
      head += "\r\n";
    }
    head += "\r\n";
    return head;
  }

  asio::awaitable<std::expected<void, HopFailure>> exchange(Conn& conn) {
    conn.lowest().expires_at(r_.deadline);
    boost::system::error_code ec;

    // The request.
    std::string head = requestHead();
    bool requestCloses = asksToClose(r_.headerLines);
    std::size_t written = 0;
    if (r_.sendBody && !r_.body.empty()) {
      std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(r_.body)};
      written = co_await conn.asyncWrite(buffers, useEc(ec));
    } else {
      written = co_await conn.asyncWrite(asio::buffer(head), useEc(ec));
    }
    if (ec) {
      HopFailure f = failure(ec, state_, "write tcp: ");
      f.beforeAnswer = f.outcome == HopResult::Outcome::Failed;
      f.requestStarted = written > 0;
      co_return std::unexpected(f);
    }

    // The answer's head; interim 1xx answers are passed over.
    http1::ResponseHead answer;
    bool anyByte = conn.in.size() > 0;
    while (true) {
      http1::Parse parsed;
      while ((parsed = http1::parseResponse(conn.in.view(), kAnswerLimits, answer)).state == http1::State::Incomplete) {
        std::size_t n = co_await conn.asyncReadSome(conn.in.prepare(16 * 1024), useEc(ec));
        conn.in.commit(n);
        if (n > 0) anyByte = true;
        if (ec || n == 0) {
          HopFailure f = failure(ec ? ec : asio::error::eof, state_, "read tcp: ");
          f.beforeAnswer = !anyByte && f.outcome == HopResult::Outcome::Failed;
          f.requestStarted = true;
          co_return std::unexpected(f);
        }
      }
      if (parsed.state == http1::State::Bad)
        co_return std::unexpected(HopFailure{HopResult::Outcome::Failed, answerProblem(parsed, conn.in.view()), false});
      conn.in.consume(parsed.consumed);
      if (answer.status >= 100 && answer.status < 200 && answer.status != 101) continue;
      break;
    }
    auto framing = http1::frameResponse(answer, r_.method);
    if (framing.fault != http1::Fault::None)
      co_return std::unexpected(HopFailure{HopResult::Outcome::Failed, framingProblem(framing), false});
    keepAlive_ = framing.keepAlive && !requestCloses;
    result_.status = answer.status;
    result_.headers = std::move(answer.headers);
    result_.headersDone = true;
    if (framing.body == http1::Body::None) co_return std::expected<void, HopFailure>{};

    // Its body: a gzip transfer coding always decoded, a gzip content coding when that was offered and
    // is the one coding.
    if (framing.transferGzip) transferGzip_ = std::make_unique<GzipDecoder>();
    if (r_.decodeGzip) {
      auto coding = firstHeader(result_.headers, "Content-Encoding");
      if (coding && equalFold(trimBlanks(*coding), "gzip")) contentGzip_ = std::make_unique<GzipDecoder>();
    }
    result_.decoded = contentGzip_ != nullptr;
    auto body = co_await readBody(conn, framing);
    if (!body) co_return body;
    for (GzipDecoder* gzip : {transferGzip_.get(), contentGzip_.get()}) {
      if (gzip && !gzip->complete()) {
        keepAlive_ = false;
        co_return std::unexpected(HopFailure{HopResult::Outcome::Failed, "gzip: unexpected EOF", false});
      }
    }
    co_return body;
  }

  // Takes raw body bytes: kept as they are, or decoded.
  std::expected<void, HopFailure> sink(std::string_view data) {
    std::string& body = result_.body;
    bool tooLarge = false;
    if (transferGzip_) {
      // The transfer coding's output is bounded like the body: past that, the body would be too.
      transferred_.clear();
      if (!transferGzip_->feed(data, transferred_, r_.maxBodyBytes, tooLarge))
        return std::unexpected(tooLarge ? HopFailure{HopResult::Outcome::TooLarge, "", false}
                                        : HopFailure{HopResult::Outcome::Failed, transferGzip_->error(), false});
      data = transferred_;
    }
    if (contentGzip_) {
      if (!contentGzip_->feed(data, body, r_.maxBodyBytes, tooLarge))
        return std::unexpected(tooLarge ? HopFailure{HopResult::Outcome::TooLarge, "", false}
                                        : HopFailure{HopResult::Outcome::Failed, contentGzip_->error(), false});
      return {};
    }
    if (body.size() + data.size() > r_.maxBodyBytes) return std::unexpected(HopFailure{HopResult::Outcome::TooLarge, "", false});
    makeRoom(body, data.size(), r_.maxBodyBytes);
    body.append(data);
    return {};
  }

  asio::awaitable<std::expected<void, HopFailure>> readBody(Conn& conn, const http1::ResponseFraming& framing) {
    if (framing.body == http1::Body::Length) return readDeclaredBody(conn, framing.length);
    if (framing.body == http1::Body::Chunked) return readChunkedBody(conn);
    return readBodyUntilClose(conn);
  }

  bool decoding() const { return transferGzip_ || contentGzip_; }

  HopFailure cutOff(const boost::system::error_code& ec) {
    keepAlive_ = false;
    return failure(ec ? ec : asio::error::eof, state_, "read tcp: ");
  }

  asio::awaitable<std::expected<void, HopFailure>> readDeclaredBody(Conn& conn, std::uint64_t length) {
    boost::system::error_code ec;
    std::string& body = result_.body;
    const bool raw = !decoding();
    if (raw && length > r_.maxBodyBytes) {
      keepAlive_ = false;
      co_return std::unexpected(HopFailure{HopResult::Outcome::TooLarge, "", false});
    }
    std::uint64_t left = length;
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, conn.in.size()));
    if (raw) body.reserve(static_cast<std::size_t>(length));  // bounded above: within the limit
    if (auto put = sink(conn.in.view().substr(0, take)); !put) co_return put;
    conn.in.consume(take);
    left -= take;
    while (left > 0) {
      std::size_t n;
      if (raw) {
        // Straight into the body: the bytes are copied once.
        std::size_t old = body.size();
        std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 20));
        growUninitialized(body, old + chunk);
        n = co_await conn.asyncReadSome(asio::buffer(body.data() + old, chunk), useEc(ec));
        body.resize(old + n);
      } else {
        n = co_await conn.asyncReadSome(conn.in.prepare(16 * 1024), useEc(ec));
        conn.in.commit(n);
        std::size_t use = static_cast<std::size_t>(std::min<std::uint64_t>(left, n));
        if (auto put = sink(conn.in.view().substr(0, use)); !put) co_return put;
        conn.in.consume(use);
        n = use;
      }
      left -= n;
      if (left > 0 && (ec || n == 0)) co_return std::unexpected(cutOff(ec));
    }
    co_return std::expected<void, HopFailure>{};
  }

  asio::awaitable<std::expected<void, HopFailure>> readChunkedBody(Conn& conn) {
    boost::system::error_code ec;
    std::string& body = result_.body;
    const bool raw = !decoding();
    http1::Limits limits;
    limits.maxBodyBytes = raw ? r_.maxBodyBytes : std::numeric_limits<std::uint64_t>::max();
    http1::ChunkedDecoder decoder(limits, http1::kResponseRules);
    std::string piece;
    while (true) {
      std::string& into = raw ? body : piece;
      if (raw) makeRoom(body, conn.in.size(), r_.maxBodyBytes);
      std::size_t used = decoder.feed(conn.in.view(), into);
      conn.in.consume(used);
      if (!raw && !piece.empty()) {
        if (auto put = sink(piece); !put) co_return put;
        piece.clear();
      }
      if (decoder.error() == http1::ChunkError::BodyTooLarge)
        co_return std::unexpected(HopFailure{HopResult::Outcome::TooLarge, "", false});
      if (decoder.error() != http1::ChunkError::None) {
        keepAlive_ = false;
        co_return std::unexpected(HopFailure{HopResult::Outcome::Failed, "malformed chunked encoding", false});
      }
      if (decoder.done()) co_return std::expected<void, HopFailure>{};
      std::size_t n = co_await conn.asyncReadSome(conn.in.prepare(16 * 1024), useEc(ec));
      conn.in.commit(n);
      if (ec || n == 0) co_return std::unexpected(cutOff(ec));
    }
  }

  // A body delimited by the connection's end. Over TLS that end must be the server's close_notify:
  // without it the body may have been cut short by anyone on the path.
  asio::awaitable<std::expected<void, HopFailure>> readBodyUntilClose(Conn& conn) {
    boost::system::error_code ec;
    while (true) {
      if (conn.in.size() > 0) {
        if (auto put = sink(conn.in.view()); !put) co_return put;
        conn.in.consume(conn.in.size());
      }
      std::size_t n = co_await conn.asyncReadSome(conn.in.prepare(16 * 1024), useEc(ec));
      conn.in.commit(n);
      if (ec == asio::error::eof || (!ec && n == 0)) {
        if (conn.in.size() > 0) {
          if (auto put = sink(conn.in.view()); !put) co_return put;
          conn.in.consume(conn.in.size());
        }
        co_return std::expected<void, HopFailure>{};
      }
      if (ec == asio::ssl::error::stream_truncated) {
        if (auto put = sink(conn.in.view()); !put) co_return put;
        conn.in.consume(conn.in.size());
        co_return std::unexpected(failure(ec, state_, "read tcp: "));
      }
      if (ec) co_return std::unexpected(failure(ec, state_, "read tcp: "));
    }
  }

  HopRequest& r_;
  Transport& transport_;
  HopState& state_;
  asio::any_io_executor executor_;
  std::string key_;
  HopResult result_;
  bool keepAlive_ = false;
  std::unique_ptr<GzipDecoder> transferGzip_;
  std::unique_ptr<GzipDecoder> contentGzip_;
  std::string transferred_;  // what the transfer coding gave for the bytes at hand
};

}  // namespace

std::string connectionKey(const Url& url, const Url* proxy) {
  // Through a proxy, plain requests share the connections to it; a TLS tunnel belongs to its origin.
  std::string key = proxy ? proxy->str() + "|" : std::string();
  if (!proxy || url.secure()) key += url.scheme + "://" + url.hostname() + ":" + url.effectivePort();
  return key;
}

asio::awaitable<HopResult> performHop(HopRequest request, Cancellation cancel) {
  if (cancel.raised()) {
    HopResult r;
    r.outcome = HopResult::Outcome::Cancelled;
    co_return r;
  }
  auto executor = co_await asio::this_coro::executor;
  auto& context = asio::query(executor, asio::execution::context);
  Transport& transport = asio::use_service<Transport>(context);
  HopState state;
  // Declared after the state it touches, so it is gone first.
  auto subscription = cancel.onRaise([&state] { state.cancel(); });
  Exchange exchange(request, transport, state, executor);
  HopResult result = co_await exchange.run();
  if (state.cancelled) {
    result = HopResult{};
    result.outcome = HopResult::Outcome::Cancelled;
  }
  co_return result;
}

}  // namespace nodeclient
