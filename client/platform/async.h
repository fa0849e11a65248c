#pragma once
// Shorthands for coroutines on the event loop.

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

// A completion token that stores the operation's error in ec instead of throwing it.
inline auto use_ec(boost::system::error_code& ec) {
  return boost::asio::redirect_error(boost::asio::use_awaitable, ec);
}
