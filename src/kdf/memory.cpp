// The heap policy behind kdf::PrepareMemory (see kdf.hpp).
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "kdf/kdf.hpp"

namespace vaulton::kdf {

namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
// Argon2id's default blocks plus libgcrypt's own bookkeeping and the file
// buffers that share the region.
constexpr size_t kReserve = (size_t{kArgon2Memory} << 10) + (size_t{16} << 20);

}  // namespace

void PrepareMemory() {
#if !defined(__SANITIZE_ADDRESS__) && defined(__GLIBC__)
  // Every thread allocates from the main heap, so the derivation threads
  // find the prepared region too.
  mallopt(M_ARENA_MAX, 1);
  // Blocks below 32 MiB (the allocator's largest setting) come from the heap
  // rather than fresh mappings; larger ones still fit the region's free top.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // The region stays with the process once freed...
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kReserve));
  // ...and is added in one piece by the next growth of the heap, which this
  // allocation forces (volatile: the pair must not be optimised away).
  mallopt(M_TOP_PAD, static_cast<int>(kReserve));
  const auto before = reinterpret_cast<uintptr_t>(sbrk(0));
  void* volatile probe = std::malloc(size_t{1} << 20);
  if (probe == nullptr) return;
  const auto after = reinterpret_cast<uintptr_t>(sbrk(0));
  // Only the heap's new growth is advised: where the allocator took a
  // mapping instead (no room to grow), nothing is.
  const uintptr_t lo = (before + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t hi = after & ~(kHugePage - 1);
  if (before != static_cast<uintptr_t>(-1) && after != static_cast<uintptr_t>(-1) && hi > lo) {
    // Huge pages only where the kernel allows them on request; memory is
    // still only taken when first touched.
    madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
  }
  std::free(probe);
#endif
}

}  // namespace vaulton::kdf
