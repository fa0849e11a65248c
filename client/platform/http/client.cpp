#include "platform/http/client.h"

#include <boost/asio/this_coro.hpp>

#include "platform/base/strings.h"
#include "platform/http/http1.h"
#include "platform/http/proxy.h"
#include "platform/http/transport.h"
#include "platform/text/quote.h"
#include "platform/text/url.h"

namespace asio = boost::asio;

namespace nodeclient {

namespace {

constexpr std::string_view kTimedOutAwaitingHeaders =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
constexpr std::string_view kTimedOutReadingBody = "context deadline exceeded (Client.Timeout exceeded while reading body)";

bool isFollowedStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The operation name in error texts: the method with its first letter in upper case, the rest lower.
std::string opName(std::string_view method) {
  std::string op = toLowerAscii(method);
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 32);
  return op;
}

// The header lines that go out ("Name: value\r\n" each): the caller's, but for those the request's
// framing decides, a default User-Agent (the caller's first one wins; an empty one means none) and the
// offer of gzip.
std::string outgoingHeaderLines(const HttpHeaders& headers, bool offerGzip) {
  std::string out;
  out.reserve(128);
  auto line = [&out](std::string_view name, std::string_view value) {
    out += name;
    out += value.empty() ? ":" : ": ";
    out += value;
    out += "\r\n";
  };
  bool userAgent = false;
  for (const auto& [name, rawValue] : headers) {
    if (equalFold(name, "Host") || equalFold(name, "Content-Length") || equalFold(name, "Transfer-Encoding") ||
        equalFold(name, "Trailer"))
      continue;
    std::string_view value = trimBlanks(rawValue);
    if (equalFold(name, "User-Agent")) {
      if (userAgent) continue;
      userAgent = true;
      if (value.empty()) continue;
    }
    line(name, value);
  }
  if (!userAgent) line("User-Agent", kDefaultUserAgent);
  if (offerGzip) line("Accept-Encoding", "gzip");
  return out;
}

HttpResponse toResponse(HopResult& hop) {
  HttpResponse response{hop.status, std::move(hop.headers), std::move(hop.body)};
  if (hop.decoded) {
    // The body no longer has the codings or the length these headers describe.
    removeHeader(response.headers, "Content-Encoding");
    removeHeader(response.headers, "Content-Length");
  }
  return response;
}

// The proxy variables, read once per event loop.
class ProxyEnvService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ProxyEnvService(asio::execution_context& context)
      : asio::execution_context::service(context), env(proxyEnvFromProcess()) {}
  const ProxyEnv env;

 private:
  void shutdown() override {}
};

// One call: the request as it stands for the next hop, redirects applied so far.
class Call {
 public:
  Call(HttpRequest request, std::chrono::milliseconds timeLimit)
      : op_(opName(request.method)),
        method_(std::move(request.method)),
        current_(std::move(request.url)),
        firstHost_(current_.hostname()),
        headers_(std::move(request.headers)),
        body_(std::move(request.body)),
        maxAnswerBytes_(request.maxAnswerBytes),
        timeLimit_(timeLimit),
        deadline_(std::chrono::steady_clock::now() + timeLimit),
        callerNamesCoding_(hasHeader(headers_, "Accept-Encoding") || hasHeader(headers_, "Range")),
        keepAlive_(http1::keepsAlive(1, headers_)) {}

  // What makes the request unfit to send, found before anything is sent.
  std::optional<std::string> problem() const {
    if (!isHttpToken(method_)) return "invalid method " + quoteString(method_);
    if (current_.scheme != "http" && current_.scheme != "https") return "unsupported protocol scheme " + quoteString(current_.scheme);
    for (const auto& [name, value] : headers_) {
      if (!isHttpToken(name)) return "invalid header field name " + quoteString(name);
      if (!isValidHeaderValue(value)) return "invalid header field value for " + quoteString(name);
    }
    return std::nullopt;
  }

  // The proxy variables the hops follow.
  void useProxies(const ProxyEnv& env) { proxyEnv_ = &env; }

  // Why the call ends before its first hop, if it does: a request unfit to send, a raised cancellation,
  // no time.
  std::optional<HttpResult> refusal(const Cancellation& cancel) const {
    if (auto bad = problem()) return failure(ErrorKind::Invalid, *bad);
    if (cancel.raised()) return failure(ErrorKind::Cancelled, "context canceled");
    if (timeLimit_.count() <= 0) return failure(ErrorKind::TimedOut, kTimedOutAwaitingHeaders);
    return std::nullopt;
  }

