#pragma once
// Shared support for the unit tests: ports, a blocking client, a scriptable HTTP/1.1 server on real
// sockets, running a coroutine on an event loop of its own, and environment variables put back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>

#include "platform/base/cancel.h"
#include "platform/http/http.h"

namespace nodeclient::test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A loopback port that was free a moment ago: nothing listens on it.
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A listening TCP socket on 127.0.0.1, on a port the kernel chose (written to port).
inline int listenLoopback(int backlog, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::abort();
  port = ntohs(addr.sin_port);
  return fd;
}

// Runs a coroutine to its end on an event loop of its own and gives its result.
template <class T>
T runOnLoop(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T r) {
    failure = e;
    if (!e) out = std::move(r);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// data coded by zlib itself, the oracle of the body decoder's tests: gzip for windowBits 31, deflate in
// its zlib form for 15, raw deflate for -15.
inline std::string zlibCoded(std::string_view data, int windowBits, int level = Z_BEST_COMPRESSION) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A blocking client connection with a receive time-out, so a test cannot hang.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { close(); }
  bool connected() const { return connected_; }
  // Sends data whole; false when the connection would not take it all (closed or reset by the peer).
  bool send(std::string_view data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes with a reset (RST) rather than an orderly close (FIN).
  void reset() {
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close();
  }
  // Closes the sending side only: the peer reads an end of file, and can still answer.
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Reads until the peer closes (or the time-out): everything the server wrote.
  std::string readAll() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // Reads until text appears in what arrived.
  std::string readUntil(std::string_view text) {
    std::string out;
    char buf[4096];
    while (out.find(text) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// ---------------------------------------------------------------------------------------------------
// A real HTTP/1.1 server on 127.0.0.1 for the tests: blocking sockets, one thread per connection. It
// records every request as it arrived on the wire and lets each test script the answer.

// An event loop on a thread of its own, serving on a loopback port. Stopping raises the cancellation
// first, so that what runs ends as it would at shutdown.
class ServingLoop {
 public:
  ~ServingLoop() { stop(); }
  // Spawns work, starts the thread and waits (up to a second) until the port takes connections.
  void start(int port, std::function<boost::asio::awaitable<void>()> work) {
    boost::asio::co_spawn(loop, std::move(work), boost::asio::detached);
    thread_ = std::thread([this] { loop.run(); });
    for (int i = 0; i < 100 && !Client(port).connected(); ++i) std::this_thread::sleep_for(10ms);
  }
  void raiseCancel() {
    boost::asio::post(loop, [this] { cancel.raise(); });
  }
  void stop() {
    if (!thread_.joinable()) return;
    raiseCancel();
    loop.stop();
    thread_.join();
  }

  boost::asio::io_context loop;
  Cancellation cancel;

 private:
  std::thread thread_;
};

struct ReceivedRequest {
  std::string line;  // request line
  HttpHeaders headers;
  std::string body;
  int connection = 0;

  std::string target() const {
    size_t a = line.find(' '), b = line.rfind(' ');
    return line.substr(a + 1, b - a - 1);
  }
  std::string method() const { return line.substr(0, line.find(' ')); }
  // "Name: value" lines in sorted order, for comparing header sets.
  std::vector<std::string> headerSet() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) out.push_back(k + ": " + v);
    std::sort(out.begin(), out.end());
    return out;
  }
};

class TestConn {
 public:
  TestConn(int fd, int stopFd) : fd_(fd), stopFd_(stopFd) {}
  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Waits; returns early (false) when the server is being stopped.
  bool pause(std::chrono::milliseconds d) {
    pollfd p{stopFd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(d.count())) == 0;
  }
  // Waits until the client closes the connection, the time passes or the server is stopped.
  void waitForClientClose(std::chrono::milliseconds d) {
    auto end = Clock::now() + d;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return;
      pollfd p[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (::poll(p, 2, static_cast<int>(left)) <= 0 || p[1].revents) return;
      char buf[4096];
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return;
    }
  }

 private:
  int fd_, stopFd_;
};

class TestServer {
 public:
  // Answers one request; returns false to close the connection afterwards.
  using Handler = std::function<bool(const ReceivedRequest&, TestConn&)>;

  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    if (::pipe(stopPipe_) != 0) std::abort();
    listenFd_ = listenLoopback(16, port_);
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  ~TestServer() {
    if (::write(stopPipe_[1], "x", 1) != 1) std::abort();
    acceptThread_.join();
    for (auto& t : connThreads_) t.join();
    ::close(listenFd_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
  }

  int port() const { return port_; }
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
    return "http://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
  }
  std::vector<ReceivedRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  // Waits until `count` connections have been closed by the client or the server.
  bool waitClosed(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return closedCv_.wait_for(lock, limit, [&] { return closed_ >= count; });
  }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      ::poll(p, 2, -1);
      if (p[1].revents) return;
      int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      int id = ++connections_;
      connThreads_.emplace_back([this, fd, id] { serve(fd, id); });
    }
  }

  bool receiveMore(int fd, std::string& buffer) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    ::poll(p, 2, -1);
    if (p[1].revents) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }

  bool readRequest(int fd, std::string& buffer, ReceivedRequest& out) {
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
      if (!receiveMore(fd, buffer)) return false;
    std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    out.line = head.substr(0, lineEnd);
    size_t contentLength = 0;
    while (lineEnd != std::string::npos) {
      size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon), value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "Content-Length") contentLength = std::stoul(value);
      out.headers.emplace_back(name, value);
    }
    while (buffer.size() < contentLength)
      if (!receiveMore(fd, buffer)) return false;
    out.body = buffer.substr(0, contentLength);
    buffer.erase(0, contentLength);
    return true;
  }

  void serve(int fd, int id) {
    std::string buffer;
    TestConn conn(fd, stopPipe_[0]);
    for (;;) {
      ReceivedRequest request;
      request.connection = id;
      if (!readRequest(fd, buffer, request)) break;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      if (!handler_(request, conn)) break;
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    std::lock_guard lock(mutex_);
    ++closed_;
    closedCv_.notify_all();
  }

  Handler handler_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptThread_;
  std::mutex mutex_;
  std::condition_variable closedCv_;
  std::vector<std::thread> connThreads_;
  std::vector<ReceivedRequest> requests_;
  int connections_ = 0;
  int closed_ = 0;
};


