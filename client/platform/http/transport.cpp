#include "platform/http/transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <algorithm>
#include <limits>
#include <list>
#include <memory>

#include "platform/base/await.h"
#include "platform/base/byte_buffer.h"
#include "platform/http/dial.h"
#include "platform/base/digest.h"
#include "platform/text/form.h"
#include "platform/http/coding.h"
#include "platform/http/http1.h"
#include "platform/http/pool.h"
#include "platform/http/proxy_tunnel.h"
#include "platform/base/memory.h"
#include "platform/text/quote.h"
#include "platform/base/strings.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace nodeclient {

namespace {

// What a raised cancellation must reach while the hop waits (a name lookup is stopped by the dialer).
struct HopState {
  bool cancelled = false;
  Conn* conn = nullptr;

  void cancel() {
    cancelled = true;
    if (conn) conn->lowest().cancel();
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
  Exchange(const HopRequest& r, Transport& t, HopState& s, Cancellation cancel, asio::any_io_executor ex)
      : r_(r), transport_(t), state_(s), cancel_(std::move(cancel)), executor_(std::move(ex)) {}

  asio::awaitable<HopResult> run() {
    const bool viaProxy = r_.proxy.has_value();
    const Url& peer = viaProxy ? *r_.proxy : *r_.url;
    if (viaProxy && peer.scheme != "http") co_return failed("proxyconnect: unsupported proxy scheme \"" + peer.scheme + "\"");
    key_ = r_.connectionKey;

    for (int attempt = 0;; ++attempt) {
      std::shared_ptr<Conn> conn = transport_.take(key_);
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
    std::string host = peer.hostname(), port = peer.effectivePort();
    auto endpoints = co_await lookupHost(host, port, r_.deadline, cancel_);
    if (!endpoints) co_return std::unexpected(dialFailure(endpoints.error(), peer));
    auto conn = std::make_shared<Conn>();
    conn->key = key_;
    conn->plain = std::make_unique<TcpStream>(executor_);
    state_.conn = conn.get();
    auto made = co_await establish(*conn, std::move(*endpoints));
    state_.conn = nullptr;
    if (!made) co_return std::unexpected(made.error());
    co_return conn;
  }

  // TCP to the peer, the proxy's tunnel when there is one to go through, and TLS for a TLS origin.
  asio::awaitable<std::expected<void, HopFailure>> establish(Conn& conn, Endpoints endpoints) {
    const Url& peer = r_.proxy ? *r_.proxy : *r_.url;
    if (auto f = co_await connectTcp(*conn.plain, std::move(endpoints), r_.deadline))
      co_return std::unexpected(dialFailure(*f, peer));
    if (!r_.url->secure()) co_return std::expected<void, HopFailure>{};
    if (r_.proxy) {
      Url origin = *r_.url;
      std::string userinfo = r_.proxy->userinfo;
      auto refused = co_await openProxyTunnel(conn, std::move(origin), std::move(userinfo));
      if (refused && refused->ec) co_return std::unexpected(failure(refused->ec, state_, "proxyconnect tcp: "));
      if (refused) co_return std::unexpected(HopFailure{HopResult::Outcome::Failed, refused->text, false});
    }
    asio::ssl::context* context = tlsClientContext();
    if (!context) co_return std::unexpected(HopFailure{HopResult::Outcome::Failed, "tls: cannot set up TLS", false});
    conn.tls = std::make_unique<TlsStream>(std::move(*conn.plain), *context);
    conn.plain.reset();
    std::string host = r_.url->hostname();
    if (auto f = co_await handshakeTls(*conn.tls, host)) co_return std::unexpected(dialFailure(*f, peer));
    co_return std::expected<void, HopFailure>{};
  }

  // A failed step of the dial, in the words of a failed hop.
  HopFailure dialFailure(const DialFailure& f, const Url& peer) const {
    if (state_.cancelled || f.kind == DialFailure::Kind::Cancelled) return {HopResult::Outcome::Cancelled, "", false};
    if (f.kind == DialFailure::Kind::TimedOut) return {HopResult::Outcome::TimedOut, "", false};
    const std::string dial = "dial tcp " + peer.hostAndPort() + ": ";
    switch (f.step) {
      case DialFailure::Step::Lookup: return {HopResult::Outcome::Failed, "dial tcp: " + f.text, false};
      case DialFailure::Step::Socket: return {HopResult::Outcome::Failed, dial + f.text, false};
      case DialFailure::Step::Connect: return {HopResult::Outcome::Failed, dial + "connect: " + f.text, false};
      case DialFailure::Step::Tls: break;
    }
    return {HopResult::Outcome::Failed, "tls: " + f.text, false};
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

  // One request and its answer on conn.
  asio::awaitable<std::expected<void, HopFailure>> exchange(Conn& conn) {
    conn.lowest().expires_at(r_.deadline);
    keepAlive_ = true;
    decoder_.reset();
    auto written = co_await writeRequest(conn);
    if (!written && written.error().outcome != HopResult::Outcome::Failed) co_return written;
    // A server may answer before it has read the whole request (a 413 for a body it will not take) and
    // close, which fails the write: the answer it sent is taken all the same (RFC 9112 9.5), and the
    // connection is not used again. When there is none, the write's failure is what happened.
    auto head = co_await readFinalHead(conn);
    if (!head && !written) co_return written;
    if (!head) co_return std::unexpected(head.error());
    if (!written) keepAlive_ = false;
    co_return co_await readAnswer(conn, std::move(*head));
  }

  asio::awaitable<std::expected<void, HopFailure>> writeRequest(Conn& conn) {
    boost::system::error_code ec;
    std::string head = requestHead();
    std::size_t written = 0;
    if (r_.sendBody && !r_.body.empty()) {
      std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(r_.body)};
      written = co_await conn.asyncWrite(buffers, useEc(ec));
    } else {
      written = co_await conn.asyncWrite(asio::buffer(head), useEc(ec));
    }
    if (!ec) co_return std::expected<void, HopFailure>{};
    HopFailure f = failure(ec, state_, "write tcp: ");
    f.beforeAnswer = f.outcome == HopResult::Outcome::Failed;
    f.requestStarted = written > 0;
    co_return std::unexpected(f);
  }

  // Reads answer heads until a final one. Interim 1xx answers are passed over; a 101 (the server
  // switching to another protocol) cannot be passed on and fails the hop.
  asio::awaitable<std::expected<http1::ResponseHead, HopFailure>> readFinalHead(Conn& conn) {
    http1::HeadReader reader(kAnswerLimits);
    bool anyByte = conn.in.size() > 0;
    while (true) {
      http1::ResponseHead answer;
      http1::Parse parsed;
      while ((parsed = reader.read(conn.in.view(), answer)).state == http1::State::Incomplete) {
        boost::system::error_code ec;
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
      if (answer.status == 101)
        co_return std::unexpected(HopFailure{HopResult::Outcome::Failed, "a 101 Switching Protocols answer cannot be passed on", false});
      if (answer.status >= 200) co_return answer;
    }
  }

  // The final answer: its framing checked, then its body read and decoded.
  asio::awaitable<std::expected<void, HopFailure>> readAnswer(Conn& conn, http1::ResponseHead answer) {
    auto framing = http1::frameResponse(answer, r_.method);
    if (framing.fault != http1::Fault::None)
      co_return std::unexpected(HopFailure{HopResult::Outcome::Failed, framingProblem(framing), false});
    std::vector<Coding> codings;
    if (framing.body != http1::Body::None) {
      auto content = contentCodings(answer.headers);
      if (!content) co_return std::unexpected(HopFailure{HopResult::Outcome::Failed, content.error(), false});
      codings = std::move(*content);
      result_.decoded = !codings.empty();
      // The transfer coding was applied last: it is undone first.
      if (framing.transferGzip) codings.push_back(Coding::Gzip);
    }
    keepAlive_ = keepAlive_ && framing.keepAlive && r_.keepAlive;
    result_.status = answer.status;
    result_.headers = std::move(answer.headers);
    result_.headersDone = true;
    if (framing.body == http1::Body::None) co_return std::expected<void, HopFailure>{};
    if (!codings.empty()) decoder_ = std::make_unique<BodyDecoder>(codings);
    auto body = co_await readBody(conn, framing);
    if (body && decoder_ && !decoder_->finish()) {
      keepAlive_ = false;
      co_return std::unexpected(HopFailure{HopResult::Outcome::Failed, decoder_->error(), false});
    }
    co_return body;
  }

  // Takes raw body bytes: kept as they are, or decoded.
  std::expected<void, HopFailure> sink(std::string_view data) {
    std::string& body = result_.body;
    if (decoder_) {
      if (decoder_->feed(data, body, r_.maxBodyBytes)) return {};
      return std::unexpected(decoder_->tooLarge() ? HopFailure{HopResult::Outcome::TooLarge, "", false}
                                                  : HopFailure{HopResult::Outcome::Failed, decoder_->error(), false});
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

  bool decoding() const { return decoder_ != nullptr; }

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
    if (raw) reserveBlock(body, static_cast<std::size_t>(length));  // bounded above: within the limit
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

  const HopRequest& r_;
  Transport& transport_;
  HopState& state_;
  Cancellation cancel_;
  asio::any_io_executor executor_;
  std::string key_;
  HopResult result_;
  bool keepAlive_ = true;  // the connection may carry another exchange
  std::unique_ptr<BodyDecoder> decoder_;  // when the body carries codings
};

}  // namespace

std::string connectionKey(const Url& url, const Url* proxy) {
  // Through a proxy, plain requests share the connections to it; a TLS tunnel belongs to its origin.
  std::string key;
  if (proxy) {
    key = proxy->str();
    key += '|';
  }
  if (!proxy || url.secure()) {
    std::string host = url.hostname(), port = url.effectivePort();
    key.reserve(key.size() + url.scheme.size() + host.size() + port.size() + 4);
    key += url.scheme;
    key += "://";
    key += host;
    key += ':';
    key += port;
  }
  return key;
}

asio::awaitable<HopResult> performHop(const HopRequest& request, Cancellation cancel) {
  if (cancel.raised()) co_return HopResult{.outcome = HopResult::Outcome::Cancelled};
  auto executor = co_await asio::this_coro::executor;
  auto& context = asio::query(executor, asio::execution::context);
  Transport& transport = asio::use_service<Transport>(context);
  HopState state;
  // Declared after the state it touches, so it is gone first.
  auto subscription = cancel.onRaise([&state] { state.cancel(); });
  Exchange exchange(request, transport, state, cancel, executor);
  HopResult result = co_await exchange.run();
  if (state.cancelled) {
    result = HopResult{};
    result.outcome = HopResult::Outcome::Cancelled;
  }
  co_return result;
}

}  // namespace nodeclient
