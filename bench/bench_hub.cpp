// The hub side of the side-by-side benchmark (bench/side_by_side.py), on plain POSIX sockets and a
// blocking loop, so that it is never the slow end of a measurement.
//
//   bench_hub tunnel PORT GATEWAY_PORT
//     Listens on PORT and prints "listening", accepts one WebSocket client (any token) and prints
//     "connected", then serves commands from standard input, one per line:
//       tunnel PATH N   N tunnel requests for PATH, one at a time; each round trip runs from the first
//                       byte of the request frame sent to the last byte of the answer message read
//       direct PATH N   N GETs of PATH straight from the gateway on one kept-alive connection
//     and answers each with "ok BYTES NS NS ...": the size of the last answer (the whole tunnel
//     message, or the gateway's body) and each round trip in nanoseconds.
//   bench_hub http PORT
//     Prints "listening", then answers every HTTP request with 200 {} on kept-alive connections and
//     takes WebSocket upgrades (whatever arrives after one is dropped). When a POST to
//     /api/nodes/heartbeat has arrived whole it prints "heartbeat NS", NS being CLOCK_MONOTONIC.
//
// Any failure prints "error TEXT" and exits with status 1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& what) {
  std::printf("error %s\n", what.c_str());
  std::fflush(stdout);
  std::exit(1);
}

int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void noDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int listenOn(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 128) != 0)
    die("listen on port " + std::to_string(port) + ": " + std::strerror(errno));
  return fd;
}

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    die("connect to port " + std::to_string(port) + ": " + std::strerror(errno));
  noDelay(fd);
  return fd;
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die(std::string("send: ") + std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// The value of a header in a request or response head, or nothing.
std::optional<std::string_view> headerValue(std::string_view head, std::string_view name) {
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(start, end - start);
    if (startsWithNoCase(line, name) && line.size() > name.size() && line[name.size()] == ':') {
      std::string_view v = line.substr(name.size() + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return v;
    }
    pos = end;
  }
  return std::nullopt;
}

std::string websocketAccept(std::string_view key) {
  std::string input(key);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr) != 1) die("sha1 failed");
  unsigned char out[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(out, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

std::string switchingProtocols(std::string_view key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " + websocketAccept(key) + "\r\n\r\n";
}

// A receive buffer over one blocking socket.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd), buf_(1u << 20) {}

  const char* data() const { return buf_.data() + beg_; }
  size_t avail() const { return end_ - beg_; }
  void consume(size_t n) {
    beg_ += n;
    if (beg_ == end_) beg_ = end_ = 0;
  }

  // Makes at least n (at most the buffer's size) bytes available at data(); false at end of stream.
  bool fill(size_t n) {
    if (avail() >= n) return true;
    if (beg_ + n > buf_.size()) {
      std::memmove(buf_.data(), buf_.data() + beg_, avail());
      end_ -= beg_;
      beg_ = 0;
    }
    while (avail() < n) {
      if (!more()) return false;
    }
    return true;
  }

  // Reads the next count bytes, handing each run to sink(pointer, length) without keeping it.
  template <class Sink>
  bool take(uint64_t count, Sink&& sink) {
    while (count > 0) {
      if (avail() == 0 && !more()) return false;
      size_t k = static_cast<size_t>(std::min<uint64_t>(count, avail()));
      sink(data(), k);
      consume(k);
      count -= k;
    }
    return true;
  }

  // A head ending in an empty line, consumed from the stream; nothing at end of stream.
  std::optional<std::string> head() {
    size_t scanned = 0;
    for (;;) {
      std::string_view have(data(), avail());
      size_t at = have.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0);
      if (at != std::string_view::npos) {
        std::string h(have.substr(0, at + 4));
        consume(at + 4);
        return h;
      }
      scanned = have.size();
      if (scanned > 64 * 1024) die("head longer than 64 KiB");
      if (!fill(scanned + 1)) return std::nullopt;
    }
  }

 private:
  bool more() {
    if (end_ == buf_.size()) {
      if (beg_ == 0) die("receive buffer full");
      std::memmove(buf_.data(), buf_.data() + beg_, avail());
      end_ -= beg_;
      beg_ = 0;
    }
    for (;;) {
      ssize_t n = recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      end_ += static_cast<size_t>(n);
      return true;
    }
  }

  int fd_;
  std::vector<char> buf_;
  size_t beg_ = 0, end_ = 0;
};