class EnvGuard {
 public:
  void set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A hub on a raw socket, so that it can do what a well-behaved one never would. Its script runs on a
// thread of its own once the opening handshake is done (or at once, for a hub that never answers it).
class RawHub {
 public:
  using Script = std::function<void(int fd)>;

  RawHub(Script script, bool handshake = true) {
    listenFd_ = listenLoopback(4, port_);
    thread_ = std::thread([this, script = std::move(script), handshake] {
      int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (!handshake || answerHandshake(fd)) script(fd);
      ::close(fd);
    });
  }
  ~RawHub() {
    ::shutdown(listenFd_, SHUT_RDWR);
    ::close(listenFd_);
    thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/tunnel"; }
  int port() const { return port_; }

  // Reads one frame from the node (unmasking it); false when the connection ended first.
  static bool readFrame(int fd, int& opcode, std::string& payload) {
    unsigned char h[2];
    if (!readExact(fd, h, 2)) return false;
    opcode = h[0] & 0x0F;
    uint64_t len = h[1] & 0x7F;
    if (len == 126) {
      unsigned char b[2];
      if (!readExact(fd, b, 2)) return false;
      len = (b[0] << 8) | b[1];
    } else if (len == 127) {
      unsigned char b[8];
      if (!readExact(fd, b, 8)) return false;
      len = 0;
      for (unsigned char c : b) len = (len << 8) | c;
    }
    unsigned char key[4];
    if (!readExact(fd, key, 4)) return false;
    payload.resize(len);
    if (!readExact(fd, payload.data(), len)) return false;
    for (size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(payload[i] ^ key[i & 3]);
    return true;
  }

  // An unmasked server frame.
  static std::string frame(int firstByte, std::string_view payload) {
    std::string f(1, static_cast<char>(firstByte));
    if (payload.size() < 126) {
      f += static_cast<char>(payload.size());
    } else {
      f += static_cast<char>(126);
      f += static_cast<char>(payload.size() >> 8);
      f += static_cast<char>(payload.size() & 0xFF);
    }
    return f + std::string(payload);
  }

  static void send(int fd, std::string_view data) { ::send(fd, data.data(), data.size(), MSG_NOSIGNAL); }

  // True when the node closes the connection within the time (reading and dropping what comes).
  static bool closedWithin(int fd, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    char buf[4096];
    while (Clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
  }

 private:
  static bool readExact(int fd, void* out, size_t n) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      ssize_t r = ::recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  static bool answerHandshake(int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (::recv(fd, &c, 1, 0) != 1) return false;
      head += c;
    }
    auto at = head.find("Sec-WebSocket-Key: ");
    std::string key = head.substr(at + 19, head.find("\r\n", at) - at - 19) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    char accept[64];
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(accept), digest, SHA_DIGEST_LENGTH);
    send(fd, std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: ") + accept + "\r\n\r\n");
    return true;
  }

  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace nodeclient::test
