#include "hub/client.h"

#include "platform/text/form.h"

namespace nodeclient::hub {

Result<HttpRequest> Client::form(const Call& call) const {
  const Url* url = nullptr;
  for (const auto& [path, parsed] : state_->parsed)
    if (path == call.path) url = &parsed;
  if (!url) {
    // Formed once to check it, then kept.
    auto first = newHttpRequest(std::string(call.method), state_->baseURL + std::string(call.path));
    if (!first) return first;
    state_->parsed.emplace_back(std::string(call.path), std::move(first->url));
    url = &state_->parsed.back().second;
  }
  auto request = newHttpRequest(std::string(call.method), *url, call.body.value_or(""));
  if (!request) return request;
  // The query is added after parsing, so that every byte of it ("#" included) reaches the hub.
  // Blanks and control bytes cannot stand on a request line; every other byte goes as it is.
  if (!call.query.empty()) request->url.target += "?" + percentEncode(call.query, kQueryKeep);
  request->setHeader("Authorization", "Bearer " + state_->token);
  if (call.body) request->setHeader("Content-Type", "application/json");
  return request;
}

boost::asio::awaitable<HttpResult> Client::send(HttpRequest request, std::chrono::milliseconds limit,
                                                Cancellation cancel) const {
  return httpDo(std::move(request), limit, std::move(cancel));
}

namespace {

boost::asio::awaitable<HttpResult> failedCall(Error error) { co_return HttpResult{std::nullopt, std::move(error)}; }

}  // namespace

// Not a coroutine itself: a formed request goes straight to the HTTP client.
boost::asio::awaitable<HttpResult> Client::call(Call call, Cancellation cancel) const {
  auto request = form(call);
  if (!request) return failedCall(request.error());
  return httpDo(std::move(*request), call.limit, std::move(cancel));
}

HttpHeaders Client::authorization() const { return {{"Authorization", "Bearer " + state_->token}}; }

}  // namespace nodeclient::hub
