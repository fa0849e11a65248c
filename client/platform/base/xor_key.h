#pragma once
// XOR with a repeating four-byte key: a WebSocket frame's mask, applied by whoever writes the payload.

#include <cstddef>

namespace nodeclient {

// XORs the n bytes at data with key repeated, the first of them with key[phase % 4]: a payload's byte
// at offset i takes key[i % 4], so a part that starts at offset phase is masked on its own.
void xorWithKey(char* data, std::size_t n, const unsigned char key[4], std::size_t phase = 0);

}  // namespace nodeclient
