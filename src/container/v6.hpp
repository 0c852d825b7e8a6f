// Internals of the v6 container shared by the in-memory and the streamed
// operations: constants, the length block and header codecs, the format's
// keys and nonces, AES-256-GCM, and the sealed prefix that both paths write
// in front of the content. docs/format.md describes the layout; the names
// here are the names used there.
//
// The parsers and validateFilename take untrusted bytes and are declared
// here so that tests and fuzzers can call them directly.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "kdf/kdf.hpp"
#include "memzero/memzero.hpp"

namespace vaulton::container {

// ---- layout ----
inline constexpr size_t kOuterSaltSize = 16;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kLengthBlockSize = 16;
inline constexpr size_t kSealedLengthBlockSize = kLengthBlockSize + kTagSize;      // 32
inline constexpr size_t kSealedLengthBlockOffset = kOuterSaltSize;                 // 16
inline constexpr size_t kSealedHeaderOffset = kOuterSaltSize + kSealedLengthBlockSize;  // 48
// Bytes around the header: salt, sealed length block, header tag, content
// nonce and content tag. A container is content + header size + 92 bytes.
inline constexpr size_t kContainerOverhead = kSealedHeaderOffset + kTagSize + kNonceSize + kTagSize;  // 92
// The sealed prefix in front of the content is header size + 76 bytes.
inline constexpr size_t kPrefixOverhead = kContainerOverhead - kTagSize;  // 76

inline constexpr std::string_view kMagic = "VTN";
inline constexpr uint8_t kVersion = 6;

inline constexpr uint16_t kMinHeaderSize = 64;
inline constexpr uint16_t kMaxHeaderSize = 512;
inline constexpr uint16_t kHeaderSizeStep = 16;
inline constexpr int kHeaderPaddingChoices = 25;  // 0 to 24 extra steps
inline constexpr size_t kHeaderFixedSize = 28;    // fields before the file name
inline constexpr size_t kMinHeaderPadding = 16;   // random bytes after the name, at least
inline constexpr size_t kMaxFilenameLength = 255;

// The largest sealed prefix: salt, sealed length block, sealed 512-byte
// header and content nonce.
inline constexpr size_t kMaxPrefixSize = kMaxHeaderSize + kPrefixOverhead;  // 588

// Iterations of the length key and the header key (PBKDF2-HMAC-SHA-512).
inline constexpr uint64_t kLengthKeyIterations = 500000;
inline constexpr uint64_t kHeaderKeyIterations = 500000;
inline constexpr uint8_t kHeaderKeySaltSuffix = 0x01;
// The largest PBKDF2 iteration count a header may carry.
inline constexpr uint32_t kMaxHeaderPBKDF2Iterations = 2147483647;

// Labels hashed with the outer salt into the length and header nonces.
inline constexpr std::string_view kLengthLabel = "vaulton-v6-length";
inline constexpr std::string_view kHeaderLabel = "vaulton-v6-header";
static_assert(kLengthLabel.size() == 17 && kHeaderLabel.size() == 17);

// One AES-256-GCM seal takes at most 2^36 - 32 bytes of plaintext.
inline constexpr uint64_t kMaxContentSize = (uint64_t{1} << 36) - 32;

// ---- records ----

// What the length-block and header parsers read back.
struct v6HeaderInfo {
  uint8_t Version = 0;
  uint16_t Flags = 0;
  uint16_t HeaderSize = 0;
  kdf::Algorithm InnerKDFType = kdf::Algorithm::kNone;
  memzero::SecretBytes InnerSalt;
  uint32_t Argon2Time = 0;
  uint32_t Argon2Memory = 0;
  uint8_t Argon2Threads = 0;
  uint32_t PBKDF2Iter = 0;
  std::string Filename;
};

// The errors of opening, with their identities.
Error DecryptFailedError();
Error TooSmallError();
Error DamagedError();

// ---- header size, header and length block ----

// A uniform integer in 0 … n-1 from single random bytes (1 <= n <= 256).
[[nodiscard]] Result<int> randomUniform(int n);

// A random header size for a name of `name_length` bytes.
[[nodiscard]] Result<uint16_t> calculateV6HeaderSize(size_t name_length);

// The header: inner KDF parameters, the name, random padding up to `header_size`.
[[nodiscard]] Result<memzero::SecretBytes> buildV6Header(const kdf::Params& params, std::string_view name,
                                                         uint16_t header_size);

// "VTN", version, header size, zero flags, zero reserved bytes.
memzero::SecretBytes buildV6LengthBlock(uint16_t header_size);

// Checks of the opened length block and header; every failure is the single
// decryption failure.
[[nodiscard]] Result<v6HeaderInfo> parseV6LengthBlock(std::span<const uint8_t> block);
[[nodiscard]] Result<v6HeaderInfo> parseV6Header(std::span<const uint8_t> header);

// ---- keys and nonces of the format ----

// PBKDF2-HMAC-SHA-512 of the key material with the outer salt.
[[nodiscard]] Result<memzero::SecretBytes> deriveV6LengthKey(std::span<const uint8_t> key_material,
                                                             std::span<const uint8_t> outer_salt);
// PBKDF2-HMAC-SHA-512 of the key material with the salt followed by 0x01.
[[nodiscard]] Result<memzero::SecretBytes> deriveV6HeaderKey(std::span<const uint8_t> key_material,
                                                             std::span<const uint8_t> salt,
                                                             uint64_t iterations);
// The first 12 bytes of SHA-512(outer salt || label).
memzero::SecretBytes deriveV6LengthNonce(std::span<const uint8_t> outer_salt);
memzero::SecretBytes deriveV6HeaderNonce(std::span<const uint8_t> outer_salt);

// ---- AES-256-GCM ----

// Ciphertext followed by the 16-byte tag.
[[nodiscard]] Result<memzero::SecretBytes> encryptWithGCM(std::span<const uint8_t> key,
                                                          std::span<const uint8_t> nonce,
                                                          std::span<const uint8_t> plaintext,
                                                          std::span<const uint8_t> aad);
// The plaintext, only once the tag has matched.
[[nodiscard]] Result<memzero::SecretBytes> decryptWithGCM(std::span<const uint8_t> key,
                                                          std::span<const uint8_t> nonce,
                                                          std::span<const uint8_t> sealed,
                                                          std::span<const uint8_t> aad);

// An AES-256-GCM operation fed in pieces, for contents that do not fit in
// memory. Every piece but the last must be a multiple of 16 bytes.
class GcmStream {
 public:
  enum class Direction { kSeal, kOpen };
  [[nodiscard]] static Result<GcmStream> Start(Direction direction, std::span<const uint8_t> key,
                                               std::span<const uint8_t> nonce, std::span<const uint8_t> aad);
  GcmStream(GcmStream&& other) noexcept;
  GcmStream& operator=(GcmStream&&) = delete;
  ~GcmStream();

