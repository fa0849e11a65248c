#include "platform/base/offload.h"

namespace nodeclient {

boost::asio::thread_pool& offloadPool() {
  // Never destroyed: work may still be queued while the process exits.
  static auto* pool = new boost::asio::thread_pool(1);
  return *pool;
}

}  // namespace nodeclient
