// A container file opened whole in memory, for tests that look at all of its
// plaintext at once: the streamed opening (its checks and errors) with the
// pieces gathered into one buffer.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.hpp"
#include "container/container.hpp"
#include "job/files.hpp"
#include "support/file_runs.hpp"

namespace vaulton::testing {

inline Result<container::DecryptResult> OpenWhole(const std::string& path, std::span<const uint8_t> key_material) {
  container::DecryptResult out;
  auto name = testing::DecryptFileToSink(path, key_material, [&](std::span<const uint8_t> piece) -> Status {
    out.Plaintext.insert(out.Plaintext.end(), piece.begin(), piece.end());
    return Ok();
  });
  if (!name) return Fail(std::move(name).error());
  out.Filename = std::move(*name);
  return out;
}

}  // namespace vaulton::testing
