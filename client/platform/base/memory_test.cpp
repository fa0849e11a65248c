/*
 * Checks that enlarging a string, or only its capacity, keeps the bytes it already held, with
 * sizes chosen on both sides of kLargeBlock.
 */
#include "platform/base/memory.h"

#include <gtest/gtest.h>

#include "platform/base/byte_buffer.h"

namespace nodeclient {
namespace {

// Growing across the large-block size takes a new block: the bytes already held must come along.
TEST(Memory, GrowingAcrossTheLargeBlockSizeKeepsTheBytes) {
  struct Case {
    std::size_t from, to;
  };
  for (auto [from, to] : {Case{kLargeBlock - 2, kLargeBlock - 1}, Case{kLargeBlock - 1, kLargeBlock},
                          Case{kLargeBlock, kLargeBlock + 1}, Case{1u << 20, 3 * kLargeBlock}}) {
    std::string s(from, '\0');
    // Since 7 is odd, the pattern repeats only after 256 bytes, so bytes that land at a slightly
    // wrong offset show up as a mismatch.
    for (std::size_t i = 0; i < from; ++i) s[i] = static_cast<char>(i * 7);
    growUninitialized(s, to);
    ASSERT_EQ(s.size(), to);
    for (std::size_t i = 0; i < from; ++i) ASSERT_EQ(s[i], static_cast<char>(i * 7)) << from << " -> " << to << " at " << i;
  }
}

TEST(Memory, ReservingABlockKeepsTheBytesAndGrowsOnly) {
  std::string s = "held";
  reserveBlock(s, 2 * kLargeBlock);
  EXPECT_EQ(s, "held");
  EXPECT_GE(s.capacity(), 2 * kLargeBlock);
  std::size_t capacity = s.capacity();
  // 16 is below the capacity already held, so this call must change nothing.
  reserveBlock(s, 16);
  EXPECT_EQ(s.capacity(), capacity);
}

}  // namespace
}  // namespace nodeclient