// An unmasked server frame: FIN set, the given opcode, the payload.
std::string serverFrame(int opcode, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() < 65536) {
    f.push_back(126);
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    f.push_back(127);
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((uint64_t{payload.size()} >> (8 * i)) & 0xff));
  }
  f.append(payload);
  return f;
}

class TunnelHub {
 public:
  TunnelHub(int fd, int gatewayPort) : fd_(fd), in_(fd), gatewayPort_(gatewayPort) {}

  void handshake() {
    auto head = in_.head();
    if (!head) die("the node closed the connection before its handshake");
    if (!head->starts_with("GET ")) die("handshake is not a GET");
    auto key = headerValue(*head, "Sec-WebSocket-Key");
    if (!key) die("handshake without Sec-WebSocket-Key");
    sendAll(fd_, switchingProtocols(*key));
  }

  // One tunnel request and its whole answer; returns the answer message's size.
  uint64_t roundTrip(std::string_view path) {
    std::string rid = std::to_string(++rid_);
    std::string request = R"({"type":"req","rid":")" + rid + R"(","method":"GET","path":")" + std::string(path) +
                          R"(","headers":{},"body":""})";
    sendAll(fd_, serverFrame(1, request));
    return readAnswer(R"({"type":"res","rid":")" + rid + R"(","status":200,)");
  }

  // Reads one data message from the node, fragments included. The payload is unmasked only where it
  // is checked: its first bytes (the rid and the status) and its last byte (the closing newline).
  uint64_t readAnswer(const std::string& expectedPrefix) {
    std::string first;
    const size_t keep = expectedPrefix.size();
    char last = 0;
    uint64_t total = 0;
    bool started = false;
    for (;;) {
      if (!in_.fill(2)) die("the node closed the tunnel");
      auto b0 = static_cast<uint8_t>(in_.data()[0]);
      auto b1 = static_cast<uint8_t>(in_.data()[1]);
      bool fin = b0 & 0x80;
      int opcode = b0 & 0x0f;
      if (!(b1 & 0x80)) die("unmasked frame from the node");
      uint64_t len = b1 & 0x7f;
      size_t headLen = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + 4;
      if (!in_.fill(headLen)) die("the node closed the tunnel inside a frame header");
      const auto* h = reinterpret_cast<const uint8_t*>(in_.data());
      if (len == 126) {
        len = (uint64_t{h[2]} << 8) | h[3];
      } else if (len == 127) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | h[2 + i];
      }
      uint8_t mask[4];
      std::memcpy(mask, h + headLen - 4, 4);
      in_.consume(headLen);

      if (opcode >= 8) {  // control frame, possibly between the fragments of a message
        std::string payload;
        if (len > 125) die("control frame longer than 125 bytes");
        in_.take(len, [&](const char* p, size_t k) {
          for (size_t i = 0; i < k; ++i) payload.push_back(static_cast<char>(p[i] ^ mask[payload.size() & 3]));
        });
        if (opcode == 8) die("the node closed the tunnel with a close frame");
        if (opcode == 9) sendAll(fd_, serverFrame(10, payload));
        continue;
      }
      if (opcode == 0 && !started) die("continuation frame without a message");
      if (opcode != 0 && started) die("new message before the previous one ended");
      if (opcode != 0 && opcode != 1 && opcode != 2) die("unknown opcode " + std::to_string(opcode));
      started = true;

      uint64_t pos = 0;
      bool ok = in_.take(len, [&](const char* p, size_t k) {
        for (size_t i = 0; first.size() < keep && i < k; ++i)
          first.push_back(static_cast<char>(p[i] ^ mask[(pos + i) & 3]));
        last = static_cast<char>(p[k - 1] ^ mask[(pos + k - 1) & 3]);
        pos += k;
      });
      if (!ok) die("the node closed the tunnel inside a message");
      total += len;
      if (fin) break;
    }
    if (first != expectedPrefix) die("unexpected answer, starting " + first + " (wanted " + expectedPrefix + ")");
    if (last != '\n') die("answer message does not end in a newline");
    return total;
  }

  // One GET on the kept-alive gateway connection; returns the body's size.
  uint64_t direct(std::string_view path) {
    if (gateway_ < 0) {
      gateway_ = connectTo(gatewayPort_);
      gatewayIn_ = std::make_unique<Reader>(gateway_);
    }
    sendAll(gateway_, "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto head = gatewayIn_->head();
    if (!head) die("the gateway closed the connection");
    if (!head->starts_with("HTTP/1.1 200 ")) die("gateway answered " + head->substr(0, head->find('\r')));
    auto length = headerValue(*head, "Content-Length");
    if (!length) die("gateway answer without Content-Length");
    uint64_t n = std::strtoull(std::string(*length).c_str(), nullptr, 10);
    if (!gatewayIn_->take(n, [](const char*, size_t) {})) die("the gateway closed the connection inside a body");
    return n;
  }

  void serve() {
    std::string line;
    while (std::getline(std::cin, line)) {
      char what[16] = {}, path[256] = {};
      long count = 0;
      if (std::sscanf(line.c_str(), "%15s %255s %ld", what, path, &count) != 3 || count <= 0)
        die("bad command: " + line);
      bool tunnel = std::strcmp(what, "tunnel") == 0;
      if (!tunnel && std::strcmp(what, "direct") != 0) die("bad command: " + line);
      std::vector<int64_t> times;
      times.reserve(static_cast<size_t>(count));
      uint64_t bytes = 0;
      for (long i = 0; i < count; ++i) {
        int64_t t0 = nowNs();
        bytes = tunnel ? roundTrip(path) : direct(path);
        times.push_back(nowNs() - t0);
      }
      std::string out = "ok " + std::to_string(bytes);
      for (int64_t t : times) out += " " + std::to_string(t);
      std::printf("%s\n", out.c_str());
      std::fflush(stdout);
    }
  }

 private:
  int fd_;
  Reader in_;
  int gatewayPort_;
  int gateway_ = -1;
  std::unique_ptr<Reader> gatewayIn_;
  uint64_t rid_ = 0;
};

