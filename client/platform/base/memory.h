#pragma once
// How large blocks get their memory. Pages of a fresh block are given by the kernel as they are first
// written, one fault each, and on some hosts (virtual machines above all) a fault costs tens of
// microseconds: a 1 MiB answer then spent ten times longer in faults than in being read and encoded.
// So blocks below a few MiB are reused from the heap rather than taken from and given back to the
// kernel each time, and larger ones ask for huge pages before they are written (512 times fewer faults).

#include <cstddef>
#include <string>

namespace nodeclient {

// Blocks from this size on come straight from the kernel and ask for huge pages.
inline constexpr std::size_t kLargeBlock = 4u << 20;

// Sets the allocator's thresholds: blocks below kLargeBlock come from the heap, and up to twice that
// of free memory stays with the process for reuse. Called once, before anything allocates much.
void tuneAllocator();

// Asks for huge pages on the part of s's capacity that they can cover, when it is a large block.
void adviseHugePages(std::string& s);

// s.reserve(n) for a block that is about to be written: a large one asks for huge pages first.
inline void reserveBlock(std::string& s, std::size_t n) {
  if (n <= s.capacity()) return;
  s.reserve(n);
  adviseHugePages(s);
}

// Makes room for `more` bytes in a body whose length was not declared. Past 1 MiB the body takes room
// up to its bound at once: a block that large comes straight from the kernel, whose pages are given
// only as they are written, so memory follows the bytes held and the body is not copied again as it
// grows (doubling would leave a trail of freed smaller blocks behind, about as large as the body).
void makeRoom(std::string& body, std::size_t more, std::size_t bound);

}  // namespace nodeclient
