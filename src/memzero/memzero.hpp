// Wiping of secrets. Every buffer that holds key material, keys, nonces,
// salts or plaintext is a SecretBytes, whose storage is overwritten with
// zeros whenever it is released (destruction, reallocation, shrink), so the
// wipes hold by construction on every way out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vaulton::memzero {

// Overwrites every byte with zero in a way the compiler cannot drop.
void Zero(void* p, size_t n);
inline void Zero(std::span<uint8_t> b) { Zero(b.data(), b.size()); }
inline void Zero(std::span<char> b) { Zero(b.data(), b.size()); }

// An allocator that wipes memory before giving it back.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    Zero(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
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
