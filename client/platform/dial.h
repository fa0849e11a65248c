#pragma once
// A check before connecting over a list of endpoints. Asio's connect over a range reports a socket it
// could not open (no descriptors left, say) as "operation aborted"; opening one first names the real
// cause. The connect closes this socket and opens its own, which then gets the descriptor back.

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>

#include "platform/files.h"

namespace nodeclient {

// nullopt when a socket for the first endpoint opens, else "socket: too many open files" and the like.
template <class Endpoints>
std::optional<std::string> socketProblem(boost::asio::ip::tcp::socket& socket, const Endpoints& endpoints) {
  if (endpoints.begin() == endpoints.end()) return std::nullopt;
  boost::system::error_code ec;
  socket.open(boost::asio::ip::tcp::endpoint(*endpoints.begin()).protocol(), ec);
  if (!ec) return std::nullopt;
  return "socket: " + systemErrorText(ec.value());
}

}  // namespace nodeclient
