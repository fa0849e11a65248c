#include "relay/handlers.h"

#include "hub/api.h"
#include "platform/form.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/strings.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kRelayTimeLimit = 120s;
constexpr std::chrono::milliseconds kLookupTimeLimit = 15s;
constexpr std::chrono::milliseconds kProxyTimeLimit = 30s;
constexpr std::string_view kDefaultTool = "sessions_send";

std::string hubURL(const RuntimeConfig& rt, std::string_view path) {
  return std::string(stripTrailingSlashes(rt.BaseURL)) + std::string(path);
}

// Sends a request formed from method, URL and body with the node token (and the JSON content type when
// there is a body); the reply is the hub's answer passed through, or a 502 with the client's error text.
asio::awaitable<RelayReply> callHub(const RuntimeConfig& rt, std::string_view method, std::string url,
                                    std::optional<std::string> body, std::chrono::milliseconds limit,
                                    const Cancellation& cancel) {
  auto request = newHttpRequest(std::string(method), std::move(url), body.value_or(""));
  if (!request) co_return jsonErrorReply(502, request.error().message);
  request->setHeader("Authorization", hub::bearer(rt.Token));
  if (body) request->setHeader("Content-Type", "application/json");
  co_return upstreamReply(co_await httpDo(std::move(*request), limit, cancel));
}

}  // namespace

asio::awaitable<Result<int64_t>> resolveNodeIDByContactNo(const Cancellation& ctx, const RuntimeConfig& rt,
                                                          std::string contactNo) {
  std::string contact(trimSpace(contactNo));
  if (contact.empty()) co_return fail("contact is required");
  auto request = newHttpRequest("GET", hubURL(rt, hub::kDirectoryPath) + "?q=" + formEscape(contact));
  if (!request) co_return std::unexpected(request.error());
  request->setHeader("Authorization", hub::bearer(rt.Token));
  HttpResult result = co_await httpDo(std::move(*request), kLookupTimeLimit, ctx);
  if (!result.response) co_return std::unexpected(*result.error);
  if (result.response->status < 200 || result.response->status > 299) co_return fail("contact not found");
  if (result.error) co_return std::unexpected(*result.error);  // the body was cut off

  auto directory = json::decode<DirectoryResult>(result.response->body);
  if (!directory) co_return std::unexpected(directory.error());
  if (directory->Items.empty()) co_return fail("contact not found");
  for (const auto& item : directory->Items)
    if (item.ContactNo == contact) co_return item.ID;
  co_return directory->Items.front().ID;
}

RouteHandler relayHandler(RuntimeConfig rt) {
  return [rt = std::move(rt)](RelayHttpRequest& req) -> asio::awaitable<RelayReply> {
    if (req.method != "POST") co_return jsonErrorReply(405, "method not allowed");
    auto body = readBody<RelayRequest>(req.body);
    if (!body) co_return jsonErrorReply(400, "invalid body");
    RelayRequest record = std::move(*body);
    record.ContactNo = std::string(trimSpace(record.ContactNo));

    if (record.ToNodeID < 1) {
      if (record.ContactNo.empty()) co_return jsonErrorReply(400, "missing fields");
      auto id = co_await resolveNodeIDByContactNo(req.cancel, rt, record.ContactNo);
      if (!id) co_return jsonErrorReply(404, "contact not found");
      record.ToNodeID = *id;
    }

    std::string tool(trimSpace(record.Tool));
    if (tool.empty()) tool = record.Tool = kDefaultTool;
    logLine("local relay toNodeId=" + std::to_string(record.ToNodeID) + " contactNo=" + record.ContactNo +
            " tool=" + tool);
    co_return co_await callHub(rt, "POST", hubURL(rt, hub::kRelayPath), json::toJson(record), kRelayTimeLimit,
                               req.cancel);
  };
}

std::string directoryQuery(std::string_view rawQuery) {
  FormValues values = parseQuery(rawQuery);
  std::string contact(trimSpace(firstValue(values, "contactNo")));
  if (!contact.empty() && trimSpace(firstValue(values, "q")).empty() &&
      trimSpace(firstValue(values, "keyword")).empty())
    values["q"] = {contact};
  return encodeQuery(values);
}

RouteHandler proxyHandler(RuntimeConfig rt, ProxyMember member) {
  return [rt = std::move(rt), member](RelayHttpRequest& req) -> asio::awaitable<RelayReply> {
    if (req.method != member.method) co_return jsonErrorReply(405, "method not allowed");

    std::optional<std::string> body;
    if (member.blacklistBody) {
      auto record = readBody<BlacklistRequest>(req.body);
      if (!record) co_return jsonErrorReply(400, "invalid body");
      record->ContactNo = std::string(trimSpace(record->ContactNo));
      if (record->BlockedNodeID == 0 && record->ContactNo.empty()) co_return jsonErrorReply(400, "missing fields");
      body = json::toJson(*record);
    }

    std::string query;
    switch (member.query) {
      case QueryForwarding::Directory: query = directoryQuery(req.rawQuery); break;
      case QueryForwarding::Raw: query = req.rawQuery; break;
      case QueryForwarding::Dropped: break;
    }
    std::string url = hubURL(rt, member.upstreamPath);
    if (!query.empty()) url += "?" + query;
    if (!member.logPrefix.empty()) logLine(std::string(member.logPrefix) + query);

    co_return co_await callHub(rt, member.method, std::move(url), std::move(body), kProxyTimeLimit, req.cancel);
  };
}
