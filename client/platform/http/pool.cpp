#include "platform/http/pool.h"

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <cerrno>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace nodeclient {

namespace {

// False when the server has closed an idle connection or sent bytes nobody asked for, and no watch
// has seen it yet. Over TLS, bytes waiting may be a record without data (a session ticket), but what
// they are is not known without reading them: the connection is given up all the same.
bool peerStillThere(Conn& conn) {
  if (conn.in.size() > 0) return false;
  char byte;
  ssize_t n = ::recv(conn.lowest().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

std::shared_ptr<Conn> Transport::take(const std::string& key) {
  auto now = std::chrono::steady_clock::now();
  while (true) {
    auto it = std::find_if(idle_.rbegin(), idle_.rend(), [&key](const auto& c) { return c->key == key; });
    if (it == idle_.rend()) return nullptr;
    std::shared_ptr<Conn> conn = std::move(*it);
    idle_.erase(std::next(it).base());
    endWatch(*conn);
    if (now - conn->idleSince >= kMaxIdleAge || !peerStillThere(*conn)) {
      conn->close();
      continue;
    }
    return conn;
  }
}

void Transport::give(std::shared_ptr<Conn> conn) {
  conn->idleSince = std::chrono::steady_clock::now();
  conn->lowest().expires_never();
  conn->in.shrink(16 * 1024);
  if (conn->in.size() > 0) {  // bytes past the answer: nobody asked for them
    conn->close();
    return;
  }
  watch(conn);
  idle_.push_back(std::move(conn));
  if (idle_.size() > kMaxIdle) {
    drop(*idle_.front());
    idle_.pop_front();
  }
}

// Starts watching an idle connection: a wait for it to turn readable, which is not counted as work
// of the loop (an idle connection keeps nothing running: a loop whose exchanges are over returns).
// Loops of another kind do without: their connections are checked when taken.
void Transport::watch(const std::shared_ptr<Conn>& conn) {
  const asio::any_io_executor executor = conn->lowest().get_executor();
  const auto* plain = executor.target<asio::io_context::executor_type>();
  if (!plain) return;
  asio::io_context* loop = &plain->context();
  const std::uint64_t generation = ++conn->watchGeneration;
  auto ended = [this, conn, loop, generation](boost::system::error_code ec) {
    loop->get_executor().on_work_started();  // the loop counts this handler's end as work done
    if (generation != conn->watchGeneration) return;  // the connection was taken meanwhile
    if (!ec && quiet(*conn)) {  // a TLS record without data, taken in
      watch(conn);
      return;
    }
    // Closed by the server, or bytes nobody asked for: of no more use. No wait is pending on it now.
    conn->close();
    std::erase(idle_, conn);
  };
  conn->lowest().socket().async_wait(tcp::socket::wait_read, std::move(ended));
  loop->get_executor().on_work_finished();
}

// After an idle connection turned readable: true when what arrived carries nothing for the reader
// (a TLS record without data, such as a session ticket, which the TLS layer takes in).
bool Transport::quiet(Conn& conn) {
  if (!conn.tls) return peerStillThere(conn);
  auto& socket = conn.lowest().socket();
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return false;
  char byte;
  std::size_t n = conn.tls->read_some(asio::buffer(&byte, 1), ec);
  boost::system::error_code ignored;
  socket.non_blocking(false, ignored);
  return n == 0 && ec == asio::error::would_block && peerStillThere(conn);
}

// Stops the watch of a connection leaving the pool (taken, or to be closed: its wait is cancelled
// first). The wait's end comes later and, being of an older generation, does nothing; it holds the
// connection until then.
void Transport::endWatch(Conn& conn) {
  ++conn.watchGeneration;
  boost::system::error_code ignored;
  conn.lowest().socket().cancel(ignored);
}

void Transport::drop(Conn& conn) {
  endWatch(conn);
  conn.close();
}

void Transport::shutdown() {
  for (auto& conn : idle_) drop(*conn);
  idle_.clear();
}

}  // namespace nodeclient
