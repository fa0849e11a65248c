/*
 * Runs single HTTP exchanges on libcurl's multi interface from inside an Asio io_context.
 * performHop() suspends its coroutine and gives a Transfer to the loop's HttpEngine, whose start()
 * adds it to the multi handle. curl then says through onSocket and onTimer what to wait for; the
 * waits run on the loop and call action(), which drives curl and passes ended transfers to
 * finish(). Headers and body arrive through onHeader and onBody meanwhile, and complete() posts
 * the result back. The shared state has no lock, so the loop must be run by one thread.
 */
#include "platform/http_engine.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <unordered_map>

#include "platform/files.h"
#include "platform/strings.h"

namespace asio = boost::asio;

namespace nodeclient {

namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Streaming gzip decoding of an answer body (several members in a row are one body).
class GzipDecoder {
 public:
  // Adding 16 to the window bits makes zlib accept a gzip wrapper and nothing else.
  GzipDecoder() { ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }
  ~GzipDecoder() {
    if (ok_) inflateEnd(&z_);
  }
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Appends what data decodes to; false with error() set when the stream is broken or out would pass max.
  bool feed(std::string_view data, std::string& out, std::size_t max, bool& tooLarge) {
    if (!ok_) return fail("gzip: cannot start decoding");
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    while (z_.avail_in > 0) {
      // The reset waits until more bytes turn up, so complete() stays true when the body ends with
      // this member.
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
      // Tested before appending, so out never passes max: with max 100 and 90 bytes held, a piece
      // of 20 is refused and out stays at 90.
      if (out.size() + produced > max) {
        tooLarge = true;
        return false;
      }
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

  // True when the body ended on the end of a gzip member.
  bool complete() const { return ended_; }
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
  std::string error_;
};

class HttpEngine;

// One hop in flight.
struct Transfer {
  HttpEngine* engine = nullptr;
  HopRequest request;
  HopResult result;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  int socketErrno = 0;  // why the transfer's socket could not be opened
  bool tooLarge = false;
  bool reserved = false;
  std::unique_ptr<GzipDecoder> gzip;
  std::string gzipError;
  // Held in an optional: this Asio's any_completion_handler cannot be move-assigned.
  std::optional<asio::any_completion_handler<void(HopResult)>> handler;
  // Ended in complete(), before the Transfer goes, since the registered call holds a bare pointer
  // to it.
  Cancellation::Subscription subscription;
};

// A socket curl asked us to watch.
struct Watch {
  Watch(asio::io_context& io, int fd, bool owned) : descriptor(io, fd), owned(owned) {}
  asio::posix::stream_descriptor descriptor;
  bool owned;          // opened through our callback, closed by us; otherwise released when curl lets go
  int want = 0;        // CURL_POLL_IN / CURL_POLL_OUT bits
  bool readPending = false;
  bool writePending = false;
  bool alive = true;
  uint64_t generation = 0;  // waits started before a cancel carry an older one and are ignored

  void cancelWaits() {
    // Cancelled waits still run their handlers later. With the generation raised, such a handler
    // cannot clear the pending flag of a wait started in the meantime.
    ++generation;
    readPending = writePending = false;
    boost::system::error_code ignored;
    descriptor.cancel(ignored);
  }
};

// As an Asio service it exists once per io_context, made by use_service at first use, so its
// connection cache lasts as long as that loop.
class HttpEngine final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit HttpEngine(asio::execution_context& context)
      : asio::execution_context::service(context),
        io_(static_cast<asio::io_context&>(context)),
        timer_(io_) {
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialised;
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 128L);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &HttpEngine::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &HttpEngine::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  ~HttpEngine() override { cleanup(); }

  // Takes the transfer over: each path puts it in active_ or hands it to complete(). Early
  // failures go through complete() too, so the handler does not run inside start().
  void start(std::unique_ptr<Transfer> owned, asio::any_completion_handler<void(HopResult)> handler,
             const Cancellation& cancel) {
    Transfer* t = owned.get();
    t->engine = this;
    t->handler.emplace(std::move(handler));
    if (cancel.raised()) {
      t->result.outcome = HopResult::Outcome::Cancelled;
      complete(std::move(owned));
      return;
    }
    if (!setup(*t)) {
      t->result.outcome = HopResult::Outcome::Failed;
      t->result.errorText = "cannot create a transfer";
      complete(std::move(owned));
      return;
    }
    // Nothing is sent here yet: curl asks for a timeout through onTimer, and the work begins when
    // that fires on the loop.
    if (CURLMcode mc = curl_multi_add_handle(multi_, t->easy); mc != CURLM_OK) {
      t->result.outcome = HopResult::Outcome::Failed;
      t->result.errorText = curl_multi_strerror(mc);
      releaseEasy(*t, false);
      complete(std::move(owned));
      return;
    }
    active_.emplace(t, std::move(owned));
    t->subscription = cancel.onRaise([this, t] { abort(t); });
  }

 private:
  void shutdown() override { cleanup(); }

  void cleanup() {
    // Both shutdown() and the destructor come here; a null multi_ marks the work as already done.
    if (!multi_) return;
    // Pending handlers are destroyed without being called: their coroutines are being torn down.
    for (auto& [t, owned] : active_) releaseEasy(*owned, true);
    active_.clear();
    // The descriptors go back to curl, which closes the cached connections in its cleanup.
    for (auto& [fd, w] : watches_) {
      w->alive = false;
      ++w->generation;
      boost::system::error_code ignored;
      w->descriptor.cancel(ignored);
      w->descriptor.release();
    }
    // Emptied before curl's cleanup, so that onCloseSocket finds no entry for the cached sockets
    // and closes their numbers directly instead of going through a released descriptor.
    watches_.clear();
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
    for (CURL* e : spare_) curl_easy_cleanup(e);
    spare_.clear();
    timer_.cancel();
  }

  // ---- the easy handle of a hop ----

  bool setup(Transfer& t) {
    CURL* e;
    if (!spare_.empty()) {
      e = spare_.back();
      spare_.pop_back();
      curl_easy_reset(e);
    } else {
      e = curl_easy_init();
      if (!e) return false;
    }
    t.easy = e;
    const HopRequest& r = t.request;
    for (const auto& line : r.headerLines) t.headers = curl_slist_append(t.headers, line.c_str());
    if (r.decodeGzip) t.gzip = std::make_unique<GzipDecoder>();

    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorBuffer);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_REQUEST_TARGET, r.requestTarget.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY, r.proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    // Otherwise the proxy's answer to CONNECT would reach onHeader and be taken for the server's:
    // its 200 would set headersDone too early.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, r.timeoutMs);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    // Codings are ours to handle: curl passes every body through as it arrives.
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    if (r.headOnly) {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (r.sendBody) {
      // The explicit size lets a body with NUL bytes go out whole. curl does not copy POSTFIELDS,
      // so the storage behind r.body has to last until the handle is detached.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpEngine::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpEngine::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &HttpEngine::onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &HttpEngine::onCloseSocket);
    // The engine and not the Transfer: a cached connection may be closed long after the hop that
    // opened it has gone.
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    return true;
  }

  void releaseEasy(Transfer& t, bool attached) {
    if (t.easy) {
      if (attached) curl_multi_remove_handle(multi_, t.easy);
      // Callbacks must never reach a transfer that is gone: the handle is reset before it is reused.
      curl_easy_setopt(t.easy, CURLOPT_OPENSOCKETDATA, nullptr);
      curl_easy_setopt(t.easy, CURLOPT_HEADERDATA, nullptr);
      curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, nullptr);
      if (spare_.size() < 16) {
        spare_.push_back(t.easy);
      } else {
        curl_easy_cleanup(t.easy);
      }
      t.easy = nullptr;
    }
    curl_slist_free_all(t.headers);
    t.headers = nullptr;
  }

  // ---- completion ----

  // Hands the result to the waiting coroutine, through the loop (never from inside curl).
  void complete(std::unique_ptr<Transfer> t) {
    t->subscription.reset();
    asio::post(io_, [t = std::move(t)]() mutable {
      // Handler and result are moved out and the transfer is destroyed before the call, because
      // the handler resumes the coroutine, which may at once start another hop.
      asio::any_completion_handler<void(HopResult)> handler(std::move(*t->handler));
      HopResult result = std::move(t->result);
      t.reset();
      std::move(handler)(std::move(result));
    });
  }

  void finish(CURL* easy, CURLcode code) {
    Transfer* t = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
    auto it = active_.find(t);
    if (it == active_.end()) return;
    std::unique_ptr<Transfer> owned = std::move(it->second);
    active_.erase(it);
    HopResult& r = t->result;
    // A gzip stream cut off in the middle can look complete to curl, which does not decode it. An
    // answer marked gzip without a single body byte fails here too, while 204, 304 and HEAD
    // answers are let through.
    if (code == CURLE_OK && t->gzip && !t->gzip->complete() && !t->request.headOnly && hasBody(r.status)) {
      code = CURLE_WRITE_ERROR;
      t->gzipError = "gzip: unexpected EOF";
    }
    if (code == CURLE_OK) {
      r.outcome = HopResult::Outcome::Done;
    } else if (t->tooLarge) {
      // A passed bound and broken gzip both reach curl as the same write error, so the transfer's
      // own marks are needed to tell them apart.
      r.outcome = HopResult::Outcome::TooLarge;
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
      r.outcome = HopResult::Outcome::TimedOut;
    } else {
      r.outcome = HopResult::Outcome::Failed;
      if (!t->gzipError.empty()) {
        r.errorText = t->gzipError;
      } else if (t->socketErrno != 0) {
        r.errorText = "socket: " + systemErrorText(t->socketErrno);
      } else {
        r.errorText = t->errorBuffer[0] ? t->errorBuffer : curl_easy_strerror(code);
      }
      while (!r.errorText.empty() && (r.errorText.back() == '\n' || r.errorText.back() == '\r'))
        r.errorText.pop_back();
    }
    // Set for failed hops as well: a partial body has been decoded as far as it goes, so
    // toResponse() has to drop the coding and length headers then too.
    r.decoded = t->gzip != nullptr && r.headersDone && hasBody(r.status) && !t->request.headOnly;
    releaseEasy(*t, true);
    complete(std::move(owned));
  }

  static bool hasBody(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

  void abort(Transfer* t) {
    if (inCurl_ > 0) {
      // Never touch the multi handle from inside one of its callbacks: do it on the next turn.
      asio::post(io_, [this, t] {
        // The transfer may have finished before this turn comes, so t is looked up as a mere key
        // first.
        if (active_.count(t)) abort(t);
      });
      return;
    }
    auto it = active_.find(t);
    if (it == active_.end()) return;
    std::unique_ptr<Transfer> owned = std::move(it->second);
    active_.erase(it);
    releaseEasy(*t, true);
    // What had arrived is dropped: a cancelled hop reports no status, headers or body.
    t->result = HopResult{};
    t->result.outcome = HopResult::Outcome::Cancelled;
    complete(std::move(owned));
  }

  // ---- driving curl from the loop ----

  void action(curl_socket_t fd, int events) {
    int running = 0;
    ++inCurl_;
    curl_multi_socket_action(multi_, fd, events, &running);
    --inCurl_;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      // finish() removes the handle from multi_, which makes msg invalid, so its fields are passed
      // as values. inCurl_ is back down by now, as curl's callbacks are over.
      if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
    }
  }

  // Each wait fires once, so its handler starts the next one. The pending flags allow one wait per
  // direction, however often onSocket and the handlers come here.
  void arm(const std::shared_ptr<Watch>& w, curl_socket_t fd) {
    if ((w->want & CURL_POLL_IN) && !w->readPending) {
      w->readPending = true;
      w->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                               [this, w, fd, gen = w->generation](boost::system::error_code ec) {
                                 if (gen != w->generation) return;
                                 w->readPending = false;
                                 if (!w->alive || ec || !(w->want & CURL_POLL_IN)) return;
                                 action(fd, CURL_CSELECT_IN);
                                 // curl calls onSocket when its wishes change, not after each
                                 // event, so the wait is renewed here. action() may have closed
                                 // the socket, hence the test.
                                 if (w->alive) arm(w, fd);
                               });
    }
    if ((w->want & CURL_POLL_OUT) && !w->writePending) {
      w->writePending = true;
      w->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                               [this, w, fd, gen = w->generation](boost::system::error_code ec) {
                                 if (gen != w->generation) return;
                                 w->writePending = false;
                                 if (!w->alive || ec || !(w->want & CURL_POLL_OUT)) return;
                                 action(fd, CURL_CSELECT_OUT);
                                 if (w->alive) arm(w, fd);
                               });
    }
  }

