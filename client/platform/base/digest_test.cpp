/*
 * Checks sha1 and base64 against fixed known answers, with hex turning a digest into text that can
 * be compared. The inputs are picked by length, to reach the different padding cases of both
 * functions.
 */
#include "platform/base/digest.h"

#include <gtest/gtest.h>

using namespace nodeclient;

namespace {

std::string hex(const std::array<std::uint8_t, 20>& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

TEST(Digest, Sha1AndBase64KnownAnswers) {
  EXPECT_EQ(hex(sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(hex(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex(sha1(std::string(1000, 'a'))), "291e9a6c66994949b57ba5e650361e98fc36b1ba");  // several blocks
  EXPECT_EQ(hex(sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),  // 56 bytes: an extra block
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // The handshake example of RFC 6455.
  auto digest = sha1("dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  // The raw digest is encoded, not its hex text; 20 bytes leave two over, hence the single '='.
  EXPECT_EQ(base64(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())),
            "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The lengths leave 0, 1 and 2 bytes over, so no padding, "==" and "=" all occur.
  for (auto [in, want] : {std::pair{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"user:p@ss", "dXNlcjpwQHNz"}})
    EXPECT_EQ(base64(in), want) << in;
}
