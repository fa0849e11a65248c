#pragma once
// The completion token for an awaited operation whose error is a value to look at, not an exception.

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace nodeclient {

inline auto useEc(boost::system::error_code& ec) {
  return boost::asio::redirect_error(boost::asio::use_awaitable, ec);
}

}  // namespace nodeclient
