// Content of `n` bytes that differs from byte to byte, the same for the
// same seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vaulton::testing {

inline std::vector<uint8_t> PatternBytes(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> out(n);
  uint32_t x = seed;
  for (auto& b : out) {
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

}  // namespace vaulton::testing
