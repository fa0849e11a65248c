/*
 * Carries out one HTTP call as a chain of hops. httpDo passes the call to guardedRequest, which
 * turns exceptions into an error result, and that awaits performRequest, where the request is
 * checked and the redirect loop runs. Each turn of the loop chooses a proxy, builds the header
 * lines and awaits performHop, until an answer needs no further hop or something fails. URL,
 * method, headers and the dropped-body flag change from hop to hop, while the body text and the
 * deadline are fixed once for the whole call.
 */
#include "platform/http_client.h"

#include "platform/http_engine.h"
#include "platform/http_proxy.h"
#include "platform/quote.h"
#include "platform/strings.h"
#include "platform/url.h"

namespace asio = boost::asio;

namespace nodeclient {

namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isFollowedStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The operation name in error texts: the method with its first letter in upper case, the rest lower.
std::string opName(std::string_view method) {
  std::string op = toLowerAscii(method);
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 32);
  return op;
}

// The caller's headers in curl's syntax, with curl's own additions suppressed.
std::vector<std::string> headerLines(const HttpHeaders& headers, bool offerGzip) {
  std::vector<std::string> lines;
  lines.reserve(headers.size() + 6);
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
    std::string line = name;
    // curl sends a line "Name;" as a header with an empty value, whereas "Name:" with nothing
    // after it would remove the header.
    if (value.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += value;
    }
    lines.push_back(std::move(line));
  }
  if (!userAgent) lines.push_back("User-Agent: " + std::string(kDefaultUserAgent));
  if (offerGzip) lines.push_back("Accept-Encoding: gzip");
  // Keep curl from adding headers of its own.
  if (!accept) lines.push_back("Accept:");
  if (!contentType) lines.push_back("Content-Type:");
  // Without this curl may announce a larger body with Expect: 100-continue and wait for an interim
  // answer before sending it.
  if (!expect) lines.push_back("Expect:");
  if (!proxyConnection) lines.push_back("Proxy-Connection:");
  return lines;
}

// Moves headers and body out of hop, so nothing may read them from hop afterwards.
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
  // Whole multiples of 1048576 are shown in MiB: 10485760 gives "10 MiB", 1500000 gives "1500000
  // bytes". Zero is such a multiple too and gives "0 MiB".
  if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

