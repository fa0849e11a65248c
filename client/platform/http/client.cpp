#include "platform/http/client.h"

#include <boost/asio/this_coro.hpp>

#include "platform/http/transport.h"
#include "platform/http/proxy.h"
#include "platform/text/quote.h"
#include "platform/base/strings.h"
#include "platform/text/url.h"

namespace asio = boost::asio;

namespace nodeclient {

namespace {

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
    // The body no longer has the coding or the length these headers describe.
    removeHeader(response.headers, "Content-Encoding");
    removeHeader(response.headers, "Content-Length");
  }
  return response;
}

std::string sizeText(std::size_t bytes) {
  if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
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

asio::awaitable<HttpResult> performRequest(HttpRequest request, std::chrono::milliseconds timeLimit,
                                           Cancellation cancel) {
  const std::string op = opName(request.method);
  auto failure = [&op](std::string_view url, ErrorKind kind, const std::string& reason) {
    return HttpResult{std::nullopt, Error{kind, op + " " + quoteString(redactUrl(url)) + ": " + reason}};
  };
  // Whatever a library throws ends this call, not the caller's activity.
  Url current = std::move(request.url);
  try {

  if (!isHttpToken(request.method))
    co_return failure(current.str(), ErrorKind::Invalid, "invalid method " + quoteString(request.method));
  if (current.scheme != "http" && current.scheme != "https")
    co_return failure(current.str(), ErrorKind::Invalid, "unsupported protocol scheme " + quoteString(current.scheme));
  for (const auto& [name, value] : request.headers) {
    if (!isHttpToken(name))
      co_return failure(current.str(), ErrorKind::Invalid, "invalid header field name " + quoteString(name));
    if (!isValidHeaderValue(value))
      co_return failure(current.str(), ErrorKind::Invalid, "invalid header field value for " + quoteString(name));
  }
  if (cancel.raised()) co_return failure(current.str(), ErrorKind::Cancelled, "context canceled");
  if (timeLimit.count() <= 0)
    co_return failure(current.str(), ErrorKind::TimedOut,
                      "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");

  const auto deadline = std::chrono::steady_clock::now() + timeLimit;
  auto executor = co_await asio::this_coro::executor;
  const ProxyEnv& proxyEnv = asio::use_service<ProxyEnvService>(asio::query(executor, asio::execution::context)).env;
  const std::string firstHost = current.hostname();
  std::string method = std::move(request.method);
  const std::string body = std::move(request.body);  // kept for the whole call: hops point into it
  bool bodyDropped = false;
  HttpHeaders headers = std::move(request.headers);
  const bool callerNamesCoding = hasHeader(headers, "Accept-Encoding") || hasHeader(headers, "Range");

  // The connection key, worked out again only when a redirect changes the origin.
  Url keyFor;
  std::optional<Url> keyProxy;
  std::string key;
  for (int redirects = 0;; ++redirects) {
    auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0)
      co_return failure(current.str(), ErrorKind::TimedOut,
                        "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");

    HopRequest hop;
    hop.url = &current;
    hop.method = method;
    const bool headOnly = method == "HEAD";
    hop.decodeGzip = !callerNamesCoding && !headOnly;
    hop.headerLines = outgoingHeaderLines(headers, hop.decodeGzip);
    // A body goes out whenever there is one, and a zero length for the methods that carry one; HEAD never.
    hop.sendBody = !headOnly && !bodyDropped && (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH");
    if (hop.sendBody) hop.body = body;
    if (std::string proxy = chooseProxy(proxyEnv, current.scheme, current.hostname(), current.effectivePort()); !proxy.empty()) {
      auto parsedProxy = parseUrl(proxy);
      if (!parsedProxy)
        co_return failure(current.str(), ErrorKind::Failed, "proxyconnect: bad proxy URL: " + parsedProxy.error().message);
      hop.proxy = std::move(*parsedProxy);
    }
    if (key.empty() || current.host != keyFor.host || current.port != keyFor.port || current.scheme != keyFor.scheme ||
        hop.proxy != keyProxy) {
      keyFor = current;
      keyProxy = hop.proxy;
      key = connectionKey(current, hop.proxy ? &*hop.proxy : nullptr);
    }
    hop.connectionKey = key;
    hop.deadline = deadline;
    hop.maxBodyBytes = request.maxAnswerBytes;

    HopResult result = co_await performHop(std::move(hop), cancel);
    using Outcome = HopResult::Outcome;
    if (result.outcome == Outcome::Cancelled) co_return failure(current.str(), ErrorKind::Cancelled, "context canceled");
    if (result.outcome == Outcome::TooLarge)
      co_return failure(current.str(), ErrorKind::TooLarge,
                        "answer body larger than " + sizeText(request.maxAnswerBytes));

    std::optional<std::string> location;
    if (result.headersDone && isFollowedStatus(result.status)) {
      if (auto value = firstHeader(result.headers, "Location"); value && !value->empty()) location = std::string(*value);
    }

    // A redirect's own body is not used: one that breaks off does not stop the redirect.
    const bool redirectBodyBroken = location && result.outcome == Outcome::Failed;
    if (result.outcome != Outcome::Done && !redirectBodyBroken) {
      ErrorKind kind = ErrorKind::Failed;
      std::string reason = result.errorText;
      if (result.outcome == Outcome::TimedOut) {
        kind = ErrorKind::TimedOut;
        reason = result.headersDone ? "context deadline exceeded (Client.Timeout exceeded while reading body)"
                                    : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
      }
      // The answer's head arrived and it is the final one: its body was cut off. It is handed over with
      // what came of its body, and the error says so.
      const bool cutOff = result.headersDone && !location;
      if (cutOff) reason = "answer cut off after " + std::to_string(result.body.size()) + " bytes: " + reason;
      HttpResult out = failure(current.str(), kind, reason);
      if (cutOff) out.response = toResponse(result);
      co_return out;
    }
    if (!location) co_return HttpResult{toResponse(result), std::nullopt};

    if (redirects == 10) co_return failure(current.str(), ErrorKind::Failed, "stopped after 10 redirects");
    auto next = resolveLocation(current, *location);
    if (!next)
      co_return failure(current.str(), ErrorKind::Failed,
                        "failed to parse Location header " + quoteString(*location) + ": " + next.error().message);
    if (next->scheme != "http" && next->scheme != "https")
      co_return failure(next->str(), ErrorKind::Failed, "unsupported protocol scheme " + quoteString(next->scheme));

    if (result.status == 301 || result.status == 302 || result.status == 303) {
      if (method != "GET" && method != "HEAD") method = "GET";
      bodyDropped = true;
    }
    removeHeader(headers, "Referer");
    if (!(current.scheme == "https" && next->scheme == "http")) {
      Url referer = current;
      referer.userinfo.clear();
      headers.emplace_back("Referer", referer.str());
    }
    // Credentials go only to the first host and its subdomains, never in clear after TLS and never to
    // another port; once dropped they stay dropped.
    if (!isDomainOrSubdomain(next->hostname(), firstHost) || (current.secure() && !next->secure()) ||
        current.effectivePort() != next->effectivePort()) {
      for (auto name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) removeHeader(headers, name);
    }
    current = std::move(*next);
  }
  } catch (const std::exception& e) {
    co_return failure(current.str(), ErrorKind::Failed, e.what());
  }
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
