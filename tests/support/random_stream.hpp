// A deterministic stand-in for the random source: SHA-512 over a seed and a
// block counter. The same seed gives the same bytes, in the same order, to
// every caller, so containers become reproducible.
#pragma once

#include <gcrypt.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/gcrypt_init.hpp"
#include "base/random.hpp"
#include "base/test_point.hpp"

namespace vaulton::testing {

class RandomStream {
 public:
  explicit RandomStream(std::string seed) : seed_(std::move(seed)) {}

  Status Fill(std::span<uint8_t> out) {
    for (auto& b : out) {
      if (pos_ == sizeof(block_)) Refill();
      b = block_[pos_++];
    }
    drawn_ += out.size();
    return Ok();
  }
  uint64_t Drawn() const { return drawn_; }

 private:
  void Refill() {
    (void)gcrypt::EnsureInitialized();
    std::string in = seed_;
    for (int i = 7; i >= 0; --i) in += static_cast<char>(counter_ >> (8 * i));
    gcry_md_hash_buffer(GCRY_MD_SHA512, block_, in.data(), in.size());
    ++counter_;
    pos_ = 0;
  }
  std::string seed_;
  uint64_t counter_ = 0;
  uint8_t block_[64] = {};
  size_t pos_ = sizeof(block_);
  uint64_t drawn_ = 0;
};

// Installs a source for the lifetime of the object.
class ScopedRandom {
 public:
  explicit ScopedRandom(testpoint::RandomSource s) { testpoint::SetRandomSource(std::move(s)); }
  // The deterministic stream for `seed`.
  explicit ScopedRandom(const std::string& seed) {
    auto stream = std::make_shared<RandomStream>(seed);
    testpoint::SetRandomSource([stream](std::span<uint8_t> out) { return stream->Fill(out); });
  }
  ScopedRandom(const ScopedRandom&) = delete;
  ScopedRandom& operator=(const ScopedRandom&) = delete;
  ~ScopedRandom() { testpoint::SetRandomSource(nullptr); }
};

}  // namespace vaulton::testing
