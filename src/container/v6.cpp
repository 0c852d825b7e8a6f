/*
 * Seals and opens the encrypted front of a container: outer salt, sealed length block, sealed
 * header and content nonce, in that order. sealV6Prefix writes it and openV6Prefix reads it back;
 * both derive a length key and a header key from the key material and the outer salt, and a
 * content key with the KDF whose parameters the header carries. Opening has to follow that order,
 * since the length block tells how long the header is and the header tells how to derive the
 * content key. The sealed parts are chained through their associated data: the length block to the
 * salt, the header to the sealed length block. GcmStream then carries the content under the
 * content key, piece by piece, for the reader and the sealer of stream.cpp.
 */
#include "container/v6.hpp"

#include <gcrypt.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>

#include "base/gcrypt_init.hpp"
#include "base/random.hpp"
#include "container/container.hpp"
#include "base/name.hpp"

namespace vaulton::container {

using memzero::SecretBytes;

namespace {

// Integers are stored high byte first whatever the machine's own order: 0x0140 becomes 01 40, and
// GetU16 makes 0x0140 of it again.
void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// Each byte is widened to uint32_t before its shift; as a plain int, a first byte of 0x80 or more
// shifted by 24 would run into the sign bit.
uint32_t GetU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Runs a function on a thread of its own when one can be had, otherwise at
// once on the caller's; Get() waits for the result. An exception (an
// allocation failure) never leaves the thread: Get() throws it on the
// caller's thread, just as the call made there would have.
template <typename T>
class Background {
 public:
  // The thread starts in the constructor's body, when the members it writes already exist. What fn
  // refers to must outlive this object, because the call may run until Get() or the destructor has
  // joined it.
  explicit Background(std::function<T()> fn) : fn_(std::move(fn)) {
    try {
      thread_ = std::thread([this] {
        try {
          result_.emplace(fn_());
        } catch (...) {
          error_ = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      // The thread could not be started, so the call has not run yet. An exception thrown here
      // leaves the constructor directly instead of waiting for Get().
      result_.emplace(fn_());
    }
  }
  // The running thread holds `this`, so the object must stay where it is; deleting the copies
  // rules out moves as well.
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() {
    // A caller that returns early without Get() waits here. Destroying a std::thread that is still
    // joinable would end the process, and the call may still be using the caller's locals.
    if (thread_.joinable()) thread_.join();
  }
  T& Get() {
    // The join also makes the thread's writes to result_ and error_ visible here, so they need no
    // lock. Later calls find nothing to join and give the same result again.
    if (thread_.joinable()) thread_.join();
    if (error_) std::rethrow_exception(error_);
    return *result_;
  }

 private:
  std::function<T()> fn_;
  std::optional<T> result_;
  std::exception_ptr error_;
  std::thread thread_;
};

// The nonce is the first kNonceSize bytes of SHA-512 over salt and label, so the opener recomputes
// it and it takes no room in the container. The same salt gives the same nonce; it is the fresh
// salt of each sealing that keeps key and nonce from coming back together.
memzero::SecretBytes LabelNonce(std::span<const uint8_t> outer_salt, std::string_view label) {
  SecretBytes input(outer_salt.begin(), outer_salt.end());
  input.insert(input.end(), label.begin(), label.end());
  SecretBytes digest(gcry_md_get_algo_dlen(GCRY_MD_SHA512));
  gcry_md_hash_buffer(GCRY_MD_SHA512, digest.data(), input.data(), input.size());
  return SecretBytes(digest.begin(), digest.begin() + kNonceSize);
}

// One AES-256-GCM handle, closed on every way out.
struct Cipher {
  gcry_cipher_hd_t h = nullptr;
  Cipher() = default;
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
  ~Cipher() {
    if (h != nullptr) gcry_cipher_close(h);
  }
};

// Key, nonce and associated data must be set in this order before the first byte of content. When
// a step after the open fails, the handle stays in `c`, whose destructor closes it.
Status OpenCipher(Cipher& c, std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                  std::span<const uint8_t> aad) {
  VTN_TRY(gcrypt::EnsureInitialized());
  if (key.size() != 32) return Errorf("crypto/aes: invalid key size {}", key.size());
  if (nonce.size() != kNonceSize) return Errorf("crypto/cipher: incorrect nonce length given to GCM");
  gcry_error_t err = gcry_cipher_open(&c.h, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0);
  if (err != 0) {
    c.h = nullptr;
    return Fail(gcrypt::ToError(err));
  }
  if ((err = gcry_cipher_setkey(c.h, key.data(), key.size())) != 0) return Fail(gcrypt::ToError(err));
  if ((err = gcry_cipher_setiv(c.h, nonce.data(), nonce.size())) != 0) return Fail(gcrypt::ToError(err));
  if ((err = gcry_cipher_authenticate(c.h, aad.data(), aad.size())) != 0) return Fail(gcrypt::ToError(err));
  return Ok();
}

}  // namespace

Error DecryptFailedError() { return Error{std::string(kDecryptFailed), Code::kDecryptFailed}; }
Error TooSmallError() { return Error{std::string(kTooSmall), Code::kTooSmall}; }
Error DamagedError() { return Error{std::string(kDamaged), Code::kDamaged}; }

// ---- header size, header and length block ----

Result<int> randomUniform(int n) {
  if (n <= 0) return Errorf("randomUniform: n must be positive");
  if (n > 256) return Errorf("randomUniform: n must be <= 256 for single-byte sampling");
  if (n == 1) return 0;
  // The largest multiple of n that fits in 256; bytes from there up are drawn again, as they would
  // favour the small remainders. For n = 10 the limit is 250: 137 gives 7, while 253 is rejected.
  // Less than half of the byte values are ever rejected, so 100 misses in a row point to a broken
  // generator.
  const int limit = (256 / n) * n;
  for (int i = 0; i < 100; ++i) {
    uint8_t b = 0;
    VTN_TRY(random::Fill(std::span(&b, 1)));
    if (b < limit) return b % n;
  }
  return Errorf("randomUniform: exceeded maximum iterations (possible RNG failure)");
}

Result<uint16_t> calculateV6HeaderSize(size_t name_length) {
  if (name_length + 44 > kMaxHeaderSize) {
    return Errorf("filename too long: {} bytes (maximum: {})", name_length, kMaxFilenameLength);
  }
  auto r = randomUniform(kHeaderPaddingChoices);
  if (!r) return Fail(Wrap("failed to generate random padding size", r.error()));
  // Rounds up to a whole step. Were the step 64, a 30-byte name would give 74 and so 128. The
  // random extra steps below keep the size from telling the length of the name exactly.
  size_t base = (name_length + 44 + kHeaderSizeStep - 1) / kHeaderSizeStep * kHeaderSizeStep;
  base = std::max<size_t>(base, kMinHeaderSize);
  // Near the maximum several draws end at the same size. parseV6LengthBlock refuses a size that is
  // not a multiple of the step, so the minimum and the maximum must be multiples of it too.
  size_t size = std::min<size_t>(base + kHeaderSizeStep * static_cast<size_t>(*r), kMaxHeaderSize);
  return static_cast<uint16_t>(size);
}

Result<SecretBytes> buildV6Header(const kdf::Params& params, std::string_view name, uint16_t header_size) {
  if (name.size() > kMaxFilenameLength) {
    return Errorf("filename too long: {} bytes (maximum: {})", name.size(), kMaxFilenameLength);
  }
  // Without this test the name or the padding span below could reach past the end of the header.
  if (header_size < kHeaderFixedSize + name.size() || header_size > kMaxHeaderSize) {
    return Errorf("header size {} does not fit a {}-byte filename", header_size, name.size());
  }
  SecretBytes h(header_size, 0);
  h[0] = static_cast<uint8_t>(params.Algorithm);
  // A salt shorter than kSaltLength would leave zeros in the rest of its field, which ends just
  // before the KDF parameters at byte 17.
  std::copy_n(params.Salt.begin(), std::min<size_t>(params.Salt.size(), kdf::kSaltLength), h.begin() + 1);
  switch (params.Algorithm) {
    case kdf::Algorithm::kArgon2id:
      PutU32(&h[17], params.Argon2Time);
      PutU32(&h[21], params.Argon2Memory);
      h[25] = params.Argon2Threads;
      break;
    case kdf::Algorithm::kPBKDF2:
      // The iteration count takes the place of the Argon2 time; bytes 21 to 25 stay zero, and
      // parseV6Header does not look at them for this algorithm.
      PutU32(&h[17], static_cast<uint32_t>(params.PBKDF2Iterations));
      break;
    default:
      break;
  }
  // The stored length is what separates the name from the random padding after it.
  PutU16(&h[26], static_cast<uint16_t>(name.size()));
  std::copy(name.begin(), name.end(), h.begin() + kHeaderFixedSize);
  auto padding = std::span(h).subspan(kHeaderFixedSize + name.size());
  if (auto st = random::Fill(padding); !st) return Fail(Wrap("failed to generate random padding", st.error()));
  return h;
}

// Bytes 0 to 2 hold the magic, 3 the version, 4 and 5 the header size; the rest, flags included,
// stays zero.
SecretBytes buildV6LengthBlock(uint16_t header_size) {
  SecretBytes b(kLengthBlockSize, 0);
  std::copy(kMagic.begin(), kMagic.end(), b.begin());
  b[3] = kVersion;
  PutU16(&b[4], header_size);
  return b;
}

// Runs on a block whose tag has already matched, yet still checks every value it relies on,
// because the header size decides how much openV6Prefix takes from the front. Each refusal gives
// the same error as a wrong key.
Result<v6HeaderInfo> parseV6LengthBlock(std::span<const uint8_t> block) {
  if (block.size() != kLengthBlockSize) return Fail(DecryptFailedError());
  // All three magic bytes are compared before the one test.
  unsigned diff = 0;
  for (size_t i = 0; i < kMagic.size(); ++i) diff |= block[i] ^ static_cast<uint8_t>(kMagic[i]);
  if (diff != 0) return Fail(DecryptFailedError());
  if (block[3] != kVersion) return Fail(DecryptFailedError());
  uint16_t hs = GetU16(&block[4]);
  if (hs < kMinHeaderSize || hs > kMaxHeaderSize || hs % kHeaderSizeStep != 0) return Fail(DecryptFailedError());
  v6HeaderInfo info;
  info.Version = kVersion;
  info.HeaderSize = hs;
  info.Flags = GetU16(&block[6]);
  return info;
}

Result<v6HeaderInfo> parseV6Header(std::span<const uint8_t> header) {
  if (header.size() < kHeaderFixedSize) return Fail(DecryptFailedError());
  v6HeaderInfo info;
  info.Version = kVersion;
  // The cap keeps the cast from wrapping; a header of 65536 bytes would otherwise report size 0.
  info.HeaderSize = static_cast<uint16_t>(std::min<size_t>(header.size(), UINT16_MAX));
  // The byte may hold a value that names no algorithm; the default case below refuses it.
  info.InnerKDFType = static_cast<kdf::Algorithm>(header[0]);
  info.InnerSalt.assign(header.begin() + 1, header.begin() + 1 + kdf::kSaltLength);
  switch (info.InnerKDFType) {
    case kdf::Algorithm::kArgon2id:
      info.Argon2Time = GetU32(&header[17]);
      info.Argon2Memory = GetU32(&header[21]);
      info.Argon2Threads = header[25];
      if (info.Argon2Time < kdf::kMinArgon2Time || info.Argon2Memory < kdf::kMinArgon2Memory ||
          info.Argon2Threads < kdf::kMinArgon2Threads) {
        return Fail(DecryptFailedError());
      }
      break;
    case kdf::Algorithm::kPBKDF2:
      info.PBKDF2Iter = GetU32(&header[17]);
      // The count is bounded on both sides, as it sets how much work the derivation of the content
      // key will do.
      if (info.PBKDF2Iter < kdf::kMinPBKDF2Iterations || info.PBKDF2Iter > kMaxHeaderPBKDF2Iterations) {
        return Fail(DecryptFailedError());
      }
      break;
    default:
      return Fail(DecryptFailedError());
  }
  const size_t name_length = GetU16(&header[26]);
  // The length comes from the header itself, so it is checked against the bytes at hand before the
  // name is read. What follows the name is padding and is ignored.
  if (name_length > kMaxFilenameLength || header.size() < kHeaderFixedSize + name_length) {
    return Fail(DecryptFailedError());
  }
  if (name_length > 0) {
    std::string name(reinterpret_cast<const char*>(&header[kHeaderFixedSize]), name_length);
    if (!validateFilename(name)) return Fail(DecryptFailedError());
    info.Filename = std::move(name);
  }
  return info;
}

// ---- keys and nonces ----

Result<SecretBytes> deriveV6LengthKey(std::span<const uint8_t> key_material, std::span<const uint8_t> outer_salt) {
  // The length key uses the outer salt as it is, while the header key appends a byte to it, so the
  // two differ even at equal iteration counts.
  return kdf::Pbkdf2Sha512(key_material, outer_salt, kLengthKeyIterations, kdf::kKeyLength);
}

Result<SecretBytes> deriveV6HeaderKey(std::span<const uint8_t> key_material, std::span<const uint8_t> salt,
                                      uint64_t iterations) {
  SecretBytes salted(salt.begin(), salt.end());
  salted.push_back(kHeaderKeySaltSuffix);
  return kdf::Pbkdf2Sha512(key_material, salted, iterations, kdf::kKeyLength);
}

SecretBytes deriveV6LengthNonce(std::span<const uint8_t> outer_salt) { return LabelNonce(outer_salt, kLengthLabel); }
SecretBytes deriveV6HeaderNonce(std::span<const uint8_t> outer_salt) { return LabelNonce(outer_salt, kHeaderLabel); }

// ---- AES-256-GCM ----

Result<SecretBytes> encryptWithGCM(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                   std::span<const uint8_t> plaintext, std::span<const uint8_t> aad) {
  Cipher c;
  VTN_TRY(OpenCipher(c, key, nonce, aad));
  // The result is the ciphertext, as long as the plaintext, followed by the tag; decryptWithGCM
  // splits it at the same place.
  SecretBytes out(plaintext.size() + kTagSize);
  gcry_error_t err = gcry_cipher_encrypt(c.h, out.data(), plaintext.size(), plaintext.data(), plaintext.size());
  if (err != 0) return Fail(gcrypt::ToError(err));
  if ((err = gcry_cipher_gettag(c.h, out.data() + plaintext.size(), kTagSize)) != 0) {
    return Fail(gcrypt::ToError(err));
  }
  return out;
}

Result<SecretBytes> decryptWithGCM(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                   std::span<const uint8_t> sealed, std::span<const uint8_t> aad) {
  // Keeps the subtraction below from wrapping. Input of exactly one tag is valid and stands for an
  // empty plaintext.
  if (sealed.size() < kTagSize) return Errorf("cipher: message authentication failed");
  Cipher c;
  VTN_TRY(OpenCipher(c, key, nonce, aad));
  const size_t n = sealed.size() - kTagSize;
  SecretBytes out(n);
  gcry_error_t err = gcry_cipher_decrypt(c.h, out.data(), n, sealed.data(), n);
  if (err != 0) return Fail(gcrypt::ToError(err));
  // `out` is wiped on release, so an unverified plaintext never leaves here.
  if (gcry_cipher_checktag(c.h, sealed.data() + n, kTagSize) != 0) {
    return Errorf("cipher: message authentication failed");
  }
  return out;
}

Result<GcmStream> GcmStream::Start(Direction direction, std::span<const uint8_t> key,
                                   std::span<const uint8_t> nonce, std::span<const uint8_t> aad) {
  Cipher c;
  VTN_TRY(OpenCipher(c, key, nonce, aad));
  GcmStream s(direction, c.h);
  // The stream owns the handle from here on; left in `c`, it would be closed a second time.
  c.h = nullptr;
  return s;
}

GcmStream::GcmStream(GcmStream&& other) noexcept : direction_(other.direction_), handle_(other.handle_) {
  // The emptied source then closes nothing in its destructor.
  other.handle_ = nullptr;
}

GcmStream::~GcmStream() {
  if (handle_ != nullptr) gcry_cipher_close(static_cast<gcry_cipher_hd_t>(handle_));
}

// Works in place: null input with length 0 tells libgcrypt to transform the buffer itself. When
// opening, `data` then holds plaintext that no tag has confirmed yet, so the caller must hold it
// back or wipe it until Verify succeeds.
Status GcmStream::Update(std::span<uint8_t> data, bool last) {
  auto h = static_cast<gcry_cipher_hd_t>(handle_);
  if (!last && data.size() % 16 != 0) return Errorf("gcm: a piece before the last must be a multiple of 16 bytes");
  // Marks the next call as the final one, so it has to come before the encrypt or decrypt.
  if (last) gcry_cipher_final(h);
  gcry_error_t err = direction_ == Direction::kSeal
                         ? gcry_cipher_encrypt(h, data.data(), data.size(), nullptr, 0)
                         : gcry_cipher_decrypt(h, data.data(), data.size(), nullptr, 0);
  if (err != 0) return Fail(gcrypt::ToError(err));
  return Ok();
}

// Call after the Update that had `last` set, as the tag covers the associated data and the whole
// content.
Result<SecretBytes> GcmStream::Tag() {
  SecretBytes tag(kTagSize);
  gcry_error_t err = gcry_cipher_gettag(static_cast<gcry_cipher_hd_t>(handle_), tag.data(), tag.size());
  if (err != 0) return Fail(gcrypt::ToError(err));
  return tag;
}

Status GcmStream::Verify(std::span<const uint8_t> tag) {
  if (gcry_cipher_checktag(static_cast<gcry_cipher_hd_t>(handle_), tag.data(), tag.size()) != 0) {
    return Errorf("cipher: message authentication failed");
  }
  return Ok();
}

// ---- the sealed prefix ----

Result<SealedPrefix> sealV6Prefix(std::span<const uint8_t> key_material, kdf::Algorithm algorithm,
                                  std::string_view name, uint64_t content_size) {
  // An empty name is allowed and skips the checks; it is stored with length 0 and comes back as an
  // empty Filename.
  if (!name.empty()) {
    VTN_TRY(validateFilename(name));
    if (name.front() == '-') {
      return Errorf("filename starts with '-' (could be confused with command flags): {}", Name(name));
    }
  }
  if (content_size > kMaxContentSize) {
    return Errorf("content too large: {} bytes (maximum: {} bytes in one container)", content_size,
                  kMaxContentSize);
  }

  SecretBytes outer_salt(kOuterSaltSize);
  if (auto st = random::Fill(outer_salt); !st) return Fail(Wrap("failed to generate outer salt", st.error()));
  auto params = kdf::DefaultParams(algorithm);
  if (!params) return Fail(Wrap("failed to generate inner KDF parameters", params.error()));
  VTN_ASSIGN_OR_RETURN(uint16_t header_size, calculateV6HeaderSize(name.size()));
  VTN_ASSIGN_OR_RETURN(SecretBytes header, buildV6Header(*params, name, header_size));
  SecretBytes length_block = buildV6LengthBlock(header_size);

  // The three keys do not depend on each other: the two PBKDF2 runs go to
  // threads of their own while this one derives the content key.
  Background<Result<SecretBytes>> length_key([&] { return deriveV6LengthKey(key_material, outer_salt); });
  Background<Result<SecretBytes>> header_key(
      [&] { return deriveV6HeaderKey(key_material, outer_salt, kHeaderKeyIterations); });
  // Errors of the three derivations are looked at further down, in the order length, header,
  // content. On an early return the Background destructors wait for their threads before
  // outer_salt goes away.
  Result<SecretBytes> content_key = kdf::DeriveKey(key_material, &*params);

  SealedPrefix out;
  out.HeaderSize = header_size;
  out.Bytes.reserve(header_size + kPrefixOverhead);
  out.Bytes.insert(out.Bytes.end(), outer_salt.begin(), outer_salt.end());

  if (!length_key.Get()) return Fail(length_key.Get().error());
  auto sealed_length = encryptWithGCM(*length_key.Get(), deriveV6LengthNonce(outer_salt), length_block, outer_salt);
  if (!sealed_length) return Fail(Wrap("failed to encrypt length block", sealed_length.error()));
  out.Bytes.insert(out.Bytes.end(), sealed_length->begin(), sealed_length->end());

  if (!header_key.Get()) return Fail(header_key.Get().error());
  // The associated data is the sealed length block with its tag, so a header does not open behind
  // another container's length block.
  auto sealed_header = encryptWithGCM(*header_key.Get(), deriveV6HeaderNonce(outer_salt), header, *sealed_length);
  if (!sealed_header) return Fail(Wrap("failed to encrypt header", sealed_header.error()));
  out.Bytes.insert(out.Bytes.end(), sealed_header->begin(), sealed_header->end());

  if (!content_key) return Fail(Wrap("failed to derive content key", content_key.error()));
  out.ContentKey = std::move(*content_key);

  // This nonce cannot be recomputed from the salt, so it is stored in the clear as the last part
  // of the prefix. ContainerSealer::Start begins the content with it.
  SecretBytes nonce(kNonceSize);
  if (auto st = random::Fill(nonce); !st) return Fail(Wrap("failed to generate content nonce", st.error()));
  out.Bytes.insert(out.Bytes.end(), nonce.begin(), nonce.end());
  return out;
}

// `total_size` may be a lower bound: ContainerReader::Open passes the number of bytes read so far.
// Apart from the size test just below, failures share one error, so a wrong key and a damaged
// prefix look alike.
Result<OpenedPrefix> openV6Prefix(std::span<const uint8_t> front, uint64_t total_size,
                                  std::span<const uint8_t> key_material) {
  if (total_size < kMinContainerSize) return Fail(TooSmallError());
  // The front must hold the whole container or the largest possible prefix, whichever is smaller;
  // the subspans below rely on it.
  if (front.size() < std::min<uint64_t>(total_size, kMaxPrefixSize)) return Fail(DecryptFailedError());
  const auto salt = front.first(kOuterSaltSize);
  const auto sealed_length = front.subspan(kSealedLengthBlockOffset, kSealedLengthBlockSize);

  // The header key does not depend on the length block: it is derived
  // alongside the length key. A wrong key material then costs one PBKDF2
  // run of wall time, not two.
  Background<Result<SecretBytes>> header_key(
      [&] { return deriveV6HeaderKey(key_material, salt, kHeaderKeyIterations); });

  v6HeaderInfo lengths;
  {
    // The length key and the opened block live in this scope only and are wiped at its end.
    auto length_key = deriveV6LengthKey(key_material, salt);
    if (!length_key) return Fail(DecryptFailedError());
    auto block = decryptWithGCM(*length_key, deriveV6LengthNonce(salt), sealed_length, salt);
    if (!block) return Fail(DecryptFailedError());
    VTN_ASSIGN_OR_RETURN(lengths, parseV6LengthBlock(*block));
  }
  const size_t hs = lengths.HeaderSize;
  // The header size is known only now. With the test on `front` above, this keeps the sealed
  // header within the bytes given.
  if (total_size < hs + kContainerOverhead) return Fail(DecryptFailedError());

  auto& hkey = header_key.Get();
  if (!hkey) return Fail(DecryptFailedError());
  auto header = decryptWithGCM(*hkey, deriveV6HeaderNonce(salt), front.subspan(kSealedHeaderOffset, hs + kTagSize),
                               sealed_length);
  if (!header) return Fail(DecryptFailedError());
  VTN_ASSIGN_OR_RETURN(v6HeaderInfo info, parseV6Header(*header));

  kdf::Params params;
  params.Algorithm = info.InnerKDFType;
  params.Salt = std::move(info.InnerSalt);
  if (info.InnerKDFType == kdf::Algorithm::kArgon2id) {
    params.Argon2Time = info.Argon2Time;
    params.Argon2Memory = info.Argon2Memory;
    params.Argon2Threads = info.Argon2Threads;
  } else {
    // Only PBKDF2 can arrive here, as parseV6Header refuses everything but the two algorithms.
    params.PBKDF2Iterations = info.PBKDF2Iter;
  }
  // A parameter that cannot be used (parseV6Header above) and a derivation
  // that fails (memory it cannot have) keep the single message too: they
  // are not damage of the content, which is told only once its tag fails.
  auto content_key = kdf::DeriveKey(key_material, &params);
  if (!content_key) return Fail(DecryptFailedError());

  OpenedPrefix out;
  out.ContentKey = std::move(*content_key);
  // The reader finds the content nonce and the start of the content from this size.
  out.HeaderSize = static_cast<uint16_t>(hs);
  out.Filename = std::move(info.Filename);
  return out;
}

}  // namespace vaulton::container
