#pragma once
// The little cryptography the plain WebSocket handshake needs, without starting a TLS library for it:
// SHA-1 (for Sec-WebSocket-Accept, not for secrecy), base64, and random bytes from the kernel.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nodeclient {

std::array<std::uint8_t, 20> sha1(std::string_view data);

// Standard base64 with padding.
std::string base64(std::string_view data);

// Fills out with bytes from the kernel's random source; false (out unusable) when the kernel gives none.
[[nodiscard]] bool randomBytes(void* out, std::size_t n);

}  // namespace nodeclient
