#include "tunnel/forwarder.h"

#include "platform/http/client.h"

namespace nodeclient {

std::string canonicalHeaderName(std::string_view name) {
  if (!isHttpToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

TunnelResponse errorResponse(std::string rid, const Error& error) {
  return TunnelResponse{.Type = "res",
                        .Rid = std::move(rid),
                        .Status = 502,
                        .Headers = {{"content-type", "application/json"}},
                        .Body = json::toJson(std::map<std::string, std::string>{{"error", error.message}})};
}

namespace {

// The gateway's answer as the tunnel carries it: its status, its content type and its body.
TunnelResponse tunnelAnswer(std::string rid, HttpResult result) {
  if (result.error) return errorResponse(std::move(rid), *result.error);
  TunnelResponse response;
  response.Type = "res";
  response.Rid = std::move(rid);
  response.Status = result.response->status;
  if (auto type = firstHeader(result.response->headers, "Content-Type"); type && !type->empty())
    response.Headers["content-type"] = std::string(*type);
  response.Body = std::move(result.response->body);
  return response;
}

boost::asio::awaitable<TunnelResponse> answerOf(std::string rid, boost::asio::awaitable<HttpResult> call) {
  co_return tunnelAnswer(std::move(rid), co_await std::move(call));
}

boost::asio::awaitable<TunnelResponse> ready(TunnelResponse response) { co_return response; }

}  // namespace

// Not a coroutine: the request is formed here, and only the wait for the gateway has a frame.
boost::asio::awaitable<TunnelResponse> forwardToGateway(Cancellation cancel, std::string gatewayURL,
                                                        TunnelRequest request, std::chrono::milliseconds timeLimit) {
  std::string method = request.Method.empty() ? "POST" : request.Method;
  std::string path = request.Path.empty() ? "/" : request.Path;
  if (path.front() != '/') path.insert(path.begin(), '/');

  auto formed = newHttpRequest(method, gatewayURL + path, std::move(request.Body));
  if (!formed) return ready(errorResponse(std::move(request.Rid), formed.error()));
  for (auto& [name, value] : request.Headers)
    if (!name.empty()) formed->setHeader(canonicalHeaderName(name), std::move(value));
  return answerOf(std::move(request.Rid), httpDo(std::move(*formed), timeLimit, std::move(cancel)));
}

}  // namespace nodeclient