asio::awaitable<HttpResult> performRequest(HttpRequest request, std::chrono::milliseconds timeLimit,
                                           Cancellation cancel) {
  const std::string op = opName(request.method);
  auto failure = [&op](std::string_view url, ErrorKind kind, const std::string& reason) {
    return HttpResult{std::nullopt, Error{kind, op + " " + quoteString(redactUrl(url)) + ": " + reason}};
  };

  Url current = std::move(request.url);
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

  // One fixed end for the whole chain: each hop gets what is left of it, so redirects cannot
  // stretch the limit.
  const auto deadline = std::chrono::steady_clock::now() + timeLimit;
  const ProxyEnv proxyEnv = proxyEnvFromProcess();
  const std::string firstHost = current.hostname();
  std::string method = std::move(request.method);
  const std::string body = std::move(request.body);  // kept for the whole call: hops point into it
  bool bodyDropped = false;
  HttpHeaders headers = std::move(request.headers);
  // Decided once, from the caller's own headers. The answer to a Range may be a slice from the
  // middle of a coded stream, which could not be decoded by itself.
  const bool callerNamesCoding = hasHeader(headers, "Accept-Encoding") || hasHeader(headers, "Range");

  for (int redirects = 0;; ++redirects) {
    // Rounded up, so 0.3 ms left becomes 1 ms and not 0, which curl would take as no time limit at
    // all.
    auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0)
      co_return failure(current.str(), ErrorKind::TimedOut,
                        "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");

    HopRequest hop;
    hop.url = current.str();
    hop.proxy = chooseProxy(proxyEnv, current.scheme, current.hostname(), current.effectivePort());
    // Through a plain-HTTP proxy the request line carries the absolute URL, otherwise the target alone.
    hop.requestTarget = current.target;
    // An https URL goes through a CONNECT tunnel instead, where the server itself reads the
    // request line, so it keeps the bare target.
    if (!hop.proxy.empty() && current.scheme == "http")
      hop.requestTarget = current.scheme + "://" + current.hostAndPort() + current.target;
    hop.method = method;
    hop.headOnly = method == "HEAD";
    hop.decodeGzip = !callerNamesCoding && !hop.headOnly;
    hop.headerLines = headerLines(headers, hop.decodeGzip);
    // curl cannot send a body with HEAD (which has no defined meaning anyway): it is left out.
    hop.sendBody = !hop.headOnly && !bodyDropped && (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH");
    if (hop.sendBody) hop.body = body;
    hop.timeoutMs = static_cast<long>(remaining.count());
    hop.maxBodyBytes = request.maxAnswerBytes;

    HopResult result = co_await performHop(std::move(hop), cancel);
    using Outcome = HopResult::Outcome;
    if (result.outcome == Outcome::Cancelled) co_return failure(current.str(), ErrorKind::Cancelled, "context canceled");
    // Tested before a redirect is considered, so an oversized body on a 302 ends the call as well,
    // and no partial answer is handed over.
    if (result.outcome == Outcome::TooLarge)
      co_return failure(current.str(), ErrorKind::TooLarge,
                        "answer body larger than " + sizeText(request.maxAnswerBytes));

    std::optional<std::string> location;
    if (result.headersDone && isFollowedStatus(result.status)) {
      // With a missing or empty Location the 3xx answer counts as the final one and goes to the
      // caller as it is.
      if (auto value = firstHeader(result.headers, "Location"); value && !value->empty()) location = std::string(*value);
    }

    if (result.outcome != Outcome::Done) {
      ErrorKind kind = ErrorKind::Failed;
      std::string reason = result.errorText;
      if (result.outcome == Outcome::TimedOut) {
        kind = ErrorKind::TimedOut;
        reason = result.headersDone ? "context deadline exceeded (Client.Timeout exceeded while reading body)"
                                    : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
      }
      HttpResult out = failure(current.str(), kind, reason);
      // The answer's head arrived and it is the final one: hand it over with what came of its body.
      if (result.headersDone && !location) out.response = toResponse(result);
      co_return out;
    }
    if (!location) co_return HttpResult{toResponse(result), std::nullopt};

    // redirects counts those already followed: the first hop runs with 0 and the eleventh with 10,
    // so ten are followed and one more fails.
    if (redirects == 10) co_return failure(current.str(), ErrorKind::Failed, "stopped after 10 redirects");
    auto next = resolveLocation(current, *location);
    if (!next)
      co_return failure(current.str(), ErrorKind::Failed,
                        "failed to parse Location header " + quoteString(*location) + ": " + next.error().message);
    // Checked before next becomes current, so a redirect to an ftp URL never reaches performHop().
    // The error names the target, not the URL that sent it.
    if (next->scheme != "http" && next->scheme != "https")
      co_return failure(next->str(), ErrorKind::Failed, "unsupported protocol scheme " + quoteString(next->scheme));

    if (result.status == 301 || result.status == 302 || result.status == 303) {
      if (method != "GET" && method != "HEAD") method = "GET";
      // Stays set for the rest of the chain: a POST answered with 303 and then 307 goes on as a
      // GET without body, although a 307 alone would repeat both.
      bodyDropped = true;
    }
    // The caller's own Referer, or the one from the last hop, gives way to the new one; a step
    // from https to http sends none.
    removeHeader(headers, "Referer");
    if (!(current.scheme == "https" && next->scheme == "http")) {
      Url referer = current;
      // A user name and password in the URL must not reach the next server through the Referer.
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

asio::awaitable<HttpResult> guardedRequest(HttpRequest request, std::chrono::milliseconds timeLimit,
                                           Cancellation cancel) {
  // Both texts are made before the request is moved away, because the handler below still needs
  // them.
  std::string op = opName(request.method), url = redactUrl(request.url.str());
  try {
    co_return co_await performRequest(std::move(request), timeLimit, std::move(cancel));
  } catch (const std::exception& e) {
    co_return HttpResult{std::nullopt, Error{ErrorKind::Failed, op + " " + quoteString(url) + ": " + e.what()}};
  }
}

}  // namespace

Result<HttpRequest> newHttpRequest(std::string method, std::string url, std::string body) {
  if (!isHttpToken(method)) return fail(ErrorKind::Invalid, "invalid method " + quoteString(method));
  auto parsed = parseUrl(url);
  if (!parsed) return fail(ErrorKind::Invalid, "parse " + quoteString(redactUrl(url)) + ": " + parsed.error().message);
  return HttpRequest{std::move(method), std::move(*parsed), {}, std::move(body)};
}

// Not a coroutine itself: it moves its arguments into the frame of guardedRequest(), so they are
// owned there however late the result is awaited. Nothing runs before that, and the time limit
// starts counting then too.
asio::awaitable<HttpResult> httpDo(HttpRequest request, std::chrono::milliseconds timeLimit, Cancellation cancel) {
  return guardedRequest(std::move(request), timeLimit, std::move(cancel));
}

}  // namespace nodeclient
