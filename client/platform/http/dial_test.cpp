/*
 * Checks the address lookup, the TCP connect and the shared TLS context by the endpoints and
 * failures they report. The coroutines go through runOnLoop, which hands their result back, so the
 * tests read as plain sequential code. The lookups here need no name server: literals, loopback
 * names and an already raised cancellation are settled before a resolver is made.
 */
#include "platform/http/dial.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/this_coro.hpp>
#include <sstream>

#include "platform/test_support.h"

using namespace nodeclient;
using namespace nodeclient::test;
namespace asio = boost::asio;

namespace {

// host and cancel are parameters of the lambda, not captures: the coroutine frame then owns them,
// whatever becomes of the lambda object.
std::expected<Endpoints, DialFailure> lookup(std::string host, Cancellation cancel = {}) {
  return runOnLoop([](std::string host, Cancellation cancel) -> asio::awaitable<std::expected<Endpoints, DialFailure>> {
    co_return co_await lookupHost(host, "8080", std::chrono::steady_clock::now() + 2s, cancel);
  }(std::move(host), std::move(cancel)));
}

std::vector<std::string> texts(const Endpoints& endpoints) {
  std::vector<std::string> out;
  for (const auto& e : endpoints) {
    std::ostringstream s;
    s << e;
    out.push_back(s.str());
  }
  return out;
}

}  // namespace

// IP literals and loopback names are answered without asking the resolver.
TEST(Dial, LookupWithoutTheResolver) {
  struct Case {
    std::string host;
    std::vector<std::string> endpoints;
  } cases[] = {
      {"127.0.0.1", {"127.0.0.1:8080"}},
      {"::1", {"[::1]:8080"}},
      {"localhost", {"127.0.0.1:8080", "[::1]:8080"}},
      {"App.LocalHost", {"127.0.0.1:8080", "[::1]:8080"}},
  };
  for (const auto& c : cases) {
    auto got = lookup(c.host);
    ASSERT_TRUE(got) << c.host << ": " << got.error().text;
    EXPECT_EQ(texts(*got), c.endpoints) << c.host;
  }
}

TEST(Dial, RaisedCancellationEndsALookup) {
  Cancellation cancel;
  cancel.raise();
  // Neither a literal nor a loopback name, so the lookup gets as far as its cancellation check;
  // localhost would succeed even with cancel raised.
  auto got = lookup("hub.invalid", cancel);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, DialFailure::Kind::Cancelled);
}

TEST(Dial, RefusedConnectNamesItsStep) {
  auto got = runOnLoop([](int port) -> asio::awaitable<std::optional<DialFailure>> {
    TcpStream stream(co_await asio::this_coro::executor);
    Endpoints endpoints{asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port))};
    co_return co_await connectTcp(stream, endpoints, std::chrono::steady_clock::now() + 2s);
  }(freePort()));
  // A value here is the failure; nullopt would mean connected.
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, DialFailure::Kind::Failed);
  EXPECT_EQ(got->step, DialFailure::Step::Connect);
  // The system's own wording for the error code, passed on unchanged.
  EXPECT_EQ(got->text, "Connection refused");
}

// One context for every connection of the process, which verifies the peer and speaks TLS 1.2 at least.
TEST(Dial, OneTlsContext) {
  auto* context = tlsClientContext();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(tlsClientContext(), context);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(context->native_handle()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(context->native_handle()) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
}
