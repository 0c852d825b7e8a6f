// Machine limits and key-derivation costs, measured in one process:
//
//   vaulton_bench pbkdf2 [iterations] [runs]   libgcrypt's PBKDF2 and ours, interleaved
//   vaulton_bench argon2id [runs]              Argon2id at the default 64 MiB, 2 passes, 4 lanes
//   vaulton_bench gcm [MiB]                    libgcrypt AES-256-GCM throughput
//
// Each prints lines of "<name> <median s> <min s> <max s>" (gcm: "<name> <MiB/s>").
// PBKDF2 is timed in CPU seconds of its thread, the others in wall time.
#include <fmt/core.h>
#include <gcrypt.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <time.h>

#include "base/gcrypt_init.hpp"
#include "kdf/kdf.hpp"

namespace {

using namespace vaulton;
using Clock = std::chrono::steady_clock;

double Seconds(const std::function<void()>& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of the calling thread: PBKDF2 runs on one thread, and this stays
// meaningful while other work shares the machine.
double CpuSeconds(const std::function<void()>& f) {
  auto now = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  double start = now();
  f();
  return now() - start;
}

void Report(const std::string& name, std::vector<double> t) {
  std::sort(t.begin(), t.end());
  fmt::print("{} {:.3f} {:.3f} {:.3f}\n", name, t[t.size() / 2], t.front(), t.back());
}

int Pbkdf2(unsigned long iterations, int runs) {
  const std::string pw = "bench-password-not-secret";
  std::vector<uint8_t> salt(16, 0x5a), theirs(32);
  std::vector<double> gcry, ours;
  for (int r = 0; r < runs; ++r) {
    gcry.push_back(CpuSeconds([&] {
      if (gcry_kdf_derive(pw.data(), pw.size(), GCRY_KDF_PBKDF2, GCRY_MD_SHA512, salt.data(), salt.size(),
                          iterations, theirs.size(), theirs.data()) != 0) {
        std::exit(1);
      }
    }));
    kdf::SecretBytes key;
    ours.push_back(CpuSeconds([&] {
      auto k = kdf::Pbkdf2Sha512({reinterpret_cast<const uint8_t*>(pw.data()), pw.size()}, salt, iterations, 32);
      if (!k) std::exit(1);
      key = std::move(*k);
    }));
    if (!std::equal(key.begin(), key.end(), theirs.begin(), theirs.end())) {
      fmt::print(stderr, "PBKDF2 outputs differ\n");
      return 1;
    }
  }
  Report("pbkdf2-libgcrypt", gcry);
  Report("pbkdf2-ours", ours);
  std::sort(gcry.begin(), gcry.end());
  std::sort(ours.begin(), ours.end());
  fmt::print("pbkdf2-ratio {:.3f}\n", ours[ours.size() / 2] / gcry[gcry.size() / 2]);
  return 0;
}

int Argon2(int runs) {
  auto params = kdf::DefaultParams(kdf::Algorithm::kArgon2id);
  if (!params) return 1;
  const std::string pw = "bench-password-not-secret";
  std::vector<double> t;
  for (int r = 0; r < runs; ++r) {
    t.push_back(Seconds([&] {
      if (!kdf::DeriveKey({reinterpret_cast<const uint8_t*>(pw.data()), pw.size()}, &*params)) std::exit(1);
    }));
  }
  Report("argon2id-64MiB", t);
  return 0;
}

int Gcm(size_t mib) {
  gcry_cipher_hd_t h;
  if (gcry_cipher_open(&h, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0) != 0) return 1;
  std::vector<uint8_t> key(32, 7), iv(12, 9), buf(1 << 20, 0x42), tag(16);
  gcry_cipher_setkey(h, key.data(), key.size());
  gcry_cipher_setiv(h, iv.data(), iv.size());
  double s = Seconds([&] {
    for (size_t i = 0; i < mib; ++i) gcry_cipher_encrypt(h, buf.data(), buf.size(), nullptr, 0);
    gcry_cipher_gettag(h, tag.data(), tag.size());
  });
  gcry_cipher_close(h);
  fmt::print("aes256gcm-MiB/s {:.0f}\n", static_cast<double>(mib) / s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gcrypt::EnsureInitialized()) return 1;
  std::string mode = argc > 1 ? argv[1] : "pbkdf2";
  auto arg = [&](int i, unsigned long def) { return argc > i ? std::stoul(argv[i]) : def; };
  if (mode == "pbkdf2") return Pbkdf2(arg(2, 500000), static_cast<int>(arg(3, 5)));
  if (mode == "argon2id") return Argon2(static_cast<int>(arg(2, 3)));
  if (mode == "gcm") return Gcm(arg(2, 1024));
  fmt::print(stderr, "usage: vaulton_bench pbkdf2|argon2id|gcm [args]\n");
  return 2;
}
