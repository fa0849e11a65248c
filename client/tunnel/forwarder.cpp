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

boost::asio::awaitable<TunnelResponse> forwardToGateway(Cancellation cancel, std::string gatewayURL,
                                                        TunnelRequest request, std::chrono::milliseconds timeLimit) {
  std::string method = request.Method.empty() ? "POST" : request.Method;
  std::string path = request.Path.empty() ? "/" : request.Path;
  if (path.front() != '/') path.insert(path.begin(), '/');

  auto formed = newHttpRequest(method, gatewayURL + path, std::move(request.Body));
  if (!formed) co_return errorResponse(std::move(request.Rid), formed.error());
  for (auto& [name, value] : request.Headers)
    if (!name.empty()) formed->setHeader(canonicalHeaderName(name), std::move(value));

  HttpResult result = co_await httpDo(std::move(*formed), timeLimit, std::move(cancel));
  if (result.error) co_return errorResponse(std::move(request.Rid), *result.error);

  TunnelResponse response;
  response.Type = "res";
  response.Rid = std::move(request.Rid);
  response.Status = result.response->status;
  if (auto type = firstHeader(result.response->headers, "Content-Type"); type && !type->empty())
    response.Headers["content-type"] = std::string(*type);
  response.Body = std::move(result.response->body);
  co_return response;
}

}  // namespace nodeclient