int runTunnel(int port, int gatewayPort) {
  int lfd = listenOn(port);
  std::printf("listening\n");
  std::fflush(stdout);
  int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) die(std::string("accept: ") + std::strerror(errno));
  close(lfd);
  noDelay(fd);
  TunnelHub hub(fd, gatewayPort);
  hub.handshake();
  std::printf("connected\n");
  std::fflush(stdout);
  hub.serve();
  return 0;
}

// The HTTP side: many connections at once, each a buffer of what has arrived.
struct HttpConn {
  int fd;
  std::string in;
  bool websocket = false;
};

// Answers every complete request in c.in; false when the connection is to be dropped.
bool answerRequests(HttpConn& c, int64_t arrived) {
  for (;;) {
    size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return c.in.size() <= 64 * 1024;
    std::string_view head(c.in.data(), end + 4);
    if (auto key = headerValue(head, "Sec-WebSocket-Key")) {
      sendAll(c.fd, switchingProtocols(*key));
      c.websocket = true;
      c.in.clear();
      return true;
    }
    uint64_t length = 0;
    if (auto v = headerValue(head, "Content-Length")) length = std::strtoull(std::string(*v).c_str(), nullptr, 10);
    if (headerValue(head, "Transfer-Encoding")) return false;
    if (c.in.size() < end + 4 + length) return true;
    std::string_view target = head.substr(0, head.find("\r\n"));
    if (target.starts_with("POST /api/nodes/heartbeat ") || target.starts_with("POST /api/nodes/heartbeat?")) {
      std::printf("heartbeat %lld\n", static_cast<long long>(arrived));
      std::fflush(stdout);
    }
    sendAll(c.fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
    c.in.erase(0, end + 4 + length);
  }
}

int runHttp(int port) {
  int lfd = listenOn(port);
  std::printf("listening\n");
  std::fflush(stdout);
  std::vector<HttpConn> conns;
  std::vector<pollfd> fds;
  char buf[64 * 1024];
  for (;;) {
    fds.assign(1, pollfd{lfd, POLLIN, 0});
    for (auto& c : conns) fds.push_back(pollfd{c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      die(std::string("poll: ") + std::strerror(errno));
    }
    int64_t arrived = nowNs();
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      HttpConn& c = conns[i - 1];
      ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      bool keep = n > 0;
      if (keep && !c.websocket) {
        c.in.append(buf, static_cast<size_t>(n));
        keep = answerRequests(c, arrived);
      }
      if (!keep) {
        close(c.fd);
        c.fd = -1;
      }
    }
    std::erase_if(conns, [](const HttpConn& c) { return c.fd < 0; });
    if (fds[0].revents) {
      int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        noDelay(fd);
        conns.push_back(HttpConn{fd, {}});
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "tunnel" && argc == 4) return runTunnel(std::atoi(argv[2]), std::atoi(argv[3]));
  if (mode == "http" && argc == 3) return runHttp(std::atoi(argv[2]));
  std::fprintf(stderr, "usage: bench_hub tunnel PORT GATEWAY_PORT | bench_hub http PORT\n");
  return 2;
}
