#include "ui/history.h"

#include <gtest/gtest.h>

#include "platform/text/json.h"

using namespace nodeclient;
using namespace nodeclient::ui;
using namespace std::chrono_literals;

namespace {

using Clock = History::Clock;

status::Exchange tunnelExchange(std::string_view target, std::chrono::microseconds took = 100us) {
  return {.carrier = status::Carrier::Tunnel, .method = "GET", .target = target, .status = 200, .took = took};
}

json::Value parse(const std::string& text) {
  auto value = json::parseFirst(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value{};
}

const json::Value& get(const json::Value& object, std::string_view key) {
  for (const auto& [k, v] : object.members)
    if (k == key) return v;
  static const json::Value missing;
  ADD_FAILURE() << "no member " << key;
  return missing;
}

std::int64_t number(const json::Value& object, std::string_view key) { return std::stoll(get(object, key).text); }

}  // namespace

TEST(DisplayTarget, MasksQueryValuesAndDropsUserinfoAndFragment) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/plain/path", "/plain/path"},
      {"/x?token=abc&b=2", "/x?token=***&b=***"},
      {"/x?flag&empty=&=v&&", "/x?***&empty=&=***&&"},  // an item without "=" may be the secret itself
      {"/x?", "/x?"},
      {"/x#access_token=abc", "/x"},
      {"/x?a=1#frag", "/x?a=***"},
      {"http://user:pw@127.0.0.1:18790/friends?q=1", "http://127.0.0.1:18790/friends?q=***"},
      {"/go/https://u@example.com/p", "/go/https://example.com/p"},
      {"/a@b/c", "/a@b/c"},  // an "@" outside an authority is kept
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(displayTarget(c.in), c.want) << c.in;
}

TEST(DisplayTarget, LongPathsAreCutOnACharacterBoundary) {
  std::string exact(kPathBytes, 'a');
  EXPECT_EQ(displayTarget(exact), exact);
  EXPECT_EQ(displayTarget(exact + "b"), exact + "…");
  // A two-byte character across the bound is left out whole.
  std::string across = std::string(kPathBytes - 1, 'a') + "é";
  EXPECT_EQ(displayTarget(across), std::string(kPathBytes - 1, 'a') + "…");
}

// A tunnel request's target is kept for its report only up to a bound: what lies beyond may hold the
// "@" that ends user information, or the rest of a query value.
TEST(DisplayTarget, ATargetKeptInPartShowsNothingUnchecked) {
  std::string userinfo = "/go/http://user:" + std::string(5000, 'p') + "@host/x";
  std::string kept = status::keptForReport(userinfo);
  EXPECT_EQ(kept.size(), status::kReportedBytes + 1);
  EXPECT_EQ(displayTarget(kept), "/go/http://…");
  EXPECT_EQ(displayTarget(status::keptForReport("/q?k=" + std::string(5000, 'v'))), "/q?k=***…");
  // At the bound the authority is whole and its user information goes; one byte more and it might
  // not be.
  std::string atBound = "/go/http://" + std::string(status::kReportedBytes - 13, 'u') + "@h";
  ASSERT_EQ(atBound.size(), status::kReportedBytes);
  EXPECT_EQ(displayTarget(status::keptForReport(atBound)), "/go/http://h");
  EXPECT_EQ(displayTarget(status::keptForReport(atBound + "/x")), "/go/http://…");
}

TEST(WithoutUserinfo, EveryUrlInAText) {
  EXPECT_EQ(withoutUserinfo("dial wss://node:pw@hub.example/tunnel: refused; then ws://a@b"),
            "dial wss://hub.example/tunnel: refused; then ws://b");
  EXPECT_EQ(withoutUserinfo("Get \"http://127.0.0.1:1/health\": refused"), "Get \"http://127.0.0.1:1/health\": refused");
}

TEST(Latency, QuantilesWithinTenPercent) {
  Latency l;
  EXPECT_EQ(l.quantile(0.5), 0);
  for (int us = 1; us <= 1000; ++us) l.add(std::chrono::microseconds(us * 100));
  EXPECT_EQ(l.count(), 1000u);
  EXPECT_NEAR(l.quantile(0.5), 50'000, 5'000);
  EXPECT_NEAR(l.quantile(0.99), 99'000, 9'900);
  // Beyond the last bucket and below the first: counted, never out of range.
  Latency edges;
  edges.add(0us);
  edges.add(std::chrono::hours(1));
  EXPECT_GT(edges.quantile(0.5), 0);
  EXPECT_GT(edges.quantile(1.0), 120'000'000);
}

