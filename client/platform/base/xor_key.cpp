#include "platform/base/xor_key.h"

#include <cstdint>
#include <cstring>

namespace nodeclient {

void xorWithKey(char* data, std::size_t n, const unsigned char key[4], std::size_t phase) {
  unsigned char pattern[8];
  for (std::size_t k = 0; k < 8; ++k) pattern[k] = key[(phase + k) & 3];
  std::uint64_t k8;
  std::memcpy(&k8, pattern, 8);
  std::size_t i = 0;
  // Eight bytes a step: the compiler turns the loop into vector code.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, data + i, 8);
    w ^= k8;
    std::memcpy(data + i, &w, 8);
  }
  for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ pattern[i & 7]);
}

}  // namespace nodeclient
