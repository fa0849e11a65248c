#pragma once
// The hub's REST endpoints as the node uses them, and the records sent to or read from them.
// Every call carries "Authorization: Bearer <token>"; calls with a body also "Content-Type: application/json".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/json.h"

namespace nodeclient::hub {

inline constexpr std::string_view kHeartbeatPath = "/api/nodes/heartbeat";
inline constexpr std::string_view kRelayPath = "/api/relay";
inline constexpr std::string_view kDirectoryPath = "/api/directory";
inline constexpr std::string_view kFriendsPath = "/api/friends";
inline constexpr std::string_view kBlacklistPath = "/api/blacklist/node";
inline constexpr std::string_view kBlacklistAddPath = "/api/blacklist/node/add";
inline constexpr std::string_view kBlacklistRemovePath = "/api/blacklist/node/remove";

}  // namespace nodeclient::hub

namespace nodeclient {

struct HeartbeatHealth {
  std::string Gateway;  // "ok" or "down"
};

// The heartbeat body: {"health":{"gateway":...},"status":...,"version":...}.
struct HeartbeatPayload {
  HeartbeatHealth Health;
  std::string Status;  // "online" or "degraded"
  std::string Version;
};

// A tool invocation for another node, by node id or by contact number.
struct RelayRequest {
  int64_t ToNodeID = 0;
  std::string ContactNo;
  std::string Tool;
  json::RawJson Args;
};

struct BlacklistRequest {
  int64_t BlockedNodeID = 0;
  std::string ContactNo;
};

struct DirectoryItem {
  int64_t ID = 0;
  std::string ContactNo;
};

// The part of a directory answer that contact resolution reads.
struct DirectoryResult {
  std::vector<DirectoryItem> Items;
};

template <>
struct json::Fields<HeartbeatHealth> {
  static constexpr std::string_view name = "HeartbeatHealth";
  static constexpr auto list = std::make_tuple(field("gateway", &HeartbeatHealth::Gateway));
};

template <>
struct json::Fields<HeartbeatPayload> {
  static constexpr std::string_view name = "HeartbeatPayload";
  static constexpr auto list = std::make_tuple(field("health", &HeartbeatPayload::Health),
                                               field("status", &HeartbeatPayload::Status),
                                               field("version", &HeartbeatPayload::Version));
};

template <>
struct json::Fields<RelayRequest> {
  static constexpr std::string_view name = "RelayRequest";
  static constexpr auto list =
      std::make_tuple(field("toNodeId", &RelayRequest::ToNodeID), field("contactNo", &RelayRequest::ContactNo),
                      field("tool", &RelayRequest::Tool), field("args", &RelayRequest::Args));
};

template <>
struct json::Fields<BlacklistRequest> {
  static constexpr std::string_view name = "BlacklistRequest";
  static constexpr auto list = std::make_tuple(field("blockedNodeId", &BlacklistRequest::BlockedNodeID),
                                               field("contactNo", &BlacklistRequest::ContactNo));
};

template <>
struct json::Fields<DirectoryItem> {
  static constexpr std::string_view name = "DirectoryItem";
  static constexpr auto list =
      std::make_tuple(field("id", &DirectoryItem::ID), field("contactNo", &DirectoryItem::ContactNo));
};

template <>
struct json::Fields<DirectoryResult> {
  static constexpr std::string_view name = "DirectoryResult";
  static constexpr auto list = std::make_tuple(field("items", &DirectoryResult::Items));
};

}  // namespace nodeclient
