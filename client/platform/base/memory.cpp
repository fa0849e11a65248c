/*
 * Sets glibc's allocation thresholds and gets large string blocks onto huge pages. makeRoom only
 * picks a size; reserveBlock then allocates it and calls adviseHugePages before the new room is
 * written.
 */
#include "platform/base/memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace nodeclient {

void tuneAllocator() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlock));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kLargeBlock));
#endif
}

void adviseHugePages(std::string& s) {
  if (s.capacity() < kLargeBlock) return;
  constexpr std::uintptr_t kHuge = 2u << 20;
  auto begin = reinterpret_cast<std::uintptr_t>(s.data());
  std::uintptr_t end = begin + s.capacity();
  // Only whole 2 MiB pages inside the block count: a block from 3 to 8 MiB is advised from 4 to 8.
  begin = (begin + kHuge - 1) & ~(kHuge - 1);
  end &= ~(kHuge - 1);
  // Advice only: a host without transparent huge pages refuses it and nothing changes.
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void makeRoom(std::string& body, std::size_t more, std::size_t bound) {
  constexpr std::size_t kSmall = 1u << 20, kMost = 64u << 20;
  std::size_t need = std::min(body.size() + more, bound);  // past the bound the caller refuses
  if (need <= body.capacity() || need <= kSmall) return;
  // With a bound of 100 MiB, a need of 2 MiB reserves 64 and a need of 70 reserves 70.
  reserveBlock(body, std::max(need, std::min(bound, kMost)));
}

}  // namespace nodeclient
