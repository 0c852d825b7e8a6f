// The two derivation primitives under DeriveKey, without its threshold
// checks. Internal to the kdf module; tests call them with the published
// test vectors, whose parameters lie below the thresholds.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.hpp"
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

}  // namespace vaulton::kdf
