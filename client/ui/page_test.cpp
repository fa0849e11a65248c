#include "ui/page.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/text/json.h"
#include "ui/assets.h"

using namespace nodeclient;
using namespace nodeclient::ui;

namespace {

std::string header(const HttpServerReply& r, std::string_view name) {
  auto v = firstHeader(r.headers, name);
  return v ? std::string(*v) : std::string();
}

const json::Value& get(const json::Value& object, std::string_view key) {
  for (const auto& [k, v] : object.members)
    if (k == key) return v;
  static const json::Value missing;
  ADD_FAILURE() << "no member " << key;
  return missing;
}

}  // namespace

TEST(Page, EveryPathServedUnderAStrictPolicy) {
  for (std::string_view path : pagePaths()) {
    auto reply = pageReply(path, "");
    ASSERT_TRUE(reply) << path;
    EXPECT_EQ(reply->status, 200) << path;
    EXPECT_FALSE(reply->body.empty()) << path;
    std::string policy = header(*reply, "Content-Security-Policy");
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << path;
    EXPECT_NE(policy.find("script-src 'self';"), std::string::npos) << path;
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << path;
    EXPECT_EQ(policy.find("unsafe"), std::string::npos) << path;
    EXPECT_EQ(header(*reply, "X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(header(*reply, "Cross-Origin-Resource-Policy"), "same-origin") << path;
  }
  for (std::string_view other : {"/ui/", "/ui/app", "/ui/data/x", "/"}) EXPECT_FALSE(pageReply(other, "")) << other;
}

// The policy allows no inline script or style: the page must need none, and must load only its own
// parts.
TEST(Page, NeedsNothingThePolicyRefuses) {
  std::string page = pageReply("/ui", "")->body;
  EXPECT_EQ(page.find("<style"), std::string::npos);
  EXPECT_EQ(page.find(" style="), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_FALSE(std::regex_search(page, std::regex(R"re(<[^>]*\son[a-z]+=)re")));  // no onload= and the like
  std::regex reference(R"re((src|href)="([^"]*)")re");
  std::vector<std::string_view> paths = pagePaths();
  int references = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), reference); it != std::sregex_iterator(); ++it) {
    std::string target = (*it)[2];
    EXPECT_NE(std::find(paths.begin(), paths.end(), target), paths.end()) << target;
    ++references;
  }
  EXPECT_EQ(references, 3);
}

TEST(Page, DataShowsStateWithoutUserinfo) {
  status::Node n;
  n.version = "1.0.0";
  n.tunnel.connections = 2;
  n.tunnel.lastError = "dial wss://node:pw@hub.example/tunnel: refused";
  n.gateway.known = true;
  n.gateway.lastError = "Get \"http://gw:secret@127.0.0.1:18789/health\": refused";
  n.heartbeat.sent = true;
  n.heartbeat.lastOutcome = status::Outcome::Refused;
  n.heartbeat.outcome = "status 401";
  History h;
  h.exchangeAt({.method = "GET", .target = "/a", .status = 200}, History::Clock::now());
  h.exchangeAt({.method = "GET", .target = "/b", .status = 200}, History::Clock::now());

  std::string body = renderData(n, h, 1, History::Clock::now());
  ASSERT_TRUE(body.ends_with("}\n"));
  EXPECT_EQ(body.find("pw@"), std::string::npos) << body;
  EXPECT_EQ(body.find("secret"), std::string::npos) << body;
  auto data = json::parseFirst(body);
  ASSERT_TRUE(data) << body;
  const json::Value& tunnel = get(*data, "tunnel");
  EXPECT_EQ(get(tunnel, "state").text, "reconnecting");
  EXPECT_EQ(get(tunnel, "lastError").text, "dial wss://hub.example/tunnel: refused");
  EXPECT_EQ(get(get(*data, "gateway"), "healthy").kind, json::Value::Kind::Bool);
  EXPECT_EQ(get(get(*data, "heartbeat"), "result").text, "refused");
  EXPECT_EQ(get(*data, "ready").boolean, false);
  EXPECT_EQ(get(*data, "notReady").text, "tunnel not connected");
  EXPECT_EQ(get(*data, "last").text, "2");
  ASSERT_EQ(get(*data, "rows").items.size(), 1u);  // only the row after "since"
  EXPECT_EQ(get(get(*data, "rows").items[0], "path").text, "/b");
}
