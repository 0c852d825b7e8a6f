// Sealing and opening whole containers in memory.
#include <algorithm>
#include <cstring>

#include "crypto/crypto.hpp"
#include "crypto/v6.hpp"

namespace vaulton::crypto {

// Seals content into one in-memory container and opens it again. Sealing builds a prefix, appends
// the content, encrypts it where it lies and adds the tag. Opening first gets the content key from
// the prefix, then checks and decrypts the rest. One opening path reads a borrowed container and
// returns a separate plaintext buffer; the other takes the container over and turns that same
// buffer into the plaintext.
void ZeroBytes(std::span<uint8_t> buffer) { memzero::Zero(buffer); }

Result<SecretBytes> encryptV6(std::span<const uint8_t> content, std::span<const uint8_t> key_material,
                              kdf::Algorithm algorithm, std::string_view name) {
  VTN_ASSIGN_OR_RETURN(SealedPrefix prefix, sealV6Prefix(key_material, algorithm, name, content.size()));

  // The content is sealed in place inside the container, so the container is
  // the only copy this makes.
  SecretBytes container;
  // Room for prefix, content and tag at once, so no later insert reallocates and copies the
  // content again.
  container.reserve(prefix.Bytes.size() + content.size() + kTagSize);
  container.insert(container.end(), prefix.Bytes.begin(), prefix.Bytes.end());
  container.insert(container.end(), content.begin(), content.end());
  // The tag is appended only after this span has been encrypted, so it covers the content alone.
  auto body = std::span(container).subspan(prefix.Bytes.size());

  auto gcm = GcmStream::Start(GcmStream::Direction::kSeal, prefix.ContentKey, prefix.ContentNonce(),
                              prefix.SealedHeader());
  if (!gcm) return Fail(Wrap("failed to encrypt content", gcm.error()));
  if (auto st = gcm->Update(body, true); !st) return Fail(Wrap("failed to encrypt content", st.error()));
  auto tag = gcm->Tag();
  if (!tag) return Fail(Wrap("failed to encrypt content", tag.error()));
  container.insert(container.end(), tag->begin(), tag->end());
  return container;
}

Result<DecryptResult> decryptBytes(std::span<const uint8_t> container, std::span<const uint8_t> key_material) {
  if (container.size() < kMinContainerSize) return Fail(TooSmallError());
  return decryptV6(container, key_material);
}

Result<DecryptResult> decryptV6(std::span<const uint8_t> container, std::span<const uint8_t> key_material) {
  VTN_ASSIGN_OR_RETURN(OpenedPrefix opened, openV6Prefix(container, container.size(), key_material));
  const size_t hs = opened.HeaderSize;
  // The sealed header, its own tag included, is authenticated with the content, so content cannot
  // be paired with another header.
  auto sealed_header = container.subspan(kSealedHeaderOffset, hs + kTagSize);
  auto nonce = container.subspan(kSealedHeaderOffset + hs + kTagSize, kNonceSize);
  // Runs to the end of the container, so the trailing content tag is included.
  auto sealed_content = container.subspan(opened.ContentOffset());
  auto plaintext = decryptWithGCM(opened.ContentKey, nonce, sealed_content, sealed_header);
  if (!plaintext) return Fail(DecryptFailedError());
  return DecryptResult{std::move(*plaintext), std::move(opened.Filename)};
}

Result<DecryptResult> decryptOwned(SecretBytes container, std::span<const uint8_t> key_material) {
  if (container.size() < kMinContainerSize) return Fail(TooSmallError());
  VTN_ASSIGN_OR_RETURN(OpenedPrefix opened, openV6Prefix(container, container.size(), key_material));
  const size_t hs = opened.HeaderSize;
  const size_t begin = opened.ContentOffset();
  // The lengths below are unsigned and rely on begin not exceeding end.
  const size_t end = container.size() - kTagSize;
  auto all = std::span(container);
  auto gcm = GcmStream::Start(GcmStream::Direction::kOpen, opened.ContentKey,
                              all.subspan(kSealedHeaderOffset + hs + kTagSize, kNonceSize),
                              all.subspan(kSealedHeaderOffset, hs + kTagSize));
  if (!gcm) return Fail(DecryptFailedError());
  // Unverified plaintext stays in this buffer only, which wipes itself on
  // the way out when the tag does not match.
  if (!gcm->Update(all.subspan(begin, end - begin), true)) return Fail(DecryptFailedError());
  if (auto st = gcm->Verify(all.subspan(end, kTagSize)); !st) return Fail(st.error());
  // The ranges may overlap, hence memmove. With begin 200 and end 1000, 800 bytes move to the
  // front.
  std::memmove(container.data(), container.data() + begin, end - begin);
  // Wipes the leftover plaintext and tag, from byte 800 in that example, while still within the
  // size: shrinking alone does not clear them.
  memzero::Zero(all.subspan(end - begin));
  container.resize(end - begin);
  return DecryptResult{std::move(container), std::move(opened.Filename)};
}

}  // namespace vaulton::crypto
