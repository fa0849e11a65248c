#include "tunnel/tunnel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "hub/client.h"
#include "platform/base/await.h"
#include "platform/base/log.h"
#include "platform/base/offload.h"
#include "platform/base/strings.h"
#include "platform/base/timer.h"
#include "platform/text/url.h"
#include "platform/ws/websocket.h"
#include "status/status.h"
#include "status/traffic.h"
#include "tunnel/forwarder.h"
#include "tunnel/messages.h"

using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace nodeclient {

std::chrono::milliseconds nextBackoff(std::chrono::milliseconds backoff, std::chrono::steady_clock::duration elapsed) {
  if (elapsed >= 10s) return 1s;
  return std::min<std::chrono::milliseconds>(backoff * 2, 60s);
}

namespace {

constexpr std::uint16_t kGoingAway = 1001;

// Requests that arrive while one is forwarded wait in order of arrival. Past these bounds the reading
// pauses (and with it the pongs) until the oldest is taken.
constexpr std::size_t kQueuedRequests = 1000;
constexpr std::size_t kQueuedBytes = 8u << 20;

// Wakes the one coroutine that waits on it; a wake-up given while none waits is kept for the next wait.
class Wakeup {
 public:
  explicit Wakeup(const asio::any_io_executor& executor) : timer_(executor, std::chrono::steady_clock::time_point::max()) {}
  void notify() {
    pending_ = true;
    timer_.cancel();
  }
  asio::awaitable<void> wait() {
    if (!pending_) {
      boost::system::error_code ec;
      co_await timer_.async_wait(useEc(ec));
    }
    pending_ = false;
  }

 private:
  asio::steady_timer timer_;
  bool pending_ = false;
};

// Gives a gateway call grace to finish, then aborts it; ends early once the call is over.
asio::awaitable<void> abortAfter(std::chrono::milliseconds grace, Cancellation call, Cancellation over) {
  bool ended = co_await sleepOrCancel(grace, over);
  if (!ended) call.raise();
  co_return;
}

// One tunnel connection, shared by its two coroutines: the reader (every message, in order, into the
// queue; control frames answered meanwhile by the connection itself) and the worker (one request at a
// time: forward, write the answer; then the ending).
struct Session {
  Session(asio::any_io_executor ex, std::unique_ptr<WebSocketConnection> c, TunnelOptions o)
      : executor(ex), conn(std::move(c)), options(o), work(ex), room(ex) {}

  // The call in flight, if any, gets grace to finish, then it is aborted (at once without grace).
  void endCall(std::chrono::milliseconds grace) {
    if (!call) return;
    if (grace <= 0ms) {
      call->raise();
      return;
    }
    if (graceStarted) return;
    graceStarted = true;
    asio::co_spawn(executor, abortAfter(grace, *call, callOver), asio::detached);
  }

  bool queueFull() const { return queue.size() >= kQueuedRequests || queuedBytes >= kQueuedBytes; }

  asio::any_io_executor executor;
  std::unique_ptr<WebSocketConnection> conn;
  TunnelOptions options;
  std::deque<std::pair<TunnelRequest, std::size_t>> queue;  // each with the size of its message
  std::size_t queuedBytes = 0;
  std::optional<Error> readEnd;  // why reading stopped
  bool readerDone = false;
  bool finished = false;  // the worker is done: the reader waits for no more room
  Wakeup work;            // for the worker: a request queued, reading ended, the node stopping
  Wakeup room;            // for the reader: a queued request taken, or the worker done
  std::optional<Cancellation> call;  // the gateway call in flight: raised to abort it
  Cancellation callOver;             // raised when that call has returned
  bool graceStarted = false;
};

// Reads the next message, or gives the error that ended the reading.
asio::awaitable<Result<TunnelRequest>> nextRequest(WebSocketConnection& conn, std::size_t& size) {
  auto message = co_await conn.read();
  if (!message) co_return std::unexpected(message.error());
  // A large message is decoded off the loop, so the other activities keep running meanwhile.
  size = message->size();
  auto decode = [text = std::move(*message)] { return json::decode<TunnelRequest>(text); };
  co_return co_await offloadIfLarge(size, std::move(decode));
}

// The reader: keeps reading while a request is forwarded, so pings are answered and a close frame is
// seen at once.
asio::awaitable<void> readRequests(std::shared_ptr<Session> s) {
  while (!s->finished) {
    if (s->queueFull()) {
      co_await s->room.wait();
      continue;
    }
    std::size_t size = 0;
    auto request = co_await nextRequest(*s->conn, size);
    if (!request) {
      s->readEnd = request.error();
      break;
    }
    if (request->Type != "req") continue;
    s->queuedBytes += size;
    s->queue.emplace_back(std::move(*request), size);
    s->work.notify();
  }
  // The hub's close frame leaves the call in flight its grace; any other end leaves nothing to answer on.
  if (s->readEnd) s->endCall(s->conn->closeReplyPending() ? s->options.closeGrace : 0ms);
  s->readerDone = true;
  s->work.notify();
}

// Fits an answer whose message might be larger than a message may be (escaping can make it six times
// the body) to the tunnel: it stays, or a 502 takes its place when it is too large. The message is
// counted off the loop when large, on a copy of its own that the counting owns meanwhile.
asio::awaitable<void> fitTheTunnel(TunnelResponse* answer, std::size_t maxMessage) {
  const std::size_t bodySize = answer->Body.size();
  auto count = [response = std::move(*answer)]() mutable {
    std::size_t size = messageSize(response);
    return std::pair<TunnelResponse, std::size_t>{std::move(response), size};
  };
  auto counted = co_await offloadIfLarge(bodySize, std::move(count));
  if (counted.second <= maxMessage) {
    *answer = std::move(counted.first);
    co_return;
  }
  Error tooLarge{ErrorKind::TooLarge, "answer too large for the tunnel: its message would be " +
                                          std::to_string(counted.second) + " bytes, more than " + sizeText(maxMessage)};
  *answer = errorResponse(std::move(counted.first.Rid), tooLarge);
}

// What the report of a request needs from its arrival.
struct Arrival {
  std::string method, target;
  status::WallClock::time_point arrived;
  std::chrono::steady_clock::time_point started;
  std::size_t bytesIn = 0;
};

// Waits for the gateway's answer and writes it; gives the error that ends the connection, if any.
asio::awaitable<std::optional<Error>> answerRequest(std::shared_ptr<Session> s, Arrival arrival,
                                                    asio::awaitable<TunnelResponse> forwarding) {
  TunnelResponse response = co_await std::move(forwarding);
  s->callOver.raise();
  s->call.reset();
  if (largestMessageSize(response) > s->options.maxMessageBytes)
    co_await fitTheTunnel(&response, s->options.maxMessageBytes);
  ++status::node().tunnelRequests[status::statusClass(static_cast<int>(response.Status))];
  status::reportExchange({.carrier = status::Carrier::Tunnel,
                          .method = arrival.method,
                          .target = arrival.target,
                          .status = static_cast<int>(response.Status),
                          .arrived = arrival.arrived,
                          .took = std::chrono::steady_clock::now() - arrival.started,
                          .bytesIn = arrival.bytesIn,
                          .bytesOut = response.Body.size()});
  if (s->readEnd && !s->conn->closeReplyPending()) co_return s->readEnd;  // nothing left to answer on
  auto limit = s->options.writeLimit + s->options.writePerMiB * static_cast<long>(response.Body.size() >> 20);
  auto written = co_await s->conn->writeText(responseProducer(std::move(response)), limit);
  // When the reader saw the hub end the connection first, that is why the write failed.
  if (!written) co_return s->readEnd ? *s->readEnd : written.error();
  co_return std::nullopt;
}

// Forwards one request and writes its answer; gives the error that ends the connection, if any. Not a
// coroutine: the request goes to the gateway from here, and only the waits have a frame (one small
// enough for the event loop to keep).
asio::awaitable<std::optional<Error>> serveRequest(std::shared_ptr<Session> s, const std::string& gatewayURL,
                                                   TunnelRequest request) {
  s->call = Cancellation();
  s->callOver = Cancellation();
  s->graceStarted = false;
  Arrival arrival{status::keptForReport(request.Method), status::keptForReport(request.Path),
                  status::WallClock::now(), std::chrono::steady_clock::now(), request.Body.size()};
  auto forwarding = forwardToGateway(*s->call, gatewayURL, std::move(request), s->options.gatewayLimit);
  return answerRequest(std::move(s), std::move(arrival), std::move(forwarding));
}

// The worker: requests one at a time in order of arrival, until the node stops, the hub closes or an
// error ends the connection. A stop or the hub's close frame ends it with a close frame (the reply to
// the hub's); requests still queued then are dropped.
asio::awaitable<Error> serveRequests(std::shared_ptr<Session> s, Cancellation cancel, std::string gatewayURL) {
  while (true) {
    if (cancel.raised()) {
      co_await s->conn->closeGracefully(kGoingAway);
      co_return Error{ErrorKind::Cancelled, "the node is stopping"};
    }
    if (s->readEnd) {
      if (s->conn->closeReplyPending()) co_await s->conn->closeGracefully(kGoingAway);  // the hub's code goes back
      co_return *s->readEnd;
    }
    if (s->queue.empty()) {
      co_await s->work.wait();
      continue;
    }
    auto [request, size] = std::move(s->queue.front());
    s->queue.pop_front();
    s->queuedBytes -= size;
    s->room.notify();
    if (auto ended = co_await serveRequest(s, gatewayURL, std::move(request))) co_return *ended;
  }
}

// Runs the reader and the worker of a dialled connection; gives the error that ended it.
asio::awaitable<Error> runSession(std::shared_ptr<Session> s, Cancellation cancel, std::string gatewayURL) {
  asio::co_spawn(s->executor, readRequests(s), asio::detached);
  auto subscription = cancel.onRaise([s] {
    s->endCall(s->options.stopGrace);
    s->work.notify();
  });
  Error ended = co_await serveRequests(s, cancel, std::move(gatewayURL));
  // After a close frame the reader ends by itself (the connection ends within the control limit); a
  // failed write has ended the connection already. The socket is closed once nothing reads or writes
  // on it.
  s->finished = true;
  s->room.notify();
  while (!s->readerDone) co_await s->work.wait();
  s->conn->close();
  // A write that found the connection closed: the reader saw why.
  if (ended.kind == ErrorKind::Closed && s->readEnd) ended = *s->readEnd;
  co_return ended;
}

}  // namespace

boost::asio::awaitable<Error> runTunnel(Cancellation cancel, RuntimeConfig rt, TunnelOptions options) {
  hub::Client hub(rt.BaseURL, rt.Token);
  WebSocketOptions wsOptions;
  wsOptions.handshakeLimit = options.handshakeLimit;
  wsOptions.controlLimit = options.controlLimit;
  wsOptions.maxMessageBytes = options.maxMessageBytes;
  wsOptions.deferCloseReply = true;  // a request in flight may still be answered first
  HttpHeaders headers = hub.authorization();
  // A stop or a restart ends the dial too, whichever step it is at.
  auto dialed = co_await dialWebSocket(rt.TunnelURL, std::move(headers), wsOptions, cancel);
  if (!dialed) co_return dialed.error();
  auto& tunnelState = status::node().tunnel;
  ++tunnelState.connections;
  tunnelState.connected = true;
  tunnelState.since = status::WallClock::now();
  tunnelState.lastConnected = tunnelState.since;
  status::reportTunnel(true);
  std::string line = "tunnel connected to " + redactUrl(rt.TunnelURL);
  if (tunnelState.failedAttempts > 0) line += " after " + std::to_string(tunnelState.failedAttempts + 1) + " attempts";
  tunnelState.failedAttempts = 0;
  logLine(line);

  auto executor = co_await asio::this_coro::executor;
  auto session = std::make_shared<Session>(executor, std::move(*dialed), options);
  Error ended = co_await runSession(std::move(session), std::move(cancel), rt.GatewayURL);
  tunnelState.connected = false;
  tunnelState.since = status::WallClock::now();
  status::reportTunnel(false);
  co_return ended;
}

boost::asio::awaitable<void> runTunnelLoop(Cancellation cancel, RuntimeConfig rt) {
  std::chrono::milliseconds backoff = 1s;
  bool refusalLogged = false;  // the hub's refusal of the token was said once since it last changed
  auto& tunnelState = status::node().tunnel;
  while (!cancel.raised()) {
    auto start = std::chrono::steady_clock::now();
    std::uint64_t connectionsBefore = tunnelState.connections;
    Error error = co_await runTunnel(cancel, rt);
    bool connected = tunnelState.connections != connectionsBefore;
    // Whatever ended an attempt that a stop or a restart interrupted is no error of its own.
    if (cancel.raised()) co_return;
    logLine("tunnel error: " + error.message);
    tunnelState.lastError = error.message;
    if (connected) {
      refusalLogged = false;
    } else {
      ++tunnelState.failedAttempts;
      ++tunnelState.failedDials;
      bool refused = error.kind == ErrorKind::Refused && (error.code == 401 || error.code == 403);
      if (refused && !refusalLogged)
        logLine("the hub refused the node token on the tunnel handshake (status " + std::to_string(error.code) +
                "); " + tokenCheckHint(rt.TokenOrigin));
      refusalLogged = refused;
    }
    backoff = nextBackoff(backoff, std::chrono::steady_clock::now() - start);
    if (co_await sleepOrCancel(backoff, cancel)) co_return;
  }
}

}  // namespace nodeclient
