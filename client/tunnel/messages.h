#pragma once
// The two tunnel messages: a request from the hub and the node's answer.

#include <cstdint>
#include <map>
#include <string>

#include "platform/text/json.h"
#include "platform/ws/websocket.h"

namespace nodeclient {

struct TunnelRequest {
  std::string Type;
  std::string Rid;
  std::string Method;
  std::string Path;
  std::map<std::string, std::string> Headers;
  std::string Body;
};

struct TunnelResponse {
  std::string Type;
  std::string Rid;
  int64_t Status = 0;
  std::map<std::string, std::string> Headers;  // at most "content-type"
  std::string Body;
};

template <>
struct json::Fields<TunnelRequest> {
  static constexpr std::string_view name = "TunnelRequest";
  static constexpr auto list =
      std::make_tuple(field("type", &TunnelRequest::Type), field("rid", &TunnelRequest::Rid),
                      field("method", &TunnelRequest::Method), field("path", &TunnelRequest::Path),
                      field("headers", &TunnelRequest::Headers), field("body", &TunnelRequest::Body));
};

template <>
struct json::Fields<TunnelResponse> {
  static constexpr std::string_view name = "TunnelResponse";
  static constexpr auto list =
      std::make_tuple(field("type", &TunnelResponse::Type), field("rid", &TunnelResponse::Rid),
                      field("status", &TunnelResponse::Status), field("headers", &TunnelResponse::Headers),
                      field("body", &TunnelResponse::Body));
};

// The answer as one tunnel message (its JSON and a final line feed), produced in pieces: the body is
// escaped a slice at a time, so a large answer is never held twice and never holds the loop for long.
MessageProducer responseProducer(TunnelResponse response);

// The size of that message in all, found by escaping the body a slice at a time (a pass over it).
std::size_t messageSize(const TunnelResponse& response);

// The most that size can be for an answer with a body of this length (each byte escaped to six),
// found without reading the body.
std::size_t largestMessageSize(const TunnelResponse& response);

}  // namespace nodeclient
