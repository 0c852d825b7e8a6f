// A stand-in for the key derivations in test binaries: SHA-512 over
// everything the real primitive reads, so different key material, salt or
// parameters still give different keys, at a tiny fraction of the cost.
// Installed through the kdf seam for the life of a ScopedCheapKdf.
#pragma once

#include <gcrypt.h>

#include <cstdint>
#include <vector>

#include "kdf/primitives.hpp"

namespace vaulton::testing {

inline Result<memzero::SecretBytes> CheapDerivation(const kdf::DerivationCallForTesting& call) {
  std::vector<uint8_t> input;
  auto put64 = [&](uint64_t v) {
    for (int i = 0; i < 8; ++i) input.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  input.push_back(static_cast<uint8_t>(call.Kind));
  put64(call.Passes);
  put64(call.MemoryKiB);
  put64(call.Lanes);
  put64(call.Password.size());
  input.insert(input.end(), call.Password.begin(), call.Password.end());
  input.insert(input.end(), call.Salt.begin(), call.Salt.end());
  uint8_t digest[64];
  gcry_md_hash_buffer(GCRY_MD_SHA512, digest, input.data(), input.size());
  if (call.KeyLength > sizeof digest) return Errorf("key length {} too long for the stand-in", call.KeyLength);
  return memzero::SecretBytes(digest, digest + call.KeyLength);
}

class ScopedCheapKdf {
 public:
  ScopedCheapKdf() { kdf::SetDerivationForTesting(&CheapDerivation); }
  ~ScopedCheapKdf() { kdf::SetDerivationForTesting(nullptr); }
  ScopedCheapKdf(const ScopedCheapKdf&) = delete;
  ScopedCheapKdf& operator=(const ScopedCheapKdf&) = delete;
};

}  // namespace vaulton::testing
