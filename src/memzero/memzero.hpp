// Wiping of secrets. Every buffer that holds key material, keys, nonces,
// salts or plaintext is a SecretBytes, whose storage is overwritten with
// zeros whenever it is released (destruction, reallocation, shrink), so the
// wipes hold by construction on every way out. The storage itself is kept
// out of core dumps and, as far as the locked-memory limit allows, out of
// swap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <vector>

namespace vaulton::memzero {

// Overwrites every byte with zero in a way the compiler cannot drop.
void Zero(void* p, size_t n);
inline void Zero(std::span<uint8_t> b) { Zero(b.data(), b.size()); }
inline void Zero(std::span<char> b) { Zero(b.data(), b.size()); }

// Whole pages of their own for `bytes` bytes (at least one page), excluded
// from core dumps and locked in memory while the process's locked-memory
// limit (RLIMIT_MEMLOCK) leaves room; beyond it they are simply not locked.
// Throws std::bad_alloc when no memory can be mapped.
void* AllocateSecret(size_t bytes);
// Wipes, unlocks and unmaps storage from AllocateSecret of the same size.
void ReleaseSecret(void* p, size_t bytes) noexcept;

// An allocator whose memory comes from AllocateSecret and is wiped before it
// is given back. std::vector grows by doubling, so a growing buffer maps only
// a few times.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(AllocateSecret(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { ReleaseSecret(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

inline SecretBytes ToSecret(std::span<const uint8_t> b) { return SecretBytes(b.begin(), b.end()); }
inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsString(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace vaulton::memzero
