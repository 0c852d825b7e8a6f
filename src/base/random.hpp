// The one seam through which the program draws every random byte. Normally
// it is libgcrypt's strong random source; tests replace it to make
// containers deterministic.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "base/error.hpp"

namespace vaulton::random {

// Fills `out` completely or fails.
[[nodiscard]] Status Fill(std::span<uint8_t> out);

using Source = std::function<Status(std::span<uint8_t>)>;

// Replaces the source until ResetSource(); for tests only.
void SetSourceForTesting(Source source);
void ResetSource();

}  // namespace vaulton::random
