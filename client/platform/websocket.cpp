#include "platform/websocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstring>
#include <optional>

#include "platform/await.h"
#include "platform/byte_buffer.h"
#include "platform/dial.h"
#include "platform/digest.h"
#include "platform/http1.h"
#include "platform/log.h"
#include "platform/quote.h"
#include "platform/strings.h"
#include "platform/url.h"
#include "platform/utf8.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace nodeclient {

namespace {

enum Opcode : std::uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// Close codes this side sends.
constexpr std::uint16_t kProtocolError = 1002;
constexpr std::uint16_t kInvalidPayload = 1007;
constexpr std::uint16_t kMessageTooBig = 1009;

// A close code a peer may send (RFC 6455 section 7.4).
bool isValidCloseCode(std::uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014);
}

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

// XORs data with the 4-byte key, starting at key offset 0.
void applyMask(char* data, std::size_t n, const unsigned char key[4]) {
  std::uint64_t k8;
  unsigned char pattern[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
  std::memcpy(&k8, pattern, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, data + i, 8);
    w ^= k8;
    std::memcpy(data + i, &w, 8);
  }
  for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ key[i & 3]);
}

// Builds a client frame header (masked) into out; gives its length.
std::size_t frameHeader(unsigned char out[14], std::uint8_t opcode, bool fin, std::uint64_t length,
                        const unsigned char key[4]) {
  std::size_t n = 0;
  out[n++] = static_cast<unsigned char>((fin ? 0x80 : 0) | opcode);
  if (length < 126) {
    out[n++] = static_cast<unsigned char>(0x80 | length);
  } else if (length <= 0xFFFF) {
    out[n++] = 0x80 | 126;
    out[n++] = static_cast<unsigned char>(length >> 8);
    out[n++] = static_cast<unsigned char>(length);
  } else {
    out[n++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) out[n++] = static_cast<unsigned char>(length >> shift);
  }
  std::memcpy(out + n, key, 4);
  return n + 4;
}

struct FrameHead {
  bool fin = false;
  std::uint8_t rsv = 0;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::uint64_t length = 0;
  std::size_t size = 0;  // bytes of the header itself
};

// What is wrong with a frame's length field.
enum class LengthProblem { None, NotShortest, TopBitSet };

// Parses a frame header at the start of data; false while more bytes are needed. Sets problem for a
// length that is not written in its shortest form or has its most significant bit set.
bool parseFrameHead(std::string_view data, FrameHead& h, LengthProblem& problem) {
  if (data.size() < 2) return false;
  auto b0 = static_cast<unsigned char>(data[0]), b1 = static_cast<unsigned char>(data[1]);
  h.fin = (b0 & 0x80) != 0;
  h.rsv = (b0 >> 4) & 0x07;
  h.opcode = b0 & 0x0F;
  h.masked = (b1 & 0x80) != 0;
  std::uint64_t len = b1 & 0x7F;
  std::size_t n = 2;
  if (len == 126) {
    if (data.size() < 4) return false;
    len = (static_cast<unsigned char>(data[2]) << 8) | static_cast<unsigned char>(data[3]);
    n = 4;
    if (len < 126) problem = LengthProblem::NotShortest;
  } else if (len == 127) {
    if (data.size() < 10) return false;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(data[2 + i]);
    n = 10;
    if ((len >> 63) != 0) problem = LengthProblem::TopBitSet;
    else if (len <= 0xFFFF) problem = LengthProblem::NotShortest;
  }
  if (h.masked) {
    if (data.size() < n + 4) return false;
    n += 4;
  }
  h.length = len;
  h.size = n;
  return true;
}

struct Violation {
  std::uint16_t code;
  std::string text;
};

std::string closePayload(std::uint16_t code) { return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)}; }