  // A failure of the call, its text naming the method and the URL of the hop it happened on.
  HttpResult failure(ErrorKind kind, std::string_view reason) const { return failureAt(current_, kind, reason); }

  HttpResult failureAt(const Url& url, ErrorKind kind, std::string_view reason) const {
    return HttpResult{std::nullopt, Error{kind, op_ + " " + quoteString(redactUrl(url.str())) + ": " + std::string(reason)}};
  }

  // Hops until an answer that is not a redirect to follow, at most 10 redirects in a row.
  // (What waits is kept apart from what does not, and the result has one place, so that the coroutine
  // frames stay small enough for the event loop's frame cache.)
  asio::awaitable<HttpResult> run(Cancellation cancel) {
    std::optional<HttpResult> out;
    for (int redirects = 0; !out; ++redirects) {
      HopRequest hop;
      out = nextHop(hop);
      if (!out) out = afterHop(co_await performHop(hop, cancel), redirects);
    }
    co_return std::move(*out);
  }

 private:
  // The call's result once a hop has ended, or none when it is a redirect to follow.
  std::optional<HttpResult> afterHop(HopResult result, int redirects) {
    // A redirect's own body is not used: one that breaks off does not stop it.
    auto location = redirectLocation(result);
    using Outcome = HopResult::Outcome;
    if (!location || (result.outcome != Outcome::Done && result.outcome != Outcome::Failed))
      return finalResult(result);
    if (redirects == 10) return failure(ErrorKind::Failed, "stopped after 10 redirects");
    return follow(result.status, *location);
  }

  // Fills in the next hop's request; the call's result when there can be none.
  std::optional<HttpResult> nextHop(HopRequest& hop) {
    if (std::chrono::steady_clock::now() >= deadline_) return failure(ErrorKind::TimedOut, kTimedOutAwaitingHeaders);
    hop.url = &current_;
    hop.method = method_;
    const bool headOnly = method_ == "HEAD";
    hop.headerLines = outgoingHeaderLines(headers_, !callerNamesCoding_ && !headOnly);
    // A body goes out whenever there is one, and a zero length for the methods that carry one; HEAD never.
    hop.sendBody = !headOnly && !bodyDropped_ && (!body_.empty() || method_ == "POST" || method_ == "PUT" || method_ == "PATCH");
    if (hop.sendBody) hop.body = body_;
    hop.keepAlive = keepAlive_;
    std::string proxy = chooseProxy(*proxyEnv_, current_.scheme, current_.hostname(), current_.effectivePort());
    if (!proxy.empty()) {
      auto parsed = parseUrl(proxy);
      if (!parsed) return failure(ErrorKind::Failed, "proxyconnect: bad proxy URL: " + parsed.error().message);
      hop.proxy = std::move(*parsed);
    }
    hop.connectionKey = connectionKey(current_, hop.proxy ? &*hop.proxy : nullptr);
    hop.deadline = deadline_;
    hop.maxBodyBytes = maxAnswerBytes_;
    return std::nullopt;
  }

  // The call's result for a hop that is not a redirect to follow.
  HttpResult finalResult(HopResult& hop) const {
    using Outcome = HopResult::Outcome;
    switch (hop.outcome) {
      case Outcome::Done: return HttpResult{toResponse(hop), std::nullopt};
      case Outcome::Cancelled: return failure(ErrorKind::Cancelled, "context canceled");
      case Outcome::TooLarge: return failure(ErrorKind::TooLarge, "answer body larger than " + sizeText(maxAnswerBytes_));
      case Outcome::TimedOut:
      case Outcome::Failed: break;
    }
    ErrorKind kind = hop.outcome == Outcome::TimedOut ? ErrorKind::TimedOut : ErrorKind::Failed;
    std::string reason = hop.errorText;
    if (kind == ErrorKind::TimedOut) reason = hop.headersDone ? kTimedOutReadingBody : kTimedOutAwaitingHeaders;
    if (!hop.headersDone || redirectLocation(hop)) return failure(kind, reason);
    // The final answer's head arrived and its body was cut off: it is handed over with what came of
    // its body, and the error says so.
    HttpResult out = failure(kind, "answer cut off after " + std::to_string(hop.body.size()) + " bytes: " + reason);
    out.response = toResponse(hop);
    return out;
  }