  // Transforms `data` in place. `last` marks the final piece.
  [[nodiscard]] Status Update(std::span<uint8_t> data, bool last);
  // After sealing: the tag.
  [[nodiscard]] Result<memzero::SecretBytes> Tag();
  // After opening: whether `tag` matches; "cipher: message authentication
  // failed" if not (the caller words it for its container).
  [[nodiscard]] Status Verify(std::span<const uint8_t> tag);

 private:
  GcmStream(Direction direction, void* handle) : direction_(direction), handle_(handle) {}
  Direction direction_;
  void* handle_;  // gcry_cipher_hd_t
};

// ---- the sealed prefix ----

// Everything a container holds in front of the sealed content, and the key
// to seal the content with. `Bytes` is outer salt, sealed length block,
// sealed header and content nonce.
struct SealedPrefix {
  memzero::SecretBytes Bytes;
  memzero::SecretBytes ContentKey;
  uint16_t HeaderSize = 0;

  std::span<const uint8_t> SealedHeader() const {
    return std::span(Bytes).subspan(kSealedHeaderOffset, HeaderSize + kTagSize);
  }
  std::span<const uint8_t> ContentNonce() const {
    return std::span(Bytes).subspan(kSealedHeaderOffset + HeaderSize + kTagSize, kNonceSize);
  }
};

// Validates the name and the content size, draws the randomness (outer salt,
// inner salt, header size, header padding, content nonce, in that order),
// derives the three keys in parallel and seals the length block and header.
[[nodiscard]] Result<SealedPrefix> sealV6Prefix(std::span<const uint8_t> key_material, kdf::Algorithm algorithm,
                                                std::string_view name, uint64_t content_size);

// What opening the front of a container gives: the content key and where
// the sealed content lies.
struct OpenedPrefix {
  memzero::SecretBytes ContentKey;
  uint16_t HeaderSize = 0;
  std::string Filename;

  size_t ContentOffset() const { return HeaderSize + kPrefixOverhead; }
};

// Opens the length block and the header of a container of `total_size`
// bytes whose first bytes are `front` (at least min(total_size, 588) of
// them) and derives the content key. Fails with TooSmallError() under 156
// bytes and DecryptFailedError() for everything else.
[[nodiscard]] Result<OpenedPrefix> openV6Prefix(std::span<const uint8_t> front, uint64_t total_size,
                                                std::span<const uint8_t> key_material);

}  // namespace vaulton::container