// A frame head from the hub that breaks the rules, given what is being assembled.
std::optional<Violation> checkFrameHead(const FrameHead& h, LengthProblem length, bool inMessage, std::size_t assembled,
                                        std::size_t maxMessageBytes) {
  bool control = h.opcode >= 8;
  if (length == LengthProblem::NotShortest) return Violation{kProtocolError, "websocket: frame length not in its shortest form"};
  if (length == LengthProblem::TopBitSet)
    return Violation{kProtocolError, "websocket: 64-bit frame length with its most significant bit set"};
  if (h.rsv != 0) return Violation{kProtocolError, "websocket: RSV bits set but no extension was agreed"};
  if (h.masked) return Violation{kProtocolError, "websocket: masked frame from the server"};
  if ((h.opcode > 2 && h.opcode < 8) || h.opcode > 10)
    return Violation{kProtocolError, "websocket: reserved opcode " + std::to_string(h.opcode)};
  if (control && (!h.fin || h.length > 125))
    return Violation{kProtocolError, "websocket: fragmented or oversized control frame"};
  if (h.opcode == kContinuation && !inMessage)
    return Violation{kProtocolError, "websocket: continuation frame without a message"};
  if ((h.opcode == kText || h.opcode == kBinary) && inMessage)
    return Violation{kProtocolError, "websocket: new message before the last one ended"};
  if (!control && assembled + h.length > maxMessageBytes)
    return Violation{kMessageTooBig, "websocket: message larger than " + std::to_string(maxMessageBytes) + " bytes"};
  return std::nullopt;
}

// One reader and one writer may use the connection at the same time (see the header). Frames go out
// one whole frame at a time: whoever writes (the writer's data frames, the reader's pongs, either's
// close frame) takes the turn first. Each operation sets its own deadline on the stream just before it
// starts: the stream keeps separate timers for a read and a write in progress.
template <class Stream>
class Connection final : public WebSocketConnection {
 public:
  using Clock = std::chrono::steady_clock;

  template <class... Args>
  Connection(WebSocketOptions options, std::shared_ptr<void> owned, Args&&... args)
      : owned_(std::move(owned)),
        options_(options),
        stream_(std::forward<Args>(args)...),
        turn_(stream_.get_executor(), Clock::time_point::max()) {}

