// Key derivation: turns key material and a salt into a 32-byte AES-256 key
// with Argon2id (the default) or PBKDF2-HMAC-SHA-512, refusing parameters
// below fixed minimums.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "memzero/memzero.hpp"

namespace vaulton::kdf {

using memzero::SecretBytes;

// The code is written into container headers as one byte: any value can be
// read back, only 1 and 2 derive keys.
enum class Algorithm : uint8_t { kNone = 0, kArgon2id = 1, kPBKDF2 = 2 };

// "argon2id", "pbkdf2" or "unknown".
std::string_view String(Algorithm a);

inline constexpr size_t kSaltLength = 16;
inline constexpr size_t kMinSaltLength = 16;
inline constexpr size_t kKeyLength = 32;
inline constexpr uint32_t kArgon2Time = 2;
inline constexpr uint32_t kArgon2Memory = 65536;  // KiB
inline constexpr uint8_t kArgon2Threads = 4;
inline constexpr uint32_t kMinArgon2Time = 1;
inline constexpr uint32_t kMinArgon2Memory = 32768;  // KiB
inline constexpr uint8_t kMinArgon2Threads = 1;
inline constexpr int64_t kPBKDF2Iterations = 600000;
inline constexpr int64_t kMinPBKDF2Iterations = 100000;

struct Params {
  kdf::Algorithm Algorithm = kdf::Algorithm::kNone;
  SecretBytes Salt;
  uint32_t Argon2Time = 0;
  uint32_t Argon2Memory = 0;
  uint8_t Argon2Threads = 0;
  int64_t PBKDF2Iterations = 0;
};

// "", "argon2", "argon2id" -> Argon2id; "pbkdf2" -> PBKDF2; anything else is
// "unknown KDF algorithm: %s (available: argon2id, pbkdf2)".
[[nodiscard]] Result<Algorithm> ParseAlgorithm(std::string_view text);

// Fresh parameters with a 16-byte random salt and the default costs.
[[nodiscard]] Result<Params> DefaultParams(Algorithm a);

// A 32-byte key; `params` may be null ("params cannot be nil").
[[nodiscard]] Result<SecretBytes> DeriveKey(std::span<const uint8_t> key_material, const Params* params);

// Readies the process heap for Argon2id's block memory; called once, before
// any thread starts. libgcrypt allocates the blocks with malloc and clears
// them page by page, and on 4 KiB pages the page faults of 64 MiB cost more
// than the hashing itself. Afterwards the blocks come from one heap region
// kept on transparent huge pages and reused by every later derivation.
// Nothing depends on it: where the allocator or the kernel does not play
// along, derivations only stay slower.
void PrepareMemory();

// Gives the free part of that region back to the system, for a run that
// derives no more keys and is about to allocate much of its own (the tables
// of a compressor): they then take the pages the derivation left rather than
// come on top of them. Does nothing where PrepareMemory does nothing.
void ReleaseMemory();

// PBKDF2-HMAC-SHA-512 with no threshold checks; the container format uses it
// for its length and header keys.
[[nodiscard]] Result<SecretBytes> Pbkdf2Sha512(std::span<const uint8_t> password,
                                               std::span<const uint8_t> salt, uint64_t iterations,
                                               size_t key_length);

}  // namespace vaulton::kdf
