/*
 * Forwards local calls to the hub and turns each outcome into a local reply. A handler factory
 * keeps a hub client and starts a coroutine per request; that coroutine checks the method, reads
 * and checks the body where one is needed, builds a hub::Call with a time limit and hands the
 * finished result to upstreamReply. Bad input ends in a 4xx before the forwarding call is made.
 * The request's cancel is passed to the hub calls, so they learn that the caller has gone.
 */
#include "relay/handlers.h"

#include "hub/api.h"
#include "platform/text/form.h"
#include "platform/base/log.h"
#include "platform/base/offload.h"
#include "platform/base/strings.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace nodeclient {

namespace {

constexpr std::chrono::milliseconds kRelayTimeLimit = 120s;
// Separate from the relay limit: a relay by contact number may wait up to 15 s for the lookup and
// then up to 120 s for the relay itself.
constexpr std::chrono::milliseconds kLookupTimeLimit = 15s;
constexpr std::chrono::milliseconds kProxyTimeLimit = 30s;
constexpr std::string_view kDefaultTool = "sessions_send";

// Reads a body into a record (the first JSON value only); a large body is read off the loop.
template <json::Record R>
asio::awaitable<Result<R>> readBody(std::string body) {
  // Read before body is moved into the closure, after which its length can no longer be relied on.
  std::size_t size = body.size();
  auto decode = [body = std::move(body)] { return json::decode<R>(body); };
  co_return co_await offloadIfLarge(size, std::move(decode));
}

}  // namespace

asio::awaitable<Result<int64_t>> resolveNodeIDByContactNo(Cancellation ctx, hub::Client hub, std::string contactNo) {
  std::string contact(trimSpace(contactNo));
  if (contact.empty()) co_return fail("contact is required");
  hub::Call call{.method = "GET", .path = hub::kDirectoryPath, .query = "q=" + formEscape(contact), .limit = kLookupTimeLimit};
  HttpResult result = co_await hub.call(std::move(call), std::move(ctx));
  if (!result.response) co_return std::unexpected(*result.error);
  // The status is judged before result.error, so a 404 whose body was cut off still gives "contact
  // not found".
  if (result.response->status < 200 || result.response->status > 299) co_return fail("contact not found");
  if (result.error) co_return std::unexpected(*result.error);  // the body was cut off

  auto directory = json::decode<DirectoryResult>(result.response->body);
  if (!directory) co_return std::unexpected(directory.error());
  if (directory->Items.empty()) co_return fail("contact not found");
  // An exact match wins over the order of the answer: for "12" with items "123" and "12", the
  // second item's ID is returned. With "123" alone, its ID is taken.
  for (const auto& item : directory->Items)
    if (item.ContactNo == contact) co_return item.ID;
  co_return directory->Items.front().ID;
}

namespace {

// "/relay": the caller's record, with the tool defaulted and a contact resolved to a node id.
asio::awaitable<RelayReply> relayCall(hub::Client hub, RelayHttpRequest req) {
  if (req.method != "POST") co_return jsonErrorReply(405, "method not allowed");
  auto body = co_await readBody<RelayRequest>(std::move(req.body));
  if (!body) co_return jsonErrorReply(400, "invalid body");
  RelayRequest record = std::move(*body);
  record.ContactNo = std::string(trimSpace(record.ContactNo));

  // A node id of 1 or more wins and the contact number is not looked up; 0 or a negative id counts
  // as absent.
  if (record.ToNodeID < 1) {
    if (record.ContactNo.empty()) co_return jsonErrorReply(400, "missing fields");
    auto id = co_await resolveNodeIDByContactNo(req.cancel, hub, record.ContactNo);
    // The lookup's own error text is not passed on: a timeout gives this same 404.
    if (!id) co_return jsonErrorReply(404, "contact not found");
    record.ToNodeID = *id;
  }

  std::string tool(trimSpace(record.Tool));
  // A blank name is replaced in the record too. Any other name is sent as received, and only the
  // logged copy is trimmed.
  if (tool.empty()) tool = record.Tool = kDefaultTool;
  logLine("local relay toNodeId=" + std::to_string(record.ToNodeID) + " contactNo=" + record.ContactNo +
          " tool=" + tool);
  // The length of Args decides whether encoding leaves the loop; it must be read before record
  // moves into the closure.
  std::size_t size = record.Args.text.size();
  auto encode = [record = std::move(record)] { return json::toJson(record); };
  std::string upstream = co_await offloadIfLarge(size, std::move(encode));
  hub::Call call{.method = "POST", .path = hub::kRelayPath, .body = std::move(upstream), .limit = kRelayTimeLimit};
  HttpResult result = co_await hub.call(std::move(call), req.cancel);
  co_return upstreamReply(std::move(result));
}

}  // namespace

// Route handlers are plain functions that hand their state by value to a coroutine: a coroutine lambda
// would reach its captures through the closure, which the coroutine may outlive.
RouteHandler relayHandler(hub::Client hub) {
  // The closure keeps the client as long as the route lives, and each request copies it into
  // relayCall's own frame.
  return [hub = std::move(hub)](RelayHttpRequest req) { return relayCall(hub, std::move(req)); };
}

std::string directoryQuery(std::string_view rawQuery) {
  FormValues values = parseQuery(rawQuery);
  std::string contact(trimSpace(firstValue(values, "contactNo")));
  // Only the copy put in "q" is trimmed: "contactNo=+123+" becomes "contactNo=+123+&q=123".
  if (!contact.empty() && trimSpace(firstValue(values, "q")).empty() &&
      trimSpace(firstValue(values, "keyword")).empty())
    values["q"] = {contact};
  return encodeQuery(values);
}

namespace {

asio::awaitable<RelayReply> proxyCall(hub::Client hub, ProxyMember member, RelayHttpRequest req) {
  if (req.method != member.method) co_return jsonErrorReply(405, "method not allowed");

  // Stays unset for members without a blacklist body, so a body sent with a GET is not forwarded.
  std::optional<std::string> body;
  if (member.blacklistBody) {
    auto record = co_await readBody<BlacklistRequest>(std::move(req.body));
    if (!record) co_return jsonErrorReply(400, "invalid body");
    record->ContactNo = std::string(trimSpace(record->ContactNo));
    if (record->BlockedNodeID == 0 && record->ContactNo.empty()) co_return jsonErrorReply(400, "missing fields");
    // Encoded from the checked record, so the hub gets the trimmed contact number rather than the
    // caller's text.
    body = json::toJson(*record);
  }

  std::string query;
  switch (member.query) {
    case QueryForwarding::Directory: query = directoryQuery(req.rawQuery); break;
    case QueryForwarding::Raw: query = req.rawQuery; break;
    case QueryForwarding::Dropped: break;
  }
  // Logs the query as it is forwarded, after the directory rewrite, and before it is moved into
  // the call.
  if (!member.logPrefix.empty()) logLine({member.logPrefix, query});

  hub::Call call{.method = member.method,
                 .path = member.upstreamPath,
                 .query = std::move(query),
                 .body = std::move(body),
                 .limit = kProxyTimeLimit};
  HttpResult result = co_await hub.call(std::move(call), req.cancel);
  co_return upstreamReply(std::move(result));
}

}  // namespace

// The member holds string views and is kept by the handler, so the text behind them must outlive
// it, as string literals do.
RouteHandler proxyHandler(hub::Client hub, ProxyMember member) {
  return [hub = std::move(hub), member = std::move(member)](RelayHttpRequest req) {
    return proxyCall(hub, member, std::move(req));
  };
}

}  // namespace nodeclient
