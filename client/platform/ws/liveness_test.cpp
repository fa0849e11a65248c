// A hub that vanishes: its packets dropped in a network namespace of the test's own, the connection
// must end by TCP keep-alive (an idle connection) or by the bound on unacknowledged data (a
// connection with an answer in flight), at the short timing given here.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/test_support.h"
#include "platform/ws/websocket.h"

using namespace nodeclient;
using namespace nodeclient::test;
namespace asio = boost::asio;

namespace {

// A node and a hub in network namespaces of their own, joined by a veth pair. The hub's namespace can
// then drop every packet in and out, as a hub host that vanished (or a NAT that forgot the mapping)
// would. Nothing of the machine's own network is touched.
class DroppingPath {
 public:
  static constexpr const char* kNodeAddress = "10.199.0.1";
  static constexpr const char* kHubAddress = "10.199.0.2";

  DroppingPath() {
    if (::geteuid() != 0) {
      why_ = "network namespaces need root";
      return;
    }
    if (!run("command -v ip && command -v iptables")) {
      why_ = "needs the ip and iptables commands";
      return;
    }
    std::string id = std::to_string(::getpid());
    node_ = "nc-node-" + id;
    hub_ = "nc-hub-" + id;
    std::string nodeLink = "ncn" + id, hubLink = "nch" + id;
    bool made = run("ip netns add " + node_) && run("ip netns add " + hub_) &&
                run("ip link add " + nodeLink + " netns " + node_ + " type veth peer name " + hubLink + " netns " + hub_) &&
                run("ip -n " + node_ + " addr add " + kNodeAddress + "/24 dev " + nodeLink) &&
                run("ip -n " + node_ + " link set " + nodeLink + " up") &&
                run("ip -n " + hub_ + " addr add " + kHubAddress + "/24 dev " + hubLink) &&
                run("ip -n " + hub_ + " link set " + hubLink + " up");
    if (!made) why_ = "could not make network namespaces joined by veth";
  }
  ~DroppingPath() {
    if (node_.empty()) return;
    run("ip netns del " + node_);
    run("ip netns del " + hub_);
  }
  const std::string& unusable() const { return why_; }

  bool dropEverything() const {
    return run("ip netns exec " + hub_ + " iptables -A INPUT -j DROP") &&
           run("ip netns exec " + hub_ + " iptables -A OUTPUT -j DROP");
  }
  bool enterNode() const { return enter(node_); }
  bool enterHub() const { return enter(hub_); }

 private:
  static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
  // Moves the calling thread (only it) into the namespace.
  static bool enter(const std::string& name) {
    int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return entered;
  }

  std::string why_, node_, hub_;
};

// Accepts connections in the hub's namespace, completes each opening handshake and then holds the
// connection open, silent, until it is destroyed.
class SilentHub {
 public:
  SilentHub(const DroppingPath& path, int connections) {
    std::promise<int> listening;
    auto port = listening.get_future();
    thread_ = std::thread([this, &path, connections, listening = std::move(listening)]() mutable {
      int fd = path.enterHub() ? ::socket(AF_INET, SOCK_STREAM, 0) : -1;
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      ::inet_pton(AF_INET, DroppingPath::kHubAddress, &addr.sin_addr);
      socklen_t len = sizeof addr;
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        listening.set_value(0);
        return;
      }
      listening.set_value(ntohs(addr.sin_port));
      for (int i = 0; i < connections; ++i) {
        int conn = ::accept(fd, nullptr, nullptr);
        if (conn < 0) break;
        accepted_.push_back(conn);
        answerHandshake(conn);
      }
      ::close(fd);
      while (!stop_) std::this_thread::sleep_for(10ms);
      for (int conn : accepted_) ::close(conn);
    });
    port_ = port.get();
  }
  ~SilentHub() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }

 private:
  static void answerHandshake(int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    auto at = head.find("Sec-WebSocket-Key: ");
    if (at == std::string::npos) return;
    std::string key = head.substr(at + 19, head.find("\r\n", at) - at - 19) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    char accept[64];
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(accept), digest, SHA_DIGEST_LENGTH);
    RawHub::send(fd, std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Accept: ") + accept + "\r\n\r\n");
  }

  std::thread thread_;
  std::vector<int> accepted_;
  std::atomic<bool> stop_{false};
  int port_ = 0;
};