  static int onSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<HttpEngine*>(userp);
    auto it = self->watches_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it == self->watches_.end()) return 0;
      auto w = it->second;
      w->want = 0;
      w->cancelWaits();  // an owned socket stays open (cached) until curl closes it
      if (!w->owned) {
        w->alive = false;
        w->descriptor.release();
        self->watches_.erase(it);
      }
      return 0;
    }
    std::shared_ptr<Watch> w;
    if (it == self->watches_.end()) {
      // A descriptor curl opened itself (its resolver's, say): watched until curl lets go of it.
      w = std::make_shared<Watch>(self->io_, fd, false);
      self->watches_.emplace(fd, w);
    } else {
      w = it->second;
    }
    int want = what & (CURL_POLL_IN | CURL_POLL_OUT);
    // Going from IN|OUT (3) to IN (1) leaves 3 & ~1 = 2, so both waits are cancelled and arm()
    // starts the read wait again. Going from IN to IN|OUT leaves 0: the pending read wait stays
    // and arm() adds the write wait.
    if ((w->want & ~want) != 0) w->cancelWaits();  // stop waiting for what curl no longer wants
    w->want = want;
    self->arm(w, fd);
    return 0;
  }

  static int onTimer(CURLM*, long timeoutMs, void* userp) {
    auto* self = static_cast<HttpEngine*>(userp);
    // A wait whose time has come may already be queued without an error, too late to be cancelled;
    // the newer generation makes its handler do nothing.
    ++self->timerGeneration_;
    if (timeoutMs < 0) {
      self->timer_.cancel();
      return 0;
    }
    // A timeout of zero means at once, yet still goes through the loop: curl must not be called
    // again from inside this callback.
    self->timer_.expires_after(std::chrono::milliseconds(timeoutMs));
    uint64_t generation = self->timerGeneration_;
    self->timer_.async_wait([self, generation](boost::system::error_code ec) {
      if (ec || generation != self->timerGeneration_ || !self->multi_) return;
      self->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  static curl_socket_t onOpenSocket(void* clientp, curlsocktype, curl_sockaddr* addr) {
    auto* t = static_cast<Transfer*>(clientp);
    int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0) {
      if (t) t->socketErrno = errno;
      return CURL_SOCKET_BAD;
    }
    if (t) {
      HttpEngine* self = t->engine;
      auto w = std::make_shared<Watch>(self->io_, fd, true);
      self->watches_[fd] = std::move(w);
    }
    return fd;
  }

  static int onCloseSocket(void* clientp, curl_socket_t fd) {
    auto* self = static_cast<HttpEngine*>(clientp);
    auto it = self->watches_.find(fd);
    // cleanup() has emptied the table by the time curl closes its cached connections, so a plain
    // close is enough then.
    if (it == self->watches_.end()) return ::close(fd);
    auto w = it->second;
    self->watches_.erase(it);
    w->alive = false;
    ++w->generation;
    boost::system::error_code ec;
    // Closing through the descriptor takes the number out of Asio's reactor before the system can
    // hand it out again.
    w->descriptor.close(ec);
    return ec ? 1 : 0;
  }

  // curl calls this once per header line. A return other than len would end the transfer, so a
  // line that cannot be used is passed over.
  static size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    size_t len = size * count;
    if (!t) return len;
    HopResult& r = t->result;
    if (r.headersDone) return len;  // trailers after the body are not part of the header set
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new answer begins (an interim 1xx answer may come first): only the last one counts.
      r.headers.clear();
      r.status = 0;
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        // At most three digits are read: in "HTTP/1.1 404 Not Found" the blank is at 8, and
        // positions 9 to 11 give 4, 40, 404.
        for (size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
          r.status = r.status * 10 + (line[i] - '0');
      }
    } else if (line.empty()) {
      // The blank line after an interim answer such as 100 leaves headersDone false, so the next
      // status line starts the header set afresh.
      if (r.status >= 200) {
        r.headersDone = true;
        // Only an answer coded exactly as gzip is decoded; any other coding passes through untouched.
        if (t->gzip) {
          auto coding = firstHeader(r.headers, "Content-Encoding");
          if (!coding || !equalFold(trimBlanks(*coding), "gzip")) t->gzip.reset();
        }
      }
    } else if (line[0] == ' ' || line[0] == '\t') {
      // A line that begins with a blank continues the value before it: "a" followed by the line "
      // b" becomes "a b".
      if (!r.headers.empty()) {
        auto& value = r.headers.back().second;
        value += ' ';
        value += trimBlanks(line);
      }
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trimBlanks(line.substr(colon + 1))));
    }
    return len;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    size_t len = size * count;
    if (!t) return 0;
    std::string& body = t->result.body;
    const std::size_t max = t->request.maxBodyBytes;
    if (t->gzip) {
      if (!t->gzip->feed({data, len}, body, max, t->tooLarge)) {
        if (!t->tooLarge) t->gzipError = t->gzip->error();
        return 0;  // ends the transfer
      }
      return len;
    }
    if (!t->reserved) {
      // The announced length, up to the bound: the body is then read without being regrown.
      t->reserved = true;
      curl_off_t announced = -1;
      curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      // Capped by max, so a huge Content-Length cannot claim memory beyond the bound. An unknown
      // length is reported as -1 and reserves nothing.
      if (announced > 0) body.reserve(std::min<std::size_t>(static_cast<std::size_t>(announced), max));
    }
    // A body of exactly max bytes passes: with max 1000 and 900 held, a chunk of 100 fits, while
    // one of 101 ends the transfer and none of it is stored.
    if (body.size() + len > max) {
      t->tooLarge = true;
      return 0;
    }
    body.append(data, len);
    return len;
  }

  asio::io_context& io_;
  CURLM* multi_ = nullptr;
  asio::steady_timer timer_;
  uint64_t timerGeneration_ = 0;
  int inCurl_ = 0;
  // Owns each hop from start() until finish() or abort() takes it out. Being found here as a key
  // is what shows that a bare Transfer pointer is still in flight.
  std::unordered_map<Transfer*, std::unique_ptr<Transfer>> active_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::vector<CURL*> spare_;
};

}  // namespace

asio::awaitable<HopResult> performHop(HopRequest request, Cancellation cancel) {
  auto executor = co_await asio::this_coro::executor;
  // The cast holds for a coroutine running on an io_context; its executor must not belong to
  // another kind of context.
  auto& context = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  HttpEngine& engine = asio::use_service<HttpEngine>(context);
  auto transfer = std::make_unique<Transfer>();
  transfer->request = std::move(request);
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(HopResult)>(
      [&engine, &transfer, &cancel](auto handler) {
        // References are enough here: transfer and cancel live in the coroutine's frame, which
        // stays in place while the operation is being started.
        engine.start(std::move(transfer), std::move(handler), cancel);
      },
      asio::use_awaitable);
}

}  // namespace nodeclient
