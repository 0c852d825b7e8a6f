// What the tar stream goes through on its way to the sink when it is
// compressed: it takes the stream in chunks of any size and hands its own
// output on to the sink, in order, as it is produced.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.hpp"

namespace vaulton::archive {

class Compressor {
 public:
  virtual ~Compressor() = default;
  [[nodiscard]] virtual Status Write(std::span<const uint8_t> data) = 0;
  // Ends the compressed stream and hands on what is left of it.
  [[nodiscard]] virtual Status Close() = 0;
};

// What a compressor may hold, whatever the level and the number of cores:
// the rest of an encrypt run stays near 10 MiB beside it.
inline constexpr size_t kCompressorBudget = size_t{64} << 20;

}  // namespace vaulton::archive
