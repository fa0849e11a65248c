#include "supervise/page.h"

#include <gtest/gtest.h>

#include "platform/test_support.h"
#include "relay/routes.h"
#include "status/status.h"
#include "ui/history.h"

using namespace nodeclient;

namespace {

RelayReply serve(std::shared_ptr<const std::vector<Route>> routes, std::string method, std::string target) {
  HttpServerRequest request{.method = std::move(method), .target = std::move(target), .headers = {{"Host", "127.0.0.1"}}};
  return test::runOnLoop(dispatch(std::move(routes), true, std::move(request)));
}

}  // namespace

// The page's requests are neither relay traffic nor rows of the history it shows; the relay's own are.
TEST(PageRoutes, ServedBesideTheRelayRoutesAndNotCounted) {
  RuntimeConfig rt;
  rt.RelayAddr = "127.0.0.1:18790";
  auto routes = std::make_shared<const std::vector<Route>>(relayRoutesWithPage(rt));
  registerRouteCounters(*routes);
  recordTrafficForPage();
  std::uint64_t rowsBefore = ui::history().lastId();

  struct Case {
    std::string method, target;
    int status;
  } cases[] = {
      {"GET", "/ui", 200}, {"HEAD", "/ui/app.js", 200}, {"GET", "/ui/data?since=0", 200},
      {"POST", "/ui", 405}, {"DELETE", "/ui/data", 405},
  };
  for (const auto& c : cases) EXPECT_EQ(serve(routes, c.method, c.target).status, c.status) << c.method << " " << c.target;
  EXPECT_EQ(ui::history().lastId(), rowsBefore);
  EXPECT_FALSE(status::node().relayRequests.contains("/ui"));

  // Part of the relay's routing as before: no prefix matches, and every other path is relay traffic.
  EXPECT_EQ(serve(routes, "GET", "/ui/").status, 404);
  EXPECT_EQ(serve(routes, "GET", "/").status, 404);
  EXPECT_EQ(serve(routes, "GET", "/health?x=1").status, 200);
  EXPECT_EQ(ui::history().lastId(), rowsBefore + 3);
  std::string rows;
  ui::history().appendRows(rows, rowsBefore);
  EXPECT_NE(rows.find(R"("route":"/health","method":"GET","path":"/health?x=***","status":200)"), std::string::npos) << rows;
  EXPECT_NE(rows.find(R"("route":"other","method":"GET","path":"/ui/","status":404)"), std::string::npos) << rows;
}