  Stream& stream() { return stream_; }
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }
  ByteBuffer& input() { return in_; }

  asio::awaitable<Result<std::string>> read() override {
    if (ended_ || closeSent_ || closeOwed_) co_return closedError();
    reading_ = true;
    auto result = co_await readMessage();
    reading_ = false;
    co_return result;
  }

  asio::awaitable<Result<std::string>> readMessage() {
    std::string message;
    bool inMessage = false, text = false;
    std::size_t validated = 0;
    boost::system::error_code ec;
    while (true) {
      FrameHead h;
      LengthProblem length = LengthProblem::None;
      while (!parseFrameHead(in_.view(), h, length)) {
        if (!co_await fill(ec)) co_return co_await readFailure(ec);
      }
      in_.consume(h.size);
      if (auto violation = checkFrameHead(h, length, inMessage, message.size(), options_.maxMessageBytes))
        co_return co_await failConnection(*violation);

      if (h.opcode >= 8) {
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
        continue;  // a pong is ignored
      }

      if (h.opcode != kContinuation) {
        inMessage = true;
        text = h.opcode == kText;
      }
      if (!co_await readPayload(message, h.length, text, validated, ec)) co_return co_await readFailure(ec);
      if (text) {
        if (auto bad = checkText(message, validated, h.fin)) co_return co_await failConnection(*bad);
      }
      if (h.fin) {
        if (in_.size() == 0) in_.shrink();
        co_return message;
      }
    }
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
      payload_.clear();
      done = produce(payload_, options_.frameBytes);
      unsigned char key[4], head[14];
      if (!masks().fill(key, 4)) {
        end();
        co_return fail("websocket: write: no random bytes for a frame mask");
      }
      std::size_t headSize = frameHeader(head, first ? kText : kContinuation, done, payload_.size(), key);
      applyMask(payload_.data(), payload_.size(), key);
      std::array<asio::const_buffer, 2> buffers{asio::buffer(head, headSize), asio::buffer(payload_)};
      lowest().expires_at(deadline);
      co_await asio::async_write(stream_, buffers, useEc(ec));
      giveTurn();
      if (ec) break;
      first = false;
    }
    if (payload_.capacity() > options_.frameBytes * 2 || (done && payload_.capacity() > (64u << 10))) {
      std::string().swap(payload_);
    }
    if (ec) {
      end();
      if (ec == beast::error::timeout)
        co_return fail(ErrorKind::TimedOut, "websocket: write timed out after " + std::to_string(limit.count()) + " ms");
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

  void close() override { end(); }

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

  asio::awaitable<Result<std::string>> readFailure(const boost::system::error_code& ec) {
    if (closeSent_ && !ended_) {
      // This side's close frame went out meanwhile: the read waits for the hub to close.
      co_await drainUntilClosed();
      co_return fail(ErrorKind::Closed, "websocket: connection closed by this side");
    }
    bool ours = ended_ || ec == asio::error::operation_aborted;
    end();
    if (ours) co_return fail(ErrorKind::Closed, "websocket: connection closed by this side");
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
      co_return fail(ErrorKind::Closed, "websocket: connection closed by the hub without a close frame");
    co_return fail("websocket: read: " + (ec ? ec.message() : std::string("end of stream")));
  }

  // Checks the text received so far; at the end of the message a cut-off character is an error too.
  std::optional<Violation> checkText(const std::string& message, std::size_t& validated, bool final) {
    bool broken = false;
    validated += utf8::validPrefix(std::string_view(message).substr(validated), broken);
    if (broken || (final && validated != message.size()))
      return Violation{kInvalidPayload, "websocket: text message is not valid UTF-8"};
    return std::nullopt;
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
      end();
      co_return fail("websocket: write: no random bytes for a frame mask");
    }
    if (!co_await takeTurn()) co_return closedError();
    if (closeSent_) {
      giveTurn();
      co_return Result<void>{};
    }
    boost::system::error_code ec;
    lowest().expires_after(options_.controlLimit);
    co_await asio::async_write(stream_, asio::buffer(frame), useEc(ec));
    giveTurn();
    if (ec) {
      end();
      co_return fail(ErrorKind::TimedOut, ec == beast::error::timeout
                                              ? "websocket: pong not written within " +
                                                    std::to_string(options_.controlLimit.count()) + " ms"
                                              : "websocket: write: " + ec.message());
    }
    co_return Result<void>{};
  }

  // A masked control frame, or "" when no random bytes can be had for its mask.
  static std::string controlFrame(std::uint8_t opcode, std::string_view payload) {
    unsigned char key[4], head[14];
    if (!masks().fill(key, 4)) return {};
    std::size_t headSize = frameHeader(head, opcode, true, payload.size(), key);
    std::string frame(reinterpret_cast<char*>(head), headSize);
    std::size_t at = frame.size();
    frame.append(payload);
    applyMask(frame.data() + at, payload.size(), key);
    return frame;
  }

  // The hub's close frame: answered with the same code (none for none), at once or, with
  // deferCloseReply, when the caller closes; either way the read ends with it.
  asio::awaitable<Result<std::string>> answerClose(const std::string& payload) {
    // Named, not temporaries: what a co_await expression holds must live in the frame.
    Violation violation;
    if (payload.size() == 1) {
      violation = {kProtocolError, "websocket: close frame of one byte"};
      co_return co_await failConnection(violation);
    }
    std::uint16_t code = 0;
    if (payload.size() >= 2) {
      code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                        static_cast<unsigned char>(payload[1]));
      if (!isValidCloseCode(code)) {
        violation = {kProtocolError, "websocket: invalid close code " + std::to_string(code)};
        co_return co_await failConnection(violation);
      }
      if (!utf8::valid(std::string_view(payload).substr(2))) {
        violation = {kInvalidPayload, "websocket: close reason is not valid UTF-8"};
        co_return co_await failConnection(violation);
      }
    }
    std::string reply = payload.size() >= 2 ? payload.substr(0, 2) : std::string();
    std::string text = payload.size() >= 2 ? "websocket: close " + std::to_string(code) : "websocket: close frame without a code";
    if (payload.size() > 2) text += " " + quoteString(payload.substr(2));
    if (closeSent_) {
      co_await drainUntilClosed();  // the hub's close frame answers this side's own
    } else if (options_.deferCloseReply) {
      closeOwed_ = true;
      owedReply_ = std::move(reply);
    } else {
      co_await closeFromReader(std::move(reply));
    }
    co_return fail(ErrorKind::Closed, std::move(text));
  }

  asio::awaitable<Result<std::string>> failConnection(const Violation& v) {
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
      end();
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
    lowest().expires_at(closeDeadline_);
    co_await asio::async_write(stream_, asio::buffer(frame), useEc(ec));
    boost::system::error_code ignored;
    if (!ec) lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    // No write is in progress now (this call holds the turn): the cancel reaches the read alone.
    if (reading_ && !byReader) lowest().socket().cancel(ignored);
    giveTurn();
    if (ec) end();
    co_return !ec;
  }

  // Drops whatever the hub still sends until it closes or the close deadline passes, by the clock, so
  // that a hub that keeps sending cannot hold it; then closes the connection.
  asio::awaitable<void> drainUntilClosed() {
    boost::system::error_code ec;
    while (!ended_ && !ec && Clock::now() < closeDeadline_) {
      in_.consume(in_.size());
      auto space = in_.prepare(64 * 1024);
      lowest().expires_at(closeDeadline_);
      co_await lowest().async_read_some(space, useEc(ec));
    }
    end();
  }

  void end() {
    ended_ = true;
    boost::system::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().socket().close(ignored);
    turn_.cancel();
  }

  std::shared_ptr<void> owned_;  // what the stream needs to outlive it (the TLS context)
  WebSocketOptions options_;
  Stream stream_;
  asio::steady_timer turn_;  // wakes the writers waiting for their turn
  ByteBuffer in_;
  std::string payload_;    // the frame being written, masked in place
  std::string owedReply_;  // the reply a deferred close frame from the hub is owed
  Clock::time_point closeDeadline_{};
  bool ended_ = false;
  bool reading_ = false;
  std::uint64_t nextTicket_ = 0;  // turns to write a frame, in order of asking
  std::uint64_t serving_ = 0;     // the turn being served
  bool closeSent_ = false;  // this side's close frame went out
  bool closeOwed_ = false;  // the hub's close frame waits for its reply
};

