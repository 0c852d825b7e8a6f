#include "kdf/kdf.hpp"

#include <gcrypt.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "base/gcrypt_init.hpp"
#include "base/random.hpp"
#include "kdf/primitives.hpp"

namespace vaulton::kdf {

std::string_view String(Algorithm a) {
  switch (a) {
    case Algorithm::kArgon2id: return "argon2id";
    case Algorithm::kPBKDF2: return "pbkdf2";
    default: return "unknown";
  }
}

Result<Algorithm> ParseAlgorithm(std::string_view text) {
  if (text.empty() || text == "argon2" || text == "argon2id") return Algorithm::kArgon2id;
  if (text == "pbkdf2") return Algorithm::kPBKDF2;
  return Errorf("unknown KDF algorithm: {} (available: argon2id, pbkdf2)", text);
}

Result<Params> DefaultParams(Algorithm a) {
  Params p;
  p.Algorithm = a;
  p.Salt.resize(kSaltLength);
  if (auto st = random::Fill(p.Salt); !st) return Fail(Wrap("failed to generate salt", st.error()));
  p.Argon2Time = kArgon2Time;
  p.Argon2Memory = kArgon2Memory;
  p.Argon2Threads = kArgon2Threads;
  p.PBKDF2Iterations = kPBKDF2Iterations;
  return p;
}

namespace {
std::atomic<DerivationForTesting> g_derivation_for_testing{nullptr};
}  // namespace

void SetDerivationForTesting(DerivationForTesting fn) { g_derivation_for_testing.store(fn); }
DerivationForTesting DerivationOverride() { return g_derivation_for_testing.load(); }

Result<SecretBytes> DeriveKey(std::span<const uint8_t> key_material, const Params* params) {
  if (params == nullptr) return Errorf("params cannot be nil");
  if (params->Salt.size() < kMinSaltLength) return Errorf("salt must be at least {} bytes", kMinSaltLength);
  switch (params->Algorithm) {
    case Algorithm::kArgon2id:
      if (params->Argon2Time < kMinArgon2Time || params->Argon2Memory < kMinArgon2Memory ||
          params->Argon2Threads < kMinArgon2Threads) {
        return Errorf("argon2id parameters below minimum security thresholds");
      }
      return Argon2id(key_material, params->Salt, params->Argon2Time, params->Argon2Memory,
                      params->Argon2Threads, kKeyLength);
    case Algorithm::kPBKDF2:
      if (params->PBKDF2Iterations < kMinPBKDF2Iterations) {
        return Errorf("pbkdf2 iterations below minimum security threshold");
      }
      return Pbkdf2Sha512(key_material, params->Salt, static_cast<uint64_t>(params->PBKDF2Iterations),
                          kKeyLength);
    default:
      return Errorf("unsupported algorithm: {}", static_cast<unsigned>(params->Algorithm));
  }
}

// ---- Argon2id ----

namespace {

// libgcrypt 1.10 sizes Argon2's block memory as 1024 * blocks in 32-bit
// arithmetic: 4 GiB or more wraps around to a small buffer that the
// computation then overruns. Such requests never reach it.
constexpr uint64_t kArgon2AddressableBytes = (uint64_t{1} << 32) - 1024;

// Runs each lane job of a segment on a thread of its own; libgcrypt waits
// for all of them before it starts the next segment.
struct LaneThreads {
  std::vector<std::thread> threads;

  static int Dispatch(void* ctx, gcry_kdf_job_fn_t job, void* priv) {
    auto* self = static_cast<LaneThreads*>(ctx);
    try {
      self->threads.emplace_back(job, priv);
    } catch (...) {
      // No thread to be had: the job runs here instead. Failing the dispatch
      // would leave the jobs already started running against memory that
      // libgcrypt frees on the error path.
      job(priv);
    }
    return 0;
  }

  static int WaitAll(void* ctx) {
    auto* self = static_cast<LaneThreads*>(ctx);
    for (auto& t : self->threads) t.join();
    self->threads.clear();
    return 0;
  }

  ~LaneThreads() {
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
};

// Closes a libgcrypt KDF handle on every way out.
struct KdfHandle {
  gcry_kdf_hd_t h = nullptr;
  ~KdfHandle() {
    if (h != nullptr) gcry_kdf_close(h);
  }
};

}  // namespace

uint64_t Argon2MemoryBytes(uint32_t memory_kib, uint32_t lanes) {
  if (lanes == 0) return 0;
  uint64_t blocks = std::max<uint64_t>(memory_kib, uint64_t{8} * lanes);
  uint64_t per_segment = blocks / (uint64_t{4} * lanes);
  return per_segment * 4 * lanes * 1024;
}

uint64_t Argon2MemoryLimit(const MemoryFigures& figures) {
  uint64_t limit = kArgon2AddressableBytes;
  for (const auto& bound : {figures.Physical, figures.Cgroup, figures.AddressSpaceLeft}) {
    if (bound) limit = std::min(limit, *bound);
  }
  return limit;
}

uint64_t Argon2MemoryLimit() { return Argon2MemoryLimit(ReadMemoryFigures()); }

Result<SecretBytes> Argon2id(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                             uint32_t passes, uint32_t memory_kib, uint32_t lanes, size_t key_length) {
  VTN_TRY(gcrypt::EnsureInitialized());
  // libgcrypt refuses an empty password for Argon2 (it is valid in the
  // algorithm itself); say so plainly rather than pass its generic error on.
  if (password.empty()) return Errorf("argon2id cannot derive a key from empty key material");
  if (uint64_t limit = Argon2MemoryLimit(); Argon2MemoryBytes(memory_kib, lanes) > limit) {
    return Errorf("argon2id memory too large: {} KiB (this system can provide at most {} KiB)", memory_kib,
                  limit / 1024);
  }
  if (auto substitute = g_derivation_for_testing.load()) {
    return substitute({Algorithm::kArgon2id, password, salt, passes, memory_kib, lanes, key_length});
  }

  const unsigned long params[4] = {key_length, passes, memory_kib, lanes};
  KdfHandle handle;
  gcry_error_t err = gcry_kdf_open(&handle.h, GCRY_KDF_ARGON2, GCRY_KDF_ARGON2ID, params, 4, password.data(),
                                   password.size(), salt.data(), salt.size(), nullptr, 0, nullptr, 0);
  if (err != 0) {
    handle.h = nullptr;
    return Fail(Wrap("argon2id", gcrypt::ToError(err)));
  }
  {
    LaneThreads lanes_ctx;
    const gcry_kdf_thread_ops_t ops = {&lanes_ctx, &LaneThreads::Dispatch, &LaneThreads::WaitAll};
    err = gcry_kdf_compute(handle.h, lanes > 1 ? &ops : nullptr);
  }
  if (err != 0) return Fail(Wrap("argon2id", gcrypt::ToError(err)));
  SecretBytes key(key_length);
  err = gcry_kdf_final(handle.h, key.size(), key.data());
  if (err != 0) return Fail(Wrap("argon2id", gcrypt::ToError(err)));
  return key;
}

}  // namespace vaulton::kdf
