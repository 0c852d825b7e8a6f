// PBKDF2-HMAC-SHA-512 at two SHA-512 compressions per iteration.
//
// HMAC-SHA-512 of a 64-byte message under a fixed key is
//   H(K^opad || H(K^ipad || m)).
// The states after the K^ipad and K^opad blocks never change, so they are
// computed once. Each iteration then runs one compression from the inner
// state over (U_prev || padding) and one from the outer state over
// (inner digest || padding); both messages are 64 bytes after a 128-byte
// key block, so the padding words are constants the compiler folds into the
// rounds. The blocks stay as host-order 64-bit words across iterations, so
// nothing is byte-swapped inside the loop.
#include <gcrypt.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

#include "base/gcrypt_init.hpp"
#include "kdf/kdf.hpp"
#include "kdf/primitives.hpp"

namespace vaulton::kdf {

namespace {

constexpr size_t kBlockBytes = 128;
constexpr size_t kDigestBytes = 64;
constexpr size_t kBlockWords = 16;
constexpr size_t kDigestWords = 8;
constexpr size_t kRounds = 80;

constexpr uint64_t kRound[kRounds] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

constexpr uint64_t kInitial[kDigestWords] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                             0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                             0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

inline uint64_t LoadBig(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

inline void StoreBig(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}

// Two schedule words side by side; the recurrence reaches back two words,
// so two are the most that can be computed at once.
typedef uint64_t Pair __attribute__((vector_size(16)));
// The second word of `a` and the first of `b` (g++ and clang spell it differently).
#if defined(__clang__)
#define VTN_SHIFT_PAIR(a, b) __builtin_shufflevector((a), (b), 1, 2)
#else
#define VTN_SHIFT_PAIR(a, b) __builtin_shuffle((a), (b), Pair{1, 2})
#endif

[[gnu::always_inline]] inline Pair Rotr(Pair x, int n) { return (x >> n) | (x << (64 - n)); }

[[gnu::always_inline]] inline Pair LoadPair(const uint64_t* p) {
  Pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The schedule and the rounds, unrolled: the words are named registers.
// Schedule: W[t], W[t+1] for t = 16 + 2s, in ring slot s mod 8.
#define VTN_STEP(s)                                                                 \
  do {                                                                              \
    constexpr int j = (s) & 7;                                                      \
    Pair w15 = VTN_SHIFT_PAIR(x[j], x[(j + 1) & 7]);                                \
    Pair w7 = VTN_SHIFT_PAIR(x[(j + 4) & 7], x[(j + 5) & 7]);                       \
    Pair w2 = x[(j + 7) & 7];                                                       \
    x[j] += (Rotr(w15, 1) ^ Rotr(w15, 8) ^ (w15 >> 7)) + w7 +                       \
            (Rotr(w2, 19) ^ Rotr(w2, 61) ^ (w2 >> 6));                              \
    Pair sum = x[j] + LoadPair(&kRound[16 + 2 * (s)]);                              \
    std::memcpy(&wk[16 + 2 * (s)], &sum, sizeof sum);                               \
  } while (0)
#define VTN_SCHEDULE(c) \
  VTN_STEP(8 * (c) + 0); \
  VTN_STEP(8 * (c) + 1); \
  VTN_STEP(8 * (c) + 2); \
  VTN_STEP(8 * (c) + 3); \
  VTN_STEP(8 * (c) + 4); \
  VTN_STEP(8 * (c) + 5); \
  VTN_STEP(8 * (c) + 6); \
  VTN_STEP(8 * (c) + 7)
#define VTN_S0(x) (std::rotr(x, 28) ^ std::rotr(x, 34) ^ std::rotr(x, 39))
#define VTN_S1(x) (std::rotr(x, 14) ^ std::rotr(x, 18) ^ std::rotr(x, 41))
#define VTN_CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define VTN_ROUND(a, b, c, d, e, f, g, h, t)                      \
  do {                                                            \
    uint64_t t1 = (h) + wk[t] + VTN_CH(e, f, g) + VTN_S1(e);      \
    ab = (a) ^ (b);                                               \
    uint64_t t2 = VTN_S0(a) + ((b) ^ (ab & bc));                  \
    bc = ab;                                                      \
    (d) += t1;                                                    \
    (h) = t1 + t2;                                                \
  } while (0)
#define VTN_EIGHT(i)                             \
  VTN_ROUND(a, b, c, d, e, f, g, h, (i) + 0);    \
  VTN_ROUND(h, a, b, c, d, e, f, g, (i) + 1);    \
  VTN_ROUND(g, h, a, b, c, d, e, f, (i) + 2);    \
  VTN_ROUND(f, g, h, a, b, c, d, e, (i) + 3);    \
  VTN_ROUND(e, f, g, h, a, b, c, d, (i) + 4);    \
  VTN_ROUND(d, e, f, g, h, a, b, c, (i) + 5);    \
  VTN_ROUND(c, d, e, f, g, h, a, b, (i) + 6);    \
  VTN_ROUND(b, c, d, e, f, g, h, a, (i) + 7)

// One SHA-512 compression of `blk` (the block as big-endian words already
// loaded) into `out`, starting from `in`. The message schedule is computed
// in vector registers a block of 16 words ahead of the rounds that use it,
// so that it overlaps them instead of competing for the integer units.
// Inlined where the caller's block has constant words, so they fold. `wk`
// is the caller's scratch for W[t] + K[t], left holding them.
[[gnu::always_inline]] inline void Compress(const uint64_t in[kDigestWords], const uint64_t blk[kBlockWords],
                                            uint64_t wk[kRounds], uint64_t out[kDigestWords]) {
  Pair x[8];  // W[t-16] .. W[t-1], two words each
  for (int j = 0; j < 8; ++j) {
    x[j] = Pair{blk[2 * j], blk[2 * j + 1]};
    Pair sum = x[j] + LoadPair(&kRound[2 * j]);
    std::memcpy(&wk[2 * j], &sum, sizeof sum);
  }

  uint64_t a = in[0], b = in[1], c = in[2], d = in[3], e = in[4], f = in[5], g = in[6], h = in[7];
  uint64_t bc = b ^ c, ab;

  VTN_SCHEDULE(0);
  VTN_EIGHT(0);
  VTN_EIGHT(8);
  VTN_SCHEDULE(1);
  VTN_EIGHT(16);
  VTN_EIGHT(24);
  VTN_SCHEDULE(2);
  VTN_EIGHT(32);
  VTN_EIGHT(40);
  VTN_SCHEDULE(3);
  VTN_EIGHT(48);
  VTN_EIGHT(56);
  VTN_EIGHT(64);
  VTN_EIGHT(72);

  out[0] = in[0] + a;
  out[1] = in[1] + b;
  out[2] = in[2] + c;
  out[3] = in[3] + d;
  out[4] = in[4] + e;
  out[5] = in[5] + f;
  out[6] = in[6] + g;
  out[7] = in[7] + h;
}

#undef VTN_EIGHT
#undef VTN_ROUND
#undef VTN_CH
#undef VTN_S1
#undef VTN_S0
#undef VTN_SCHEDULE
#undef VTN_STEP

// Compresses a 64-byte message that follows one 128-byte block: the
// message, then the fixed padding, whose words are constants here.
[[gnu::always_inline]] inline void CompressDigest(const uint64_t in[kDigestWords], const uint64_t msg[kDigestWords],
                                                  uint64_t wk[kRounds], uint64_t out[kDigestWords]) {
  uint64_t w[kBlockWords] = {msg[0], msg[1], msg[2], msg[3], msg[4], msg[5], msg[6], msg[7],
                             uint64_t{1} << 63, 0, 0, 0, 0, 0, 0, (kBlockBytes + kDigestBytes) * 8};
  Compress(in, w, wk, out);
}

// Iterations 2..count of one output block: u holds U_1 and t the running
// xor. Built for baseline x86-64, for x86-64-v3 (rotates that leave their
// source intact) and for x86-64-v4 (vector rotates), picked at load time.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
[[gnu::target_clones("default", "arch=x86-64-v3", "arch=x86-64-v4")]]
#endif
void Iterate(const uint64_t inner[kDigestWords], const uint64_t outer[kDigestWords], uint64_t u[kDigestWords],
             uint64_t t[kDigestWords], uint64_t count) {
  uint64_t x[kDigestWords];
  alignas(16) uint64_t wk[kRounds];
  for (uint64_t j = 1; j < count; ++j) {
    CompressDigest(inner, u, wk, x);
    CompressDigest(outer, x, wk, u);
    for (size_t i = 0; i < kDigestWords; ++i) t[i] ^= u[i];
  }
  memzero::Zero(x, sizeof x);
  memzero::Zero(wk, sizeof wk);
}

// Everything that holds key-derived values; wiped on every way out.
struct Pbkdf2State {
  uint64_t inner[kDigestWords];  // state after the K^ipad block
  uint64_t outer[kDigestWords];  // state after the K^opad block
  uint64_t u[kDigestWords];      // U_j
  uint64_t t[kDigestWords];      // U_1 ^ ... ^ U_j
  uint64_t block[kBlockWords];   // key block words
  alignas(16) uint64_t wk[kRounds];  // schedule scratch
  uint8_t key_block[kBlockBytes];
  uint8_t bytes[kDigestBytes];

  ~Pbkdf2State() { memzero::Zero(this, sizeof *this); }
};

// The state after one key block xored with `pad`.
void KeyState(const uint8_t key_block[kBlockBytes], uint8_t pad, uint64_t block[kBlockWords],
              uint64_t wk[kRounds], uint64_t out[kDigestWords]) {
  for (size_t i = 0; i < kBlockWords; ++i) {
    uint8_t b[8];
    for (size_t j = 0; j < 8; ++j) b[j] = key_block[i * 8 + j] ^ pad;
    block[i] = LoadBig(b);
    memzero::Zero(b, sizeof b);
  }
  Compress(kInitial, block, wk, out);
}

// Arguments libgcrypt refuses; they keep going to it so that they fail
// with its own error.
bool LibraryRefuses(std::span<const uint8_t> salt, uint64_t iterations, size_t key_length) {
  return salt.empty() || iterations == 0 || iterations > ULONG_MAX || key_length == 0 ||
         key_length > uint64_t{0xffffffff} || gcry_fips_mode_active();
}

Result<SecretBytes> LibraryPbkdf2(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                                  uint64_t iterations, size_t key_length) {
  static const uint8_t kEmpty = 0;  // libgcrypt wants a pointer even for an empty password
  SecretBytes key(key_length);
  gcry_error_t err = gcry_kdf_derive(password.empty() ? &kEmpty : password.data(), password.size(),
                                     GCRY_KDF_PBKDF2, GCRY_MD_SHA512, salt.data(), salt.size(),
                                     static_cast<unsigned long>(iterations), key.size(), key.data());
  if (err != 0) return Fail(Wrap("pbkdf2", gcrypt::ToError(err)));
  return key;
}

}  // namespace

Result<SecretBytes> Pbkdf2Sha512(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                                 uint64_t iterations, size_t key_length) {
  VTN_TRY(gcrypt::EnsureInitialized());
  if (auto substitute = DerivationOverride()) {
    return substitute({Algorithm::kPBKDF2, password, salt, iterations, 0, 0, key_length});
  }
  if (LibraryRefuses(salt, iterations, key_length)) {
    return LibraryPbkdf2(password, salt, iterations, key_length);
  }

  Pbkdf2State s{};
  // HMAC key: the password, or its digest when longer than a block, zero-padded.
  if (password.size() > kBlockBytes) {
    gcry_md_hash_buffer(GCRY_MD_SHA512, s.key_block, password.data(), password.size());
  } else if (!password.empty()) {
    std::memcpy(s.key_block, password.data(), password.size());
  }
  KeyState(s.key_block, 0x36, s.block, s.wk, s.inner);
  KeyState(s.key_block, 0x5c, s.block, s.wk, s.outer);

  // U_1 = HMAC(P, S || INT(i)) hashes a salt of any length; libgcrypt's HMAC
  // does that one per output block.
  gcry_md_hd_t md = nullptr;
  if (gcry_error_t err = gcry_md_open(&md, GCRY_MD_SHA512, GCRY_MD_FLAG_HMAC | GCRY_MD_FLAG_SECURE); err != 0) {
    return Fail(Wrap("pbkdf2", gcrypt::ToError(err)));
  }
  if (gcry_error_t err = gcry_md_setkey(md, password.empty() ? s.key_block : password.data(), password.size());
      err != 0) {
    gcry_md_close(md);
    return Fail(Wrap("pbkdf2", gcrypt::ToError(err)));
  }

  SecretBytes key(key_length);
  const size_t blocks = (key_length + kDigestBytes - 1) / kDigestBytes;
  for (size_t index = 1; index <= blocks; ++index) {
    gcry_md_reset(md);
    gcry_md_write(md, salt.data(), salt.size());
    const uint8_t counter[4] = {static_cast<uint8_t>(index >> 24), static_cast<uint8_t>(index >> 16),
                                static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};
    gcry_md_write(md, counter, sizeof counter);
    const uint8_t* u1 = gcry_md_read(md, GCRY_MD_SHA512);
    for (size_t i = 0; i < kDigestWords; ++i) s.u[i] = s.t[i] = LoadBig(u1 + i * 8);

    Iterate(s.inner, s.outer, s.u, s.t, iterations);

    for (size_t i = 0; i < kDigestWords; ++i) StoreBig(s.bytes + i * 8, s.t[i]);
    const size_t offset = (index - 1) * kDigestBytes;
    std::memcpy(key.data() + offset, s.bytes, std::min(kDigestBytes, key_length - offset));
  }
  gcry_md_close(md);  // the handle wipes its secure memory when closed
  return key;
}

}  // namespace vaulton::kdf
