#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/http_proxy.h"
#include "platform/http_url.h"
#include "platform/strings.h"

namespace asio = boost::asio;

namespace {

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void removeHeader(HttpHeaders& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return equalFold(h.first, name); });
}

bool hasHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& h : headers)
    if (equalFold(h.first, name)) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------------
// One request/response exchange, without redirects, as the transfer thread performs it.

struct HopRequest {
  std::string url;
  std::string method;
  std::vector<std::string> headerLines;  // in curl's syntax: "Name: value", "Name;" (empty), "Name:" (suppress)
  std::string body;
  bool sendBody = false;
  bool headOnly = false;  // HEAD: the answer has no body to wait for
  bool offerGzip = false;
  std::string proxy;
  long timeoutMs = 1;
};

struct HopResult {
  CURLcode code = CURLE_OK;
  std::string errorText;
  bool headersDone = false;  // status line and headers of a final (non-1xx) answer arrived
  bool decoded = false;      // curl removed a content coding from the body
  int status = 0;
  HttpHeaders headers;
  std::string body;
};

// Runs on the transfer thread when a hop ends (not when it is cancelled).
using HopDone = std::function<void(HopResult&&)>;

// The process-wide transfer engine: one thread owning one curl multi handle (and so one connection cache).
// Other threads hand it work through a locked queue and curl_multi_wakeup.
class Engine {
 public:
  static std::shared_ptr<Engine> instance() {
    static std::shared_ptr<Engine> engine = std::make_shared<Engine>();
    return engine;
  }

