#pragma once
// The one place that makes an authenticated call to the hub: base URL, path and query joined, the node
// token as a bearer, the JSON content type for a body, the time limit and the cancellation. It gives
// the transport's result; what a caller makes of it is the caller's business.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/cancel.h"
#include "platform/http/http.h"
#include "platform/http/client.h"
#include "platform/text/url.h"

namespace nodeclient::hub {

struct Call {
  std::string_view method;          // "GET" or "POST"
  std::string_view path;            // one of the paths in api.h, appended to the base URL as text
  std::string query;                // appended after "?" when not empty, its bytes as they are
  std::optional<std::string> body;  // JSON, sent with "Content-Type: application/json"
  std::chrono::milliseconds limit{30'000};
};

class Client {
 public:
  Client(std::string baseURL, std::string token)
      : state_(std::make_shared<State>(State{std::move(baseURL), std::move(token), {}})) {}

  // Forms the request; fails (kind Invalid) when the base URL and path do not make a URL.
  Result<HttpRequest> form(const Call& call) const;

  // Sends a formed request.
  boost::asio::awaitable<HttpResult> send(HttpRequest request, std::chrono::milliseconds limit, Cancellation cancel) const;

  // Both: a request that cannot be formed comes back as an error result (kind Invalid).
  boost::asio::awaitable<HttpResult> call(Call call, Cancellation cancel) const;

  // The header that authenticates the node: "Authorization: Bearer <token>".
  HttpHeaders authorization() const;

  const std::string& baseURL() const { return state_->baseURL; }

 private:
  // Shared by the copies: a route hands each call a copy of its client, which costs one pointer. The
  // base URL joined with each path is parsed once (the paths are few and fixed). Used on the event
  // loop's thread only.
  struct State {
    std::string baseURL;
    std::string token;
    std::vector<std::pair<std::string, Url>> parsed;
  };
  std::shared_ptr<State> state_;
};

}  // namespace nodeclient::hub
