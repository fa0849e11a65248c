#include "relay/reply.h"

#include <map>

#include "platform/base/log.h"
#include "platform/base/strings.h"

namespace nodeclient {

RelayReply jsonErrorReply(int status, std::string_view message) {
  return RelayReply{.status = status,
                    .headers = {{"Content-Type", "application/json"}},
                    .body = json::toJsonLine(std::map<std::string, std::string>{{"error", std::string(message)}})};
}

RelayReply upstreamPassThrough(HttpResponse response) {
  std::string type = "application/json";
  for (auto& [name, value] : response.headers) {
    if (!equalFold(name, "Content-Type")) continue;
    // A value that could break the reply's head is never written (the HTTP client refuses such
    // answers already).
    if (!value.empty() && isValidHeaderValue(value)) type = std::move(value);
    break;
  }
  RelayReply reply{.status = response.status, .headers = {}, .body = std::move(response.body)};
  reply.headers.emplace_back("Content-Type", std::move(type));
  return reply;
}

RelayReply upstreamReply(HttpResult result) {
  if (result.response && !result.error) return upstreamPassThrough(std::move(*result.response));
  // An answer cut off part-way is not passed on: its caller could not tell it from a whole one.
  if (result.response) logLine("local relay: hub " + result.error->message);
  return jsonErrorReply(502, result.error->message);
}

RelayReply notFoundReply() {
  return RelayReply{.status = 404,
                    .headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
                    .body = "404 page not found\n"};
}

}  // namespace nodeclient