  Engine() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 64L);
    thread_ = std::thread([this] { run(); });
  }

  ~Engine() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    for (auto& [id, t] : active_) release(*t);
    active_.clear();
    incoming_.clear();
    curl_multi_cleanup(multi_);
    curl_global_cleanup();
  }

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  uint64_t submit(HopRequest request, HopDone done) {
    auto t = std::make_unique<Transfer>();
    t->id = nextId_++;
    t->request = std::move(request);
    t->done = std::move(done);
    uint64_t id = t->id;
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
    return id;
  }

  // Ends a hop at once; its HopDone is never called. Unknown or finished ids are ignored.
  void cancel(uint64_t id) {
    if (id == 0) return;
    {
      std::lock_guard lock(mutex_);
      cancels_.push_back(id);
    }
    curl_multi_wakeup(multi_);
  }

 private:
  struct Transfer {
    uint64_t id = 0;
    HopRequest request;
    HopDone done;
    HopResult result;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    char errorBuffer[CURL_ERROR_SIZE] = {};
  };

  void run() {
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> incoming;
      std::vector<uint64_t> cancels;
      {
        std::lock_guard lock(mutex_);
        if (stop_) return;
        incoming.swap(incoming_);
        cancels.swap(cancels_);
      }
      for (auto& t : incoming) start(std::move(t));
      for (uint64_t id : cancels) {
        auto it = active_.find(id);
        if (it == active_.end()) continue;
        release(*it->second);
        active_.erase(it);
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  void start(std::unique_ptr<Transfer> t) {
    CURL* e = curl_easy_init();
    if (!e) {
      t->result.code = CURLE_OUT_OF_MEMORY;
      t->result.errorText = "cannot create a transfer";
      t->done(std::move(t->result));
      return;
    }
    t->easy = e;
    const HopRequest& r = t->request;
    for (const auto& line : r.headerLines) t->headers = curl_slist_append(t->headers, line.c_str());

    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorBuffer);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, r.proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, r.timeoutMs);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    if (r.headOnly) {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (r.sendBody) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
    }
    if (r.offerGzip) {
      curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    } else {
      curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

    if (CURLMcode mc = curl_multi_add_handle(multi_, e); mc != CURLM_OK) {
      t->result.code = CURLE_FAILED_INIT;
      t->result.errorText = curl_multi_strerror(mc);
      auto done = std::move(t->done);
      HopResult result = std::move(t->result);
      release(*t, false);
      done(std::move(result));
      return;
    }
    uint64_t id = t->id;
    active_.emplace(id, std::move(t));
  }

  void finish(CURL* easy, CURLcode code) {
    char* priv = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
    auto it = active_.find(reinterpret_cast<Transfer*>(priv)->id);
    if (it == active_.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    active_.erase(it);
    HopResult& r = t->result;
    r.code = code;
    if (code != CURLE_OK) {
      r.errorText = t->errorBuffer[0] ? t->errorBuffer : curl_easy_strerror(code);
      while (!r.errorText.empty() && (r.errorText.back() == '\n' || r.errorText.back() == '\r')) r.errorText.pop_back();
    }
    r.decoded = t->request.offerGzip && hasHeader(r.headers, "Content-Encoding");
    auto done = std::move(t->done);
    HopResult result = std::move(r);
    release(*t);
    done(std::move(result));
  }

  void release(Transfer& t, bool attached = true) {
    if (t.easy) {
      if (attached) curl_multi_remove_handle(multi_, t.easy);
      curl_easy_cleanup(t.easy);
      t.easy = nullptr;
    }
    curl_slist_free_all(t.headers);
    t.headers = nullptr;
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    size_t len = size * count;
    HopResult& r = t->result;
    if (r.headersDone) return len;  // trailers after the body are not part of the header set
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (startsWith(line, "HTTP/")) {
      // A new answer begins (an interim 1xx answer may come first): only the last one counts.
      r.headers.clear();
      r.status = 0;
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        for (size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
          r.status = r.status * 10 + (line[i] - '0');
      }
    } else if (line.empty()) {
      if (r.status >= 200) r.headersDone = true;
    } else if (line[0] == ' ' || line[0] == '\t') {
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
    t->result.body.append(data, size * count);
    return size * count;
  }

  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::atomic<uint64_t> nextId_{1};

  std::mutex mutex_;  // guards the three members below
  std::deque<std::unique_ptr<Transfer>> incoming_;
  std::vector<uint64_t> cancels_;
  bool stop_ = false;

  std::map<uint64_t, std::unique_ptr<Transfer>> active_;  // transfer thread only
};

// ---------------------------------------------------------------------------------------------------
// The link from the transfer thread back to an event loop. The transfer thread posts a finished hop to
// the caller's executor only while the gate is open; the loop's execution context closes it when it
// shuts down, so nothing is ever posted to a destroyed io_context.

struct Gate {
  std::mutex mutex;
  bool open = true;
};

class GateService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit GateService(asio::execution_context& context) : asio::execution_context::service(context) {}
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

 private:
  void shutdown() override {
    std::lock_guard lock(gate->mutex);
    gate->open = false;
  }
};

// A hop waiting on the event loop. The coroutine waits on a timer that never expires by itself; the
// timer is cancelled when the hop's result arrives or the call is cancelled. When the waiting coroutine
// is destroyed early (its io_context shut down), the hop is cancelled in the engine.
struct PendingHop {
  explicit PendingHop(const asio::any_io_executor& ex, std::shared_ptr<Engine> e)
      : timer(ex), engine(std::move(e)) {}
  ~PendingHop() { engine->cancel(id); }
  PendingHop(const PendingHop&) = delete;
  PendingHop& operator=(const PendingHop&) = delete;

  asio::steady_timer timer;
  std::shared_ptr<Engine> engine;
  uint64_t id = 0;  // engine id while the hop runs
  std::optional<HopResult> result;
};

// Performs one hop; nullopt when the call was cancelled.
asio::awaitable<std::optional<HopResult>> runHop(HopRequest request, const Cancellation& cancel) {
  auto ex = co_await asio::this_coro::executor;
  auto& context = asio::query(ex, asio::execution::context);
  std::shared_ptr<Gate> gate = asio::use_service<GateService>(context).gate;
  auto postEx = asio::prefer(ex, asio::execution::outstanding_work.untracked);

  auto pending = std::make_shared<PendingHop>(ex, Engine::instance());
  std::weak_ptr<PendingHop> weak = pending;
  bool cancelled = false;
  auto subscription = cancel.onRaise([&cancelled, weak] {
    cancelled = true;
    if (auto p = weak.lock()) p->timer.cancel();
  });
  if (cancelled) co_return std::nullopt;

  pending->id = pending->engine->submit(std::move(request), [gate, postEx, weak](HopResult&& result) {
    std::lock_guard lock(gate->mutex);
    if (!gate->open) return;
    asio::post(postEx, [weak, result = std::move(result)]() mutable {
      if (auto p = weak.lock()) {
        p->id = 0;
        p->result = std::move(result);
        p->timer.cancel();
      }
    });
  });

  pending->timer.expires_at(asio::steady_timer::time_point::max());
  boost::system::error_code ec;
  co_await pending->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Ends here on the hop's result, on our cancellation, or on an asio cancellation of this operation.
  if (pending->result) co_return std::move(pending->result);
  co_return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------

bool isFollowedStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The operation name in error texts: the method with its first letter in upper case, the rest lower.
std::string opName(std::string_view method) {
  std::string op = toLowerAscii(method);
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 32);
  return op;
}

std::vector<std::string> headerLines(const HttpHeaders& headers) {
  std::vector<std::string> lines;
  bool userAgent = false, accept = false, contentType = false, expect = false, proxyConnection = false;
  for (const auto& [name, rawValue] : headers) {
    if (equalFold(name, "Host") || equalFold(name, "Content-Length") || equalFold(name, "Transfer-Encoding") ||
        equalFold(name, "Trailer"))
      continue;
    std::string_view value = trimBlanks(rawValue);
    if (equalFold(name, "User-Agent")) {
      if (userAgent) continue;  // only the first one counts
      userAgent = true;
      if (value.empty()) {
        lines.push_back("User-Agent:");  // an empty User-Agent means none
        continue;
      }
    }
    accept = accept || equalFold(name, "Accept");
    contentType = contentType || equalFold(name, "Content-Type");
    expect = expect || equalFold(name, "Expect");
    proxyConnection = proxyConnection || equalFold(name, "Proxy-Connection");
    lines.push_back(value.empty() ? name + ";" : name + ": " + std::string(value));
  }
  // Keep curl from adding headers of its own.
  if (!userAgent) lines.push_back("User-Agent: " + std::string(kDefaultUserAgent));
  if (!accept) lines.push_back("Accept:");
  if (!contentType) lines.push_back("Content-Type:");
  if (!expect) lines.push_back("Expect:");
  if (!proxyConnection) lines.push_back("Proxy-Connection:");
  return lines;
}

HttpResponse toResponse(HopResult& hop) {
  HttpResponse response{hop.status, std::move(hop.headers), std::move(hop.body)};
  if (hop.decoded) {
    // The body no longer has the coding or the length these headers describe.
    removeHeader(response.headers, "Content-Encoding");
    removeHeader(response.headers, "Content-Length");
  }
  return response;
}

asio::awaitable<HttpResult> performRequest(HttpRequest request, std::chrono::milliseconds timeLimit,
                                           const Cancellation& cancel) {
  const std::string op = opName(request.method);
  auto failure = [&op](std::string_view url, const std::string& reason) {
    return HttpResult{std::nullopt, Error{op + " " + quoteText(redactUrl(url)) + ": " + reason}};
  };

  if (!isHttpToken(request.method)) co_return failure(request.url, "invalid method " + quoteText(request.method));
  auto parsed = parseHttpUrl(request.url);
  if (!parsed) co_return failure(request.url, parsed.error().message);
  HttpUrl current = std::move(*parsed);
  if (current.scheme != "http" && current.scheme != "https")
    co_return failure(request.url, "unsupported protocol scheme " + quoteText(current.scheme));
  for (const auto& [name, value] : request.headers) {
    if (!isHttpToken(name)) co_return failure(request.url, "invalid header field name " + quoteText(name));
    if (!isValidHeaderValue(value)) co_return failure(request.url, "invalid header field value for " + quoteText(name));
  }
  if (cancel.raised()) co_return failure(current.str(), "context canceled");

  const auto deadline = std::chrono::steady_clock::now() + timeLimit;
  const ProxyEnv proxyEnv = proxyEnvFromProcess();
  const std::string firstHost = current.hostname();
  std::string method = std::move(request.method);
  std::string body = std::move(request.body);
  HttpHeaders headers = std::move(request.headers);
  const bool callerNamesCoding = hasHeader(headers, "Accept-Encoding") || hasHeader(headers, "Range");

  for (int redirects = 0;; ++redirects) {
    auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0)
      co_return failure(current.str(), "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");

    HopRequest hop;
    hop.url = current.str();
    hop.method = method;
    hop.headerLines = headerLines(headers);
    hop.headOnly = method == "HEAD";
    // curl cannot send a body with HEAD (which has no defined meaning anyway): it is left out.
    hop.sendBody = !hop.headOnly && (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH");
    hop.body = hop.sendBody ? body : std::string();
    hop.offerGzip = !callerNamesCoding && !hop.headOnly;
    hop.proxy = chooseProxy(proxyEnv, current.scheme, current.hostname(), current.effectivePort());
    hop.timeoutMs = static_cast<long>(remaining.count());

    std::optional<HopResult> result = co_await runHop(std::move(hop), cancel);
    if (!result) co_return failure(current.str(), "context canceled");

    std::optional<std::string> location;
    if (result->headersDone && isFollowedStatus(result->status)) {
      location = firstHeader(result->headers, "Location");
      if (location && location->empty()) location.reset();
    }

    if (result->code != CURLE_OK) {
      std::string reason = result->errorText;
      if (result->code == CURLE_OPERATION_TIMEDOUT)
        reason = result->headersDone ? "context deadline exceeded (Client.Timeout exceeded while reading body)"
                                     : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
      HttpResult out = failure(current.str(), reason);
      // The answer's head arrived and it is the final one: hand it over with what came of its body.
      if (result->headersDone && !location) out.response = toResponse(*result);
      co_return out;
    }
    if (!location) co_return HttpResult{toResponse(*result), std::nullopt};

    if (redirects == 10) co_return failure(current.str(), "stopped after 10 redirects");
    auto next = resolveLocation(current, *location);
    if (!next)
      co_return failure(current.str(),
                        "failed to parse Location header " + quoteText(*location) + ": " + next.error().message);
    if (next->scheme != "http" && next->scheme != "https")
      co_return failure(next->str(), "unsupported protocol scheme " + quoteText(next->scheme));

    if (result->status == 301 || result->status == 302 || result->status == 303) {
      if (method != "GET" && method != "HEAD") method = "GET";
      body.clear();
    }
    removeHeader(headers, "Referer");
    if (!(current.scheme == "https" && next->scheme == "http")) {
      HttpUrl referer = current;
      referer.userinfo.clear();
      headers.emplace_back("Referer", referer.str());
    }
    // Credentials go only to the first host and its subdomains; once dropped they stay dropped.
    if (!isDomainOrSubdomain(next->hostname(), firstHost)) {
      for (auto name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) removeHeader(headers, name);
    }
    current = std::move(*next);
  }
}

}  // namespace