struct Outcome {
  Result<std::string> read = std::string();
  Clock::time_point ended;
};

// In the node's namespace: dials, reports the connection made, waits for the drop, then (when writes)
// writes a message the hub never acknowledges, and reads until the connection ends. A watchdog ends
// the connection after 20 s, so a fault cannot hang the test.
asio::awaitable<Result<std::string>> dialWaitRead(std::string url, WebSocketOptions options, bool writes,
                                                  std::promise<bool>* connected, std::shared_future<void> dropped) {
  auto dialed = co_await dialWebSocket(url, {}, options);
  connected->set_value(dialed.has_value());
  if (!dialed) co_return std::unexpected(dialed.error());
  std::shared_ptr<WebSocketConnection> conn = std::move(*dialed);
  dropped.wait();  // nothing else runs on this loop meanwhile
  if (writes) {
    auto written = co_await conn->writeText(wholeMessage(std::string(10000, 'a')), 30s);
    if (!written) co_return std::unexpected(written.error());
  }
  asio::steady_timer watchdog(co_await asio::this_coro::executor, 20s);
  auto cut = [conn](boost::system::error_code ec) {
    if (!ec) conn->stop();
  };
  watchdog.async_wait(cut);
  auto message = co_await conn->read();
  watchdog.cancel();
  co_return message;
}

}  // namespace

TEST(WebSocketLiveness, DeadHubIsNoticedWithinTheKeepAliveBound) {
  DroppingPath path;
  if (!path.unusable().empty()) GTEST_SKIP() << "no dropping path: " << path.unusable();
  WebSocketOptions options;
  options.keepAliveIdle = 1s;  // the shortest the platform allows: the bound is 1 + 1 x 3 = 4 s
  options.keepAliveInterval = 1s;
  options.keepAliveProbes = 3;
  const auto bound = 4s;

  struct Case {
    const char* name;
    bool writes;  // an answer in flight, never acknowledged: keep-alive does not probe then
  } cases[] = {{"idle", false}, {"writing", true}};
  constexpr int n = std::size(cases);
  SilentHub hub(path, n);
  ASSERT_NE(hub.port(), 0);
  std::string url = "ws://" + std::string(DroppingPath::kHubAddress) + ":" + std::to_string(hub.port()) + "/t";

  std::promise<void> drop;
  std::shared_future<void> dropped = drop.get_future().share();
  std::promise<bool> connected[n];
  Outcome outcomes[n];
  std::vector<std::thread> nodes;
  for (int i = 0; i < n; ++i) {
    nodes.emplace_back([&, i] {
      if (!path.enterNode()) {
        connected[i].set_value(false);
        return;
      }
      outcomes[i].read = runOnLoop(dialWaitRead(url, options, cases[i].writes, &connected[i], dropped));
      outcomes[i].ended = Clock::now();
    });
  }
  bool allConnected = true;
  for (auto& c : connected) allConnected = c.get_future().get() && allConnected;
  bool droppedOk = allConnected && path.dropEverything();
  auto dropAt = Clock::now();
  drop.set_value();
  for (auto& t : nodes) t.join();
  ASSERT_TRUE(allConnected) << "the node could not reach the hub";
  ASSERT_TRUE(droppedOk) << "iptables could not drop the hub's packets";

  for (int i = 0; i < n; ++i) {
    const auto& o = outcomes[i];
    ASSERT_FALSE(o.read) << cases[i].name << ": the connection delivered a message";
    EXPECT_EQ(o.read.error().message, "websocket: read: Connection timed out") << cases[i].name;
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(o.ended - dropAt);
    EXPECT_GE(took, bound - 2s) << cases[i].name;
    EXPECT_LE(took, bound + 2s) << cases[i].name;
  }
}
