// The one place the program draws every random byte from: libgcrypt's
// strong random source (a test build lets the tests put a deterministic
// source in its place, through base/test_point).
#pragma once

#include <cstdint>
#include <span>

#include "base/error.hpp"

namespace vaulton::random {

// Fills `out` completely or fails.
[[nodiscard]] Status Fill(std::span<uint8_t> out);

}  // namespace vaulton::random