bool isHttpToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

bool isValidHeaderValue(std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

std::optional<std::string> firstHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return std::nullopt;
}

void HttpRequest::setHeader(std::string name, std::string value) {
  size_t keep = headers.size();
  for (size_t i = 0; i < headers.size(); ++i) {
    if (!equalFold(headers[i].first, name)) continue;
    if (keep == headers.size()) {
      keep = i;
    } else {
      headers.erase(headers.begin() + static_cast<std::ptrdiff_t>(i--));
    }
  }
  if (keep == headers.size()) {
    headers.emplace_back(std::move(name), std::move(value));
  } else {
    headers[keep] = {std::move(name), std::move(value)};
  }
}

Result<HttpRequest> newHttpRequest(std::string method, std::string url, std::string body) {
  if (!isHttpToken(method)) return fail("invalid method " + quoteText(method));
  auto parsed = parseHttpUrl(url);
  if (!parsed) return fail("parse " + quoteText(redactUrl(url)) + ": " + parsed.error().message);
  return HttpRequest{std::move(method), parsed->str(), {}, std::move(body)};
}

namespace {

asio::awaitable<HttpResult> guardedRequest(HttpRequest request, std::chrono::milliseconds timeLimit,
                                           Cancellation cancel) {
  std::string op = opName(request.method), url = redactUrl(request.url);
  try {
    co_return co_await performRequest(std::move(request), timeLimit, cancel);
  } catch (const std::exception& e) {
    co_return HttpResult{std::nullopt, Error{op + " " + quoteText(url) + ": " + e.what()}};
  }
}

}  // namespace

// Not a coroutine itself: the cancellation is copied (it shares its state) into the coroutine, so a
// caller may pass a temporary even though the coroutine starts later.
asio::awaitable<HttpResult> httpDo(HttpRequest request, std::chrono::milliseconds timeLimit,
                                   const Cancellation& cancel) {
  return guardedRequest(std::move(request), timeLimit, cancel);
}