TEST(History, KeepsTheLast200RowsNewestFirst) {
  auto start = Clock::now();
  History h(start);
  for (int i = 1; i <= 250; ++i) h.exchangeAt(tunnelExchange("/r" + std::to_string(i)), start + 1s);
  EXPECT_EQ(h.lastId(), 250u);

  std::string out;
  h.appendRows(out, 0);
  json::Value rows = parse(out);
  ASSERT_EQ(rows.items.size(), kRows);
  EXPECT_EQ(number(rows.items.front(), "id"), 250);
  EXPECT_EQ(get(rows.items.front(), "path").text, "/r250");
  EXPECT_EQ(number(rows.items.back(), "id"), 51);

  out.clear();
  h.appendRows(out, 247);
  rows = parse(out);
  ASSERT_EQ(rows.items.size(), 3u);
  EXPECT_EQ(number(rows.items[2], "id"), 248);

  out.clear();
  h.appendRows(out, 250);
  EXPECT_EQ(out, "[]");
}

TEST(History, RowsHoldNoSecrets) {
  History h;
  h.exchangeAt({.carrier = status::Carrier::Relay,
                .route = "/friends",
                .method = "GET",
                .target = "http://me:secret@localhost/friends?q=hidden#frag",
                .status = 502,
                .bytesIn = 3,
                .bytesOut = 4},
               Clock::now());
  std::string out;
  h.appendRows(out, 0);
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
  json::Value row = std::move(parse(out).items.at(0));
  EXPECT_EQ(get(row, "kind").text, "relay");
  EXPECT_EQ(get(row, "route").text, "/friends");
  EXPECT_EQ(get(row, "path").text, "http://localhost/friends?q=***");
  EXPECT_EQ(number(row, "status"), 502);
  EXPECT_EQ(number(row, "in"), 3);
  EXPECT_EQ(number(row, "out"), 4);
}

TEST(History, MinutesCountTunnelTimeUpReconnectsAndHeartbeats) {
  auto start = Clock::now();
  History h(start);
  h.tunnelAt(true, start + 30s);    // the first connection: no reconnect
  h.heartbeatAt(status::Outcome::Ok, start + 40s);
  h.tunnelAt(false, start + 150s);  // up 30 s in minute 0, all of minute 1, 30 s of minute 2
  h.heartbeatAt(status::Outcome::Error, start + 155s);
  h.tunnelAt(true, start + 170s);   // a reconnect in minute 2, up to the end of it
  h.heartbeatAt(status::Outcome::Refused, start + 175s);

  std::string out;
  h.appendMinutes(out, start + 185s);
  json::Value minutes = parse(out);
  ASSERT_EQ(minutes.items.size(), 4u);  // minutes 3 (the current one), 2, 1, 0
  struct Want {
    std::int64_t ago, span, up, reconnects, drops;
    std::string heartbeats;
  } want[] = {
      {0, 5'000, 5'000, 0, 0, "[0,0,0]"},
      {1, 60'000, 30'000 + 10'000, 1, 1, "[0,1,1]"},
      {2, 60'000, 60'000, 0, 0, "[0,0,0]"},
      {3, 60'000, 30'000, 0, 0, "[1,0,0]"},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    const json::Value& m = minutes.items[i];
    EXPECT_EQ(number(m, "ago"), want[i].ago);
    EXPECT_EQ(number(m, "spanMs"), want[i].span) << i;
    EXPECT_EQ(number(m, "upMs"), want[i].up) << i;
    EXPECT_EQ(number(m, "reconnects"), want[i].reconnects) << i;
    EXPECT_EQ(number(m, "drops"), want[i].drops) << i;
    EXPECT_EQ(get(m, "heartbeats").raw, want[i].heartbeats) << i;
  }
  EXPECT_EQ(h.reconnectsLastHour(start + 185s), 1u);
}

TEST(History, KeepsOnlyTheLastHour) {
  auto start = Clock::now();
  History h(start);
  h.tunnelAt(true, start);
  h.tunnelAt(false, start + 1s);
  h.tunnelAt(true, start + 2s);  // a reconnect in minute 0
  h.exchangeAt(tunnelExchange("/old"), start + 3s);
  h.heartbeatAt(status::Outcome::Ok, start + 4s);

  // Two hours on, still up: the last 60 minutes, each up all through, and nothing of minute 0.
  auto now = start + 2h + 30s;
  std::string out;
  h.appendMinutes(out, now);
  json::Value minutes = parse(out);
  ASSERT_EQ(minutes.items.size(), kMinutes);
  EXPECT_EQ(number(minutes.items.front(), "upMs"), 30'000);
  for (std::size_t i = 1; i < kMinutes; ++i) {
    const json::Value& m = minutes.items[i];
    EXPECT_EQ(number(m, "upMs"), 60'000) << i;
    EXPECT_EQ(get(m, "heartbeats").raw, "[0,0,0]") << i;
    EXPECT_EQ(get(m, "tunnel").raw, "[0,0,0]") << i;
  }
  EXPECT_EQ(h.reconnectsLastHour(now), 0u);
  // The rows stay: they are bounded by count, not by age.
  EXPECT_EQ(h.lastId(), 1u);
}
