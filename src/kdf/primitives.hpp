// The two derivation primitives under DeriveKey, without its threshold
// checks. Internal to the kdf module; tests call them with the published
// test vectors, whose parameters lie below the thresholds.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "kdf/kdf.hpp"
#include "memzero/memzero.hpp"

namespace vaulton::kdf {

// Argon2id (version 0x13) with no secret value and no associated data. The
// lanes of each segment run on threads of their own. Fails, without
// allocating, when the memory the parameters ask for cannot be had here.
[[nodiscard]] Result<memzero::SecretBytes> Argon2id(std::span<const uint8_t> password,
                                                    std::span<const uint8_t> salt, uint32_t passes,
                                                    uint32_t memory_kib, uint32_t lanes,
                                                    size_t key_length);

// Bytes of working memory an Argon2id run with these parameters allocates:
// memory_kib raised to 8 blocks per lane and rounded down to whole segments.
uint64_t Argon2MemoryBytes(uint32_t memory_kib, uint32_t lanes);

// The largest working memory (bytes) this process will try to allocate for
// Argon2id: below 4 GiB, and no more than the machine's physical memory.
uint64_t Argon2MemoryLimit();

// ---- a seam for tests only ----

// One call of a derivation primitive, as the seam below sees it. `Passes` is
// the PBKDF2 iteration count or the Argon2id time cost; `MemoryKiB` and
// `Lanes` are zero for PBKDF2.
struct DerivationCallForTesting {
  Algorithm Kind = Algorithm::kNone;
  std::span<const uint8_t> Password;
  std::span<const uint8_t> Salt;
  uint64_t Passes = 0;
  uint32_t MemoryKiB = 0;
  uint32_t Lanes = 0;
  size_t KeyLength = 0;
};
using DerivationForTesting = Result<memzero::SecretBytes> (*)(const DerivationCallForTesting& call);

// Lets a test binary put a cheaper function in place of both primitives
// (after their own argument checks), so that sweeps over thousands of
// containers do not pay the full cost of each derivation. Null restores the
// real primitives. The program itself never sets it. The function may be
// called from several threads at once.
void SetDerivationForTesting(DerivationForTesting fn);
// The function set above, or null.
DerivationForTesting DerivationOverride();

}  // namespace vaulton::kdf
