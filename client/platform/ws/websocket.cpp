#include "platform/ws/websocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>

#include "platform/base/await.h"
#include "platform/base/byte_buffer.h"
#include "platform/http/dial.h"
#include "platform/base/digest.h"
#include "platform/http/http1.h"
#include "platform/base/log.h"
#include "platform/text/quote.h"
#include "platform/base/strings.h"
#include "platform/text/url.h"
#include "platform/ws/frame.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace nodeclient {

namespace {

using namespace ws;

std::string acceptFor(const std::string& key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  auto digest = sha1(key + std::string(kGuid));
  return base64(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Random bytes for handshake keys and frame masks, taken from the kernel in batches.
class MaskSource {
 public:
  // False when the kernel gives no random bytes: there is no safe stand-in for them.
  [[nodiscard]] bool fill(unsigned char* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (pos_ == pool_.size() && !refill()) return false;
      out[i] = pool_[pos_++];
    }
    return true;
  }

 private:
  bool refill() {
    if (!randomBytes(pool_.data(), pool_.size())) return false;
    pos_ = 0;
    return true;
  }
  std::array<unsigned char, 1024> pool_{};
  std::size_t pos_ = pool_.size();
};

MaskSource& masks() {
  static MaskSource source;
  return source;
}

// A deadline for one operation at a time, through the operation's cancellation slot: when it passes,
// that operation alone is cancelled, and the stream with its other operations is left to its owner.
// The timer's handler holds the shared state, never the operation's: it may run after both are gone.
class OperationDeadline {
 public:
  explicit OperationDeadline(const asio::any_io_executor& executor) : timer_(executor) {}

  // Starts the deadline; the operation is bound to the slot given.
  asio::cancellation_slot arm(std::chrono::steady_clock::time_point deadline) {
    const std::uint64_t armed = ++state_->armed;
    state_->passed = false;
    timer_.expires_at(deadline);
    timer_.async_wait([state = state_, armed](boost::system::error_code ec) {
      if (ec || armed != state->armed) return;  // disarmed meanwhile
      state->passed = true;
      state->signal.emit(asio::cancellation_type::terminal);
    });
    return state_->signal.slot();
  }

  // Once the operation has ended: true when the deadline passed (an operation that failed then was
  // cancelled by it).
  bool disarm() {
    ++state_->armed;
    timer_.cancel();
    return state_->passed;
  }

 private:
  struct State {
    asio::cancellation_signal signal;
    std::uint64_t armed = 0;
    bool passed = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// One reader and one writer may use the connection at the same time (see the header). Frames go out
// one whole frame at a time: whoever writes (the writer's data frames, the reader's pongs, either's
// close frame) takes the turn first. A frame's write, and the wait for the hub's close, each have a
// deadline of their own that cancels that operation alone. The connection closes its socket only in
// close(), which its owner calls once nothing is pending: everything else only ends the connection
// (stop), cancelling what is pending.
template <class Stream>
class Connection final : public WebSocketConnection {
 public:
  using Clock = std::chrono::steady_clock;

  template <class... Args>
  explicit Connection(WebSocketOptions options, Args&&... args)
      : options_(options),
        stream_(std::forward<Args>(args)...),
        turn_(stream_.get_executor(), Clock::time_point::max()) {}

  Stream& stream() { return stream_; }
  TcpStream& lowest() { return beast::get_lowest_layer(stream_); }
  ByteBuffer& input() { return in_; }

  asio::awaitable<Result<std::string>> read() override {
    if (ended_ || closeSent_ || closeOwed_ || readEnded_) co_return closedError();
    reading_ = true;
    auto result = co_await readMessage();
    reading_ = false;
    co_return result;
  }

  // (Every way out but a whole message goes through one await at the end, and control frames have a
  // coroutine of their own, so that this frame, one per message, stays small enough for the event loop
  // to keep.)
  asio::awaitable<Result<std::string>> readMessage() {
    std::string message;
    bool inMessage = false, text = false;
    std::size_t validated = 0;
    boost::system::error_code ec;
    std::optional<Violation> violation;
    bool failed = false;
    while (!failed) {
      std::optional<FrameHead> head;
      while (!(head = parseFrameHead(in_.view()))) {
        if (!co_await fill(ec)) {
          failed = true;
          break;
        }
      }
      if (failed) break;
      const FrameHead h = *head;
      in_.consume(h.size);
      violation = checkFrameHead(h, inMessage, message.size(), options_.maxMessageBytes);
      if (violation) break;

      if (h.opcode >= 8) {
        auto ended = co_await readControl(h);
        if (ended) co_return std::move(*ended);
        continue;
      }

      if (h.opcode != kContinuation) {
        inMessage = true;
        text = h.opcode == kText;
      }
      if (!co_await readPayload(message, h.length, text, validated, ec)) break;
      if (text) {
        violation = checkText(message, validated, h.fin);
        if (violation) break;
      }
      if (h.fin) {
        if (in_.size() == 0) in_.shrink();
        co_return message;
      }
    }
    if (violation) co_return co_await failConnection(*violation);
    co_return co_await readFailure(ec);
  }

  // A control frame's payload, and what it asks: a pong for a ping, the end for a close. Nothing when
  // the message goes on.
  asio::awaitable<std::optional<Result<std::string>>> readControl(FrameHead h) {
    boost::system::error_code ec;
    while (in_.size() < h.length) {
      if (!co_await fill(ec)) co_return co_await readFailure(ec);
    }
    std::string payload(in_.view().substr(0, h.length));
    in_.consume(h.length);
    if (h.opcode == kPing) {
      if (auto written = co_await writePong(payload); !written) co_return std::unexpected(written.error());
    } else if (h.opcode == kClose) {
      co_return co_await answerClose(payload);
    }
    co_return std::nullopt;  // a pong is ignored
  }

  asio::awaitable<Result<void>> writeText(MessageProducer produce, std::chrono::milliseconds limit) override {
    const auto deadline = Clock::now() + limit;
    bool first = true, done = false;
    boost::system::error_code ec;
    while (!done) {
      if (!co_await takeTurn()) co_return closedError();
      if (closeSent_) {
        giveTurn();
        co_return closedError();
      }
      unsigned char key[4], head[kMaxFrameHeader];
      if (!masks().fill(key, 4)) {
        stop();
        co_return fail("websocket: write: no random bytes for a frame mask");
      }
      // The producer masks the payload as it writes it.
      payload_.clear();
      done = produce(payload_, options_.frameBytes, key);
      std::size_t headSize = frameHeader(head, first ? kText : kContinuation, done, payload_.size(), key);
      std::array<asio::const_buffer, 2> buffers{asio::buffer(head, headSize), asio::buffer(payload_)};
      co_await writeBy(buffers, deadline, ec);
      giveTurn();
      if (ec) break;
      first = false;
    }
    if (payload_.capacity() > options_.frameBytes * 2 || (done && payload_.capacity() > (64u << 10))) {
      std::string().swap(payload_);
    }
    if (ec) {
      // A message cut off part-way cannot be followed by another frame: the connection ends.
      stop();
      if (ec == beast::error::timeout)
        co_return fail(ErrorKind::TimedOut, "websocket: write timed out after " + std::to_string(limit.count()) + " ms");
      if (ec == asio::error::operation_aborted) co_return closedError();
      co_return fail("websocket: write: " + ec.message());
    }
    co_return Result<void>{};
  }

  asio::awaitable<void> closeGracefully(std::uint16_t code) override {
    if (ended_) co_return;
    std::string payload = closeOwed_ ? owedReply_ : closePayload(code);
    bool sent = co_await sendClose(std::move(payload), /*byReader=*/false);
    // A read in progress does the waiting; it was woken to do so.
    if (sent && !reading_) co_await drainUntilClosed();
  }

  bool closeReplyPending() const override { return closeOwed_ && !closeSent_ && !ended_; }

  void stop() override {
    ended_ = true;
    boost::system::error_code ignored;
    lowest().socket().cancel(ignored);
    turn_.cancel();
  }

  void close() override {
    stop();
    boost::system::error_code ignored;
    lowest().socket().close(ignored);
  }

 private:
  std::unexpected<Error> closedError() const { return fail(ErrorKind::Closed, "websocket: use of closed connection"); }

  // Reads more bytes into the input; false on an error, the end of the stream, or once this side's
  // close frame went out (then ec is operation_aborted).
  asio::awaitable<bool> fill(boost::system::error_code& ec) {
    if (ended_ || closeSent_) {
      ec = asio::error::operation_aborted;
      co_return false;
    }
    lowest().expires_never();
    auto space = in_.prepare(64 * 1024);
    std::size_t n = co_await stream_.async_read_some(space, useEc(ec));
    in_.commit(n);
    co_return !ec && n > 0;
  }

  // A data frame's payload: what is buffered, then read straight into the message, its text checked
  // as it comes.
  asio::awaitable<bool> readPayload(std::string& message, std::uint64_t length, bool text, std::size_t& validated,
                                    boost::system::error_code& ec) {
    std::size_t want = static_cast<std::size_t>(length);
    std::size_t take = std::min(want, in_.size());
    message.append(in_.view().substr(0, take));
    in_.consume(take);
    want -= take;
    while (want > 0) {
      if (ended_ || closeSent_) {
        ec = asio::error::operation_aborted;
        co_return false;
      }
      std::size_t old = message.size();
      std::size_t chunk = std::min<std::size_t>(want, 1u << 20);
      growUninitialized(message, old + chunk);
      lowest().expires_never();
      std::size_t n = co_await stream_.async_read_some(asio::buffer(message.data() + old, chunk), useEc(ec));
      message.resize(old + n);
      if (ec) co_return false;
      want -= n;
      // A broken character stops the read early; the caller's check of the text reports it.
      if (text && checkText(message, validated, false)) co_return true;
    }
    co_return true;
  }

  // Why the reading ended. The connection is left as it is: a write in progress goes on (the hub may
  // only have half-closed), and the owner ends the connection.
  asio::awaitable<Result<std::string>> readFailure(const boost::system::error_code& ec) {
    if (closeSent_ && !ended_) {
      // This side's close frame went out meanwhile: the read waits for the hub to close.
      co_await drainUntilClosed();
      co_return fail(ErrorKind::Closed, "websocket: connection closed by this side");
    }
    readEnded_ = true;
    if (ended_ || ec == asio::error::operation_aborted)
      co_return fail(ErrorKind::Closed, "websocket: connection closed by this side");
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
      co_return fail(ErrorKind::Closed, "websocket: connection closed by the hub without a close frame");
    co_return fail("websocket: read: " + (ec ? ec.message() : std::string("end of stream")));
  }

  // Waits until no other frame is being written, then takes the turn; false once the connection ended.
  // Turns go in order of asking, so a long message cannot keep a pong waiting beyond its current frame.
  asio::awaitable<bool> takeTurn() {
    std::uint64_t ticket = nextTicket_++;
    boost::system::error_code ec;
    while (ticket != serving_ && !ended_) co_await turn_.async_wait(useEc(ec));
    co_return !ended_;
  }

  void giveTurn() {
    ++serving_;
    turn_.cancel();  // the waiters look whose turn it is
  }

  // A pong in its turn, written within the control limit; none once this side's close frame is out.
  asio::awaitable<Result<void>> writePong(std::string_view payload) {
    std::string frame = controlFrame(kPong, payload);
    if (frame.empty()) {
      stop();
      co_return fail("websocket: write: no random bytes for a frame mask");
    }
    if (!co_await takeTurn()) co_return closedError();
    if (closeSent_) {
      giveTurn();
      co_return Result<void>{};
    }
    boost::system::error_code ec;
    co_await writeBy(asio::buffer(frame), Clock::now() + options_.controlLimit, ec);
    giveTurn();
    if (ec) {
      stop();
      co_return fail(ErrorKind::TimedOut, ec == beast::error::timeout
                                              ? "websocket: pong not written within " +
                                                    std::to_string(options_.controlLimit.count()) + " ms"
                                              : "websocket: write: " + ec.message());
    }
    co_return Result<void>{};
  }

  // A masked control frame, or "" when no random bytes can be had for its mask.
  static std::string controlFrame(std::uint8_t opcode, std::string_view payload) {
    unsigned char key[4];
    if (!masks().fill(key, 4)) return {};
    return maskedFrame(opcode, payload, key);
  }

  // The hub's close frame: answered with the same code (none for none), at once or, with
  // deferCloseReply, when the caller closes; either way the read ends with it.
  asio::awaitable<Result<std::string>> answerClose(const std::string& payload) {
    auto close = readClosePayload(payload);
    if (!close) co_return co_await failConnection(close.error());
    if (closeSent_) {
      co_await drainUntilClosed();  // the hub's close frame answers this side's own
    } else if (options_.deferCloseReply) {
      closeOwed_ = true;
      owedReply_ = std::move(close->reply);
    } else {
      co_await closeFromReader(std::move(close->reply));
    }
    co_return fail(ErrorKind::Closed, std::move(close->text));
  }

  asio::awaitable<Result<std::string>> failConnection(Violation v) {
    co_await closeFromReader(closePayload(v.code));
    co_return fail(ErrorKind::Failed, v.text);
  }

  // The reader's own close frame, then the wait for the hub to close (also when the writer's close
  // frame went out first).
  asio::awaitable<void> closeFromReader(std::string payload) {
    co_await sendClose(std::move(payload), /*byReader=*/true);
    if (!ended_) co_await drainUntilClosed();
  }

  // Writes a close frame in its turn; from then on no other frame goes out, and the connection ends
  // within the control limit of this moment. A read in progress elsewhere is woken, so that it does the
  // waiting by that deadline. False when no close frame was written by this call.
  asio::awaitable<bool> sendClose(std::string payload, bool byReader) {
    std::string frame = controlFrame(kClose, payload);
    if (frame.empty()) {
      stop();
      co_return false;
    }
    if (!co_await takeTurn()) co_return false;
    if (closeSent_) {
      giveTurn();
      co_return false;
    }
    closeSent_ = true;
    closeDeadline_ = Clock::now() + options_.controlLimit;
    boost::system::error_code ec;
    co_await writeBy(asio::buffer(frame), closeDeadline_, ec);
    boost::system::error_code ignored;
    if (!ec) lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    // No write is in progress now (this call holds the turn): the cancel reaches the read alone.
    if (reading_ && !byReader) lowest().socket().cancel(ignored);
    giveTurn();
    if (ec) stop();
    co_return !ec;
  }

  // Drops whatever the hub still sends until it closes or the close deadline passes, by the clock, so
  // that a hub that keeps sending cannot hold it; then the connection ends.
  asio::awaitable<void> drainUntilClosed() {
    boost::system::error_code ec;
    while (!ended_ && !ec && Clock::now() < closeDeadline_) {
      in_.consume(in_.size());
      auto space = in_.prepare(64 * 1024);
      auto slot = readDeadline_.arm(closeDeadline_);
      co_await lowest().socket().async_read_some(space, asio::bind_cancellation_slot(slot, useEc(ec)));
      if (readDeadline_.disarm() && ec) ec = beast::error::timeout;
    }
    stop();
  }

  // Writes buffers whole, or gives up at the deadline: then that write alone is cancelled (and ec is
  // beast's timeout), where the stream's own expiry would close the socket under the reader.
  template <class Buffers>
  asio::awaitable<void> writeBy(Buffers buffers, Clock::time_point deadline, boost::system::error_code& ec) {
    auto slot = writeDeadline_.arm(deadline);
    co_await asio::async_write(stream_, buffers, asio::bind_cancellation_slot(slot, useEc(ec)));
    if (writeDeadline_.disarm() && ec) ec = beast::error::timeout;
  }

  WebSocketOptions options_;
  Stream stream_;
  OperationDeadline writeDeadline_{stream_.get_executor()};  // the frame being written, one at a time
  OperationDeadline readDeadline_{stream_.get_executor()};   // the wait for the hub's close
  asio::steady_timer turn_;  // wakes the writers waiting for their turn
  ByteBuffer in_;
  std::string payload_;    // the frame being written, masked in place
  std::string owedReply_;  // the reply a deferred close frame from the hub is owed
  Clock::time_point closeDeadline_{};
  bool ended_ = false;      // stopped: nothing new starts, and what was pending was cancelled
  bool readEnded_ = false;  // a read failed: the hub closed, or the network did
  bool reading_ = false;
  std::uint64_t nextTicket_ = 0;  // turns to write a frame, in order of asking
  std::uint64_t serving_ = 0;     // the turn being served
  bool closeSent_ = false;  // this side's close frame went out
  bool closeOwed_ = false;  // the hub's close frame waits for its reply
};

using PlainConnection = Connection<TcpStream>;
using TlsConnection = Connection<TlsStream>;

// TCP keep-alive at the options' timing, and the same bound on data the hub does not acknowledge, so
// that a hub that vanished (or a mapping a NAT dropped) ends the connection within about a minute.
void setKeepAlive(tcp::socket& socket, const WebSocketOptions& o) {
  int fd = socket.native_handle();
  int on = 1;
  int idle = static_cast<int>(o.keepAliveIdle.count());
  int interval = static_cast<int>(o.keepAliveInterval.count());
  int probes = o.keepAliveProbes;
  auto unacknowledged = static_cast<unsigned>(
      std::chrono::milliseconds(o.keepAliveIdle + o.keepAliveInterval * o.keepAliveProbes).count());
  // A failure leaves the platform's timing: nothing to do about it here.
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged, sizeof unacknowledged);
}

// The URL with any password masked: the text goes to the log and to /status.
std::string dialError(const std::string& url, const std::string& what) { return "dial " + redactUrl(url) + ": " + what; }

// The URL to dial, or why url and headers cannot be dialled (before any traffic).
Result<Url> dialTarget(const std::string& url, const HttpHeaders& headers) {
  auto malformed = [&url](const std::string& why) {
    return fail(ErrorKind::Invalid, "malformed ws or wss URL " + quoteString(redactUrl(url)) + ": " + why);
  };
  auto parsed = parseUrl(url);
  if (!parsed) return malformed(parsed.error().message);
  if (parsed->scheme != "ws" && parsed->scheme != "wss") return malformed("scheme must be ws or wss");
  if (!parsed->userinfo.empty()) return malformed("user information is not allowed");
  for (const auto& [name, value] : headers) {
    if (!isHttpToken(name)) return fail(ErrorKind::Invalid, dialError(url, "invalid header name " + quoteString(name)));
    if (!isValidHeaderValue(value)) return fail(ErrorKind::Invalid, dialError(url, "invalid header value for " + name));
  }
  return parsed;
}

// The dial's error: what failed, after "dial <url>: ".
std::unexpected<Error> dialFailed(const std::string& url, Error e, const WebSocketOptions& options) {
  if (e.kind == ErrorKind::TimedOut) e.message = "timed out after " + std::to_string(options.handshakeLimit.count()) + " ms";
  if (e.kind == ErrorKind::Cancelled) e.message = "cancelled";
  e.message = dialError(url, e.message);
  return std::unexpected(std::move(e));
}

std::unexpected<Error> dialCancelled() { return std::unexpected(Error{ErrorKind::Cancelled, ""}); }

// A failed step of the dial as the dial's error, without the "dial <url>: " in front.
Error stepFailure(const DialFailure& f) {
  if (f.kind == DialFailure::Kind::TimedOut) return Error{ErrorKind::TimedOut, ""};
  if (f.kind == DialFailure::Kind::Cancelled) return Error{ErrorKind::Cancelled, ""};
  return Error{ErrorKind::Failed, f.step == DialFailure::Step::Tls ? "tls: " + f.text : f.text};
}

// The opening handshake's request.
std::string handshakeRequest(const Url& u, const HttpHeaders& headers, const std::string& key) {
  std::string req = "GET " + u.target + " HTTP/1.1\r\nHost: " + u.hostAndPort() +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\nUser-Agent: " + std::string(kDefaultUserAgent) + "\r\n";
  for (const auto& [name, value] : headers) req += name + ": " + value + "\r\n";
  return req + "\r\n";
}

// The limits of the answer to the opening handshake: one bound on its bytes, blank line included.
constexpr http1::Limits kHandshakeLimits{.maxHeaderBytes = kMaxHandshakeAnswerBytes,
                                         .maxFieldBytes = kMaxHandshakeAnswerBytes,
                                         .maxStartLineBytes = kMaxHandshakeAnswerBytes};

// Checks the hub's answer to the opening handshake, parsed by the codec's response rules.
Result<void> checkHandshakeAnswer(const http1::ResponseHead& answer, const std::string& key) {
  if (answer.status != 101) {
    std::string text = "bad handshake (status " + std::to_string(answer.status);
    if (!answer.reason.empty()) text += " " + escapeLogText(answer.reason);
    Error e{ErrorKind::Refused, text + ")", answer.status};
    return std::unexpected(e);
  }
  const HttpHeaders& fields = answer.headers;
  bool upgrade = false, connection = false;
  for (const auto& [name, value] : fields) {
    if (equalFold(name, "Upgrade") && listHasToken(value, "websocket")) upgrade = true;
    if (equalFold(name, "Connection") && listHasToken(value, "upgrade")) connection = true;
  }
  if (!upgrade) return fail("handshake: the answer has no Upgrade: websocket");
  if (!connection) return fail("handshake: the answer has no Connection: upgrade");
  auto accept = firstHeader(fields, "Sec-WebSocket-Accept");
  if (!accept) return fail("handshake: the answer has no Sec-WebSocket-Accept");
  if (*accept != acceptFor(key)) return fail("handshake: wrong Sec-WebSocket-Accept");
  if (hasHeader(fields, "Sec-WebSocket-Extensions")) return fail("handshake: the hub chose an extension that was not offered");
  if (hasHeader(fields, "Sec-WebSocket-Protocol")) return fail("handshake: the hub chose a subprotocol that was not offered");
  return {};
}

// Why an answer head the codec refused cannot be used.
Result<void> handshakeProblem(const http1::Parse& parsed, std::string_view data) {
  if (parsed.fault == http1::Fault::HeadTooLarge)
    return fail("handshake: the answer's header is larger than " + std::to_string(kMaxHandshakeAnswerBytes) + " bytes");
  std::string_view statusLine = data.substr(0, data.find_first_of("\r\n"));
  return fail("handshake: malformed answer " + quoteString(statusLine.substr(0, 80)));
}

template <class Conn>
asio::awaitable<Result<void>> openingHandshake(Conn& conn, const Url& target, const HttpHeaders& headers) {
  unsigned char raw[16];
  if (!masks().fill(raw, sizeof raw)) co_return fail("handshake: no random bytes for the key");
  std::string key = base64(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  std::string request = handshakeRequest(target, headers, key);
  boost::system::error_code ec;
  co_await asio::async_write(conn.stream(), asio::buffer(request), useEc(ec));
  if (ec) co_return fail(ec == beast::error::timeout ? ErrorKind::TimedOut : ErrorKind::Failed, "handshake: " + ec.message());
  ByteBuffer& in = conn.input();
  http1::HeadReader reader(kHandshakeLimits);
  http1::ResponseHead answer;
  while (true) {
    // One bound on the bytes, however they arrive: the head must end within its first bytes.
    http1::Parse parsed = reader.read(in.view(), answer);
    if (parsed.state == http1::State::Bad) co_return handshakeProblem(parsed, in.view());
    if (parsed.state == http1::State::Done) {
      in.consume(parsed.consumed);  // frames the hub sent right away stay for the first read
      co_return checkHandshakeAnswer(answer, key);
    }
    auto space = in.prepare(4096);
    std::size_t n = co_await conn.stream().async_read_some(space, useEc(ec));
    in.commit(n);
    if (ec == beast::error::timeout) co_return fail(ErrorKind::TimedOut, "handshake: timed out");
    if (ec == asio::error::eof) co_return fail("handshake: the hub closed the connection");
    if (ec) co_return fail("handshake: " + ec.message());
  }
}

// Connects conn's stream to one of endpoints (with TLS for a TLS connection) and makes the opening
// handshake, all by the deadline; a raised cancel ends the step in progress (the stream's operations
// are cancelled) and the dial with it.
template <class Conn>
asio::awaitable<Result<void>> openConnection(Conn& conn, const Url& target, Endpoints endpoints,
                                             const HttpHeaders& headers, WebSocketOptions options,
                                             std::chrono::steady_clock::time_point deadline, Cancellation cancel) {
  TcpStream& stream = conn.lowest();
  auto stop = [&stream] { stream.cancel(); };
  auto subscription = cancel.onRaise(stop);
  auto connectFailure = co_await connectTcp(stream, std::move(endpoints), deadline);
  if (cancel.raised()) co_return dialCancelled();
  if (connectFailure) co_return std::unexpected(stepFailure(*connectFailure));
  setKeepAlive(stream.socket(), options);
  if constexpr (std::is_same_v<Conn, TlsConnection>) {
    std::string host = target.hostname();
    auto tlsFailure = co_await handshakeTls(conn.stream(), host);
    if (cancel.raised()) co_return dialCancelled();
    if (tlsFailure) co_return std::unexpected(stepFailure(*tlsFailure));
  }
  auto shaken = co_await openingHandshake(conn, target, headers);
  stream.expires_never();
  if (cancel.raised()) co_return dialCancelled();
  co_return shaken;
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<WebSocketConnection>>> dialWebSocket(std::string url, HttpHeaders headers,
                                                                            WebSocketOptions options,
                                                                            Cancellation cancel) {
  auto target = dialTarget(url, headers);
  if (!target) co_return std::unexpected(target.error());
  const auto deadline = std::chrono::steady_clock::now() + options.handshakeLimit;
  std::string host = target->hostname(), port = target->effectivePort();
  auto endpoints = co_await lookupHost(host, port, deadline, cancel);
  if (!endpoints) co_return dialFailed(url, stepFailure(endpoints.error()), options);
  auto executor = co_await asio::this_coro::executor;
  std::unique_ptr<WebSocketConnection> conn;
  Result<void> opened;
  if (target->secure()) {
    asio::ssl::context* context = tlsClientContext();
    if (!context) co_return fail(dialError(url, "tls: cannot set up TLS"));
    auto tls = std::make_unique<TlsConnection>(options, executor, *context);
    opened = co_await openConnection(*tls, *target, std::move(*endpoints), headers, options, deadline, cancel);
    conn = std::move(tls);
  } else {
    auto plain = std::make_unique<PlainConnection>(options, executor);
    opened = co_await openConnection(*plain, *target, std::move(*endpoints), headers, options, deadline, cancel);
    conn = std::move(plain);
  }
  if (!opened) co_return dialFailed(url, opened.error(), options);
  co_return conn;
}

}  // namespace nodeclient
