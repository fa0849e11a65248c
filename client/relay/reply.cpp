#include "relay/reply.h"

#include <map>

namespace nodeclient {

RelayReply jsonErrorReply(int status, std::string_view message) {
  return RelayReply{.status = status,
                    .headers = {{"Content-Type", "application/json"}},
                    .body = json::toJsonLine(std::map<std::string, std::string>{{"error", std::string(message)}})};
}

RelayReply upstreamPassThrough(HttpResponse response) {
  auto type = firstHeader(response.headers, "Content-Type");
  return RelayReply{.status = response.status,
                    .headers = {{"Content-Type", type && !type->empty() ? std::string(*type) : "application/json"}},
                    .body = std::move(response.body)};
}

RelayReply upstreamReply(HttpResult result) {
  if (result.response) return upstreamPassThrough(std::move(*result.response));
  return jsonErrorReply(502, result.error->message);
}

RelayReply notFoundReply() {
  return RelayReply{.status = 404,
                    .headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
                    .body = "404 page not found\n"};
}

}  // namespace nodeclient