  // Where a hop's answer redirects to, when it is a redirect.
  static std::optional<std::string> redirectLocation(const HopResult& hop) {
    if (!hop.headersDone || !isFollowedStatus(hop.status)) return std::nullopt;
    auto value = firstHeader(hop.headers, "Location");
    if (!value || value->empty()) return std::nullopt;
    return std::string(*value);
  }

  // Moves the call on to where a redirect of that status leads; the failure when it cannot.
  std::optional<HttpResult> follow(int status, const std::string& location) {
    auto next = resolveLocation(current_, location);
    if (!next)
      return failure(ErrorKind::Failed, "failed to parse Location header " + quoteString(location) + ": " + next.error().message);
    if (next->scheme != "http" && next->scheme != "https")
      return failureAt(*next, ErrorKind::Failed, "unsupported protocol scheme " + quoteString(next->scheme));
    if (status == 301 || status == 302 || status == 303) {
      if (method_ != "GET" && method_ != "HEAD") method_ = "GET";
      bodyDropped_ = true;
    }
    removeHeader(headers_, "Referer");
    if (!(current_.scheme == "https" && next->scheme == "http")) {
      Url referer = current_;
      referer.userinfo.clear();
      headers_.emplace_back("Referer", referer.str());
    }
    // Credentials go only to the first host and its subdomains, never in clear after TLS and never to
    // another port; once dropped they stay dropped.
    if (!isDomainOrSubdomain(next->hostname(), firstHost_) || (current_.secure() && !next->secure()) ||
        current_.effectivePort() != next->effectivePort()) {
      for (auto name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) removeHeader(headers_, name);
    }
    current_ = std::move(*next);
    return std::nullopt;
  }

  // Not const, so that a call moves into its coroutine without a copy.
  std::string op_;
  std::string method_;
  Url current_;
  std::string firstHost_;
  HttpHeaders headers_;
  std::string body_;  // kept for the whole call: hops point into it
  bool bodyDropped_ = false;
  std::size_t maxAnswerBytes_;
  std::chrono::milliseconds timeLimit_;
  std::chrono::steady_clock::time_point deadline_;
  const ProxyEnv* proxyEnv_ = nullptr;
  bool callerNamesCoding_;  // then gzip is not offered
  bool keepAlive_;          // the caller did not ask for the connection to close
};

asio::awaitable<HttpResult> runCall(Call call, Cancellation cancel) {
  auto& context = asio::query(co_await asio::this_coro::executor, asio::execution::context);
  call.useProxies(asio::use_service<ProxyEnvService>(context).env);
  std::optional<HttpResult> out = call.refusal(cancel);
  if (!out) {
    // Whatever a library throws ends this call, not the caller's activity.
    try {
      out = co_await call.run(std::move(cancel));
    } catch (const std::exception& e) {
      out = call.failure(ErrorKind::Failed, e.what());
    }
  }
  co_return std::move(*out);
}

asio::awaitable<HttpResult> performRequest(HttpRequest request, std::chrono::milliseconds timeLimit,
                                           Cancellation cancel) {
  return runCall(Call(std::move(request), timeLimit), std::move(cancel));
}

}  // namespace

Result<HttpRequest> newHttpRequest(std::string method, Url url, std::string body) {
  if (!isHttpToken(method)) return fail(ErrorKind::Invalid, "invalid method " + quoteString(method));
  return HttpRequest{std::move(method), std::move(url), {}, std::move(body)};
}

Result<HttpRequest> newHttpRequest(std::string method, std::string url, std::string body) {
  if (!isHttpToken(method)) return fail(ErrorKind::Invalid, "invalid method " + quoteString(method));
  auto parsed = parseUrl(url);
  if (!parsed) return fail(ErrorKind::Invalid, "parse " + quoteString(redactUrl(url)) + ": " + parsed.error().message);
  return HttpRequest{std::move(method), std::move(*parsed), {}, std::move(body)};
}

asio::awaitable<HttpResult> httpDo(HttpRequest request, std::chrono::milliseconds timeLimit, Cancellation cancel) {
  return performRequest(std::move(request), timeLimit, std::move(cancel));
}

}  // namespace nodeclient
