// The two derivation primitives under DeriveKey, without its threshold
// checks. Internal to the kdf module; tests call them with the published
// test vectors, whose parameters lie below the thresholds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// What bounds the memory this process can have; nullopt where there is no
// such bound or it cannot be read.
struct MemoryFigures {
  std::optional<uint64_t> Physical;           // the machine's physical memory
  std::optional<uint64_t> Cgroup;             // the room the process's memory cgroups leave
  std::optional<uint64_t> AddressSpaceLeft;   // RLIMIT_AS less the address space in use
};

// The figures of this process and machine. In builds for tests, the seams
// PROC_CGROUP and CGROUP_ROOT (base/test_point.hpp) stand for
// /proc/self/cgroup and /sys/fs/cgroup.
MemoryFigures ReadMemoryFigures();

// The room the memory cgroup named in `proc_self_cgroup` (the text of
// /proc/self/cgroup) and its ancestors leave, read under `root` (where the
// cgroup file systems are mounted): for each that has a limit, the limit less
// its use not counting the page cache the kernel reclaims first (cgroup v2:
// memory.max less memory.current less inactive_file of memory.stat; v1, the
// memory controller: memory.limit_in_bytes less memory.usage_in_bytes less
// total_inactive_file), the smallest of them. nullopt when none has a limit.
std::optional<uint64_t> CgroupMemoryRoom(std::string_view proc_self_cgroup, const std::string& root);

// The largest working memory (bytes) this process will try to allocate for
// Argon2id: below 4 GiB, and no more than any of `figures` allows, so that a
// container asking for more fails with a message rather than the process
// being killed for want of memory.
uint64_t Argon2MemoryLimit(const MemoryFigures& figures);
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