using PlainConnection = Connection<beast::tcp_stream>;
using TlsConnection = Connection<asio::ssl::stream<beast::tcp_stream>>;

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

std::string dialError(const std::string& url, const std::string& what) { return "dial " + url + ": " + what; }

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
  while (true) {
    // One bound on the bytes, however they arrive: the head must end within its first bytes.
    http1::ResponseHead answer;
    http1::Parse parsed = http1::parseResponse(in.view(), kHandshakeLimits, answer);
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

}  // namespace

asio::awaitable<Result<std::unique_ptr<WebSocketConnection>>> dialWebSocket(std::string url, HttpHeaders headers,
                                                                            WebSocketOptions options) {
  auto malformed = [&url](const std::string& why) {
    return fail(ErrorKind::Invalid, "malformed ws or wss URL " + quoteString(url) + ": " + why);
  };
  auto parsed = parseUrl(url);
  if (!parsed) co_return malformed(parsed.error().message);
  const Url& target = *parsed;
  if (target.scheme != "ws" && target.scheme != "wss") co_return malformed("scheme must be ws or wss");
  if (!target.userinfo.empty()) co_return malformed("user information is not allowed");
  for (const auto& [name, value] : headers) {
    if (!isHttpToken(name)) co_return fail(ErrorKind::Invalid, dialError(url, "invalid header name " + quoteString(name)));
    if (!isValidHeaderValue(value)) co_return fail(ErrorKind::Invalid, dialError(url, "invalid header value for " + name));
  }

  auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + options.handshakeLimit;
  auto timedOut = [&] {
    return fail(ErrorKind::TimedOut,
                dialError(url, "timed out after " + std::to_string(options.handshakeLimit.count()) + " ms"));
  };
  const std::string host = target.hostname();
  const std::string port = target.effectivePort();

  // Name lookup, bounded by the same deadline: the resolver lives in shared state, so the timer that
  // cancels it can never outlive it.
  boost::system::error_code ec;
  tcp::resolver::results_type endpoints;
  if (auto address = asio::ip::make_address(host, ec); !ec) {
    endpoints = tcp::resolver::results_type::create(tcp::endpoint(address, static_cast<unsigned short>(std::stoi(port))),
                                                    host, port);
  } else {
    auto resolver = std::make_shared<tcp::resolver>(executor);
    auto guard = std::make_shared<asio::steady_timer>(executor, deadline);
    guard->async_wait([weak = std::weak_ptr<tcp::resolver>(resolver)](boost::system::error_code e) {
      if (auto r = weak.lock(); r && !e) r->cancel();
    });
    endpoints = co_await resolver->async_resolve(host, port, useEc(ec));
    guard->cancel();
    if (ec == asio::error::operation_aborted) co_return timedOut();
    if (ec) co_return fail(dialError(url, "lookup " + host + ": " + ec.message()));
  }

  std::unique_ptr<PlainConnection> plain;
  std::unique_ptr<TlsConnection> tls;
  std::shared_ptr<asio::ssl::context> tlsContext;
  if (target.secure()) {
    tlsContext = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    tlsContext->set_default_verify_paths();
    tlsContext->set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(tlsContext->native_handle(), TLS1_2_VERSION);
    tls = std::make_unique<TlsConnection>(options, tlsContext, executor, *tlsContext);
  } else {
    plain = std::make_unique<PlainConnection>(options, nullptr, executor);
  }
  beast::tcp_stream& stream = tls ? tls->lowest() : plain->lowest();

  if (auto problem = socketProblem(stream.socket(), endpoints)) co_return fail(dialError(url, *problem));
  stream.expires_at(deadline);
  co_await stream.async_connect(endpoints, useEc(ec));
  if (ec == beast::error::timeout) co_return timedOut();
  if (ec) co_return fail(dialError(url, ec.message()));
  setKeepAlive(stream.socket(), options);
  stream.socket().set_option(tcp::no_delay(true), ec);

  Result<void> shaken;
  if (tls) {
    auto& ssl = tls->stream();
    boost::system::error_code addrEc;
    asio::ip::make_address(host, addrEc);
    if (addrEc) SSL_set_tlsext_host_name(ssl.native_handle(), host.c_str());  // SNI for names only
    ssl.set_verify_callback(asio::ssl::host_name_verification(host));
    co_await ssl.async_handshake(asio::ssl::stream_base::client, useEc(ec));
    if (ec == beast::error::timeout) co_return timedOut();
    if (ec) co_return fail(dialError(url, "tls: " + ec.message()));
    shaken = co_await openingHandshake(*tls, target, headers);
  } else {
    shaken = co_await openingHandshake(*plain, target, headers);
  }
  stream.expires_never();
  if (!shaken) {
    if (shaken.error().kind == ErrorKind::TimedOut) co_return timedOut();
    Error e = shaken.error();
    e.message = dialError(url, e.message);
    co_return std::unexpected(e);
  }
  if (tls) co_return std::unique_ptr<WebSocketConnection>(std::move(tls));
  co_return std::unique_ptr<WebSocketConnection>(std::move(plain));
}

}  // namespace nodeclient
