// Sealing and opening whole containers in memory. Key derivations are
// expensive, so most checks share one container sealed once for the suite.
#include <gtest/gtest.h>

#include <atomic>

#include "container/container.hpp"
#include "container/v6.hpp"
#include "support/random_stream.hpp"

namespace vaulton::container {
namespace {

using memzero::AsBytes;
using memzero::SecretBytes;
using testing::ScopedRandom;

const auto kKey = AsBytes("correct horse battery staple");
constexpr std::string_view kContent = "The quick brown fox jumps over the lazy dog.\n";

void ExpectDecryptFailed(const Result<DecryptResult>& r, const std::string& what) {
  ASSERT_FALSE(r) << what;
  EXPECT_EQ(r.error().message, kDecryptFailed) << what;
  EXPECT_EQ(r.error().code, Code::kDecryptFailed) << what;
}

// The front opened under the key, the content's tag did not match.
void ExpectDamaged(const Result<DecryptResult>& r, const std::string& what) {
  ASSERT_FALSE(r) << what;
  EXPECT_EQ(r.error().message, kDamaged) << what;
  EXPECT_EQ(r.error().code, Code::kDamaged) << what;
}

// ExpectDamaged where `damaged`, else ExpectDecryptFailed.
void ExpectFailure(const Result<DecryptResult>& r, bool damaged, const std::string& what) {
  if (damaged) {
    ExpectDamaged(r, what);
  } else {
    ExpectDecryptFailed(r, what);
  }
}

class SealedContainer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = encryptV6(AsBytes(kContent), kKey, kdf::Algorithm::kPBKDF2, "fox.txt");
    ASSERT_TRUE(c) << c.error().message;
    container_ = new SecretBytes(std::move(*c));
    header_size_ = container_->size() - kContent.size() - kContainerOverhead;
  }
  static void TearDownTestSuite() { delete container_; }

  static SecretBytes* container_;
  static size_t header_size_;
};
SecretBytes* SealedContainer::container_ = nullptr;
size_t SealedContainer::header_size_ = 0;

TEST_F(SealedContainer, OpensToContentAndName) {
  ASSERT_GE(header_size_, 64u);
  ASSERT_LE(header_size_, 512u);
  EXPECT_EQ(header_size_ % 16, 0u);
  auto r = decryptBytes(*container_, kKey);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(memzero::AsString(r->Plaintext), kContent);
  EXPECT_EQ(r->Filename, "fox.txt");
}

// A changed byte in front of the content (salt, length block, header) is
// the one message, as a wrong key is; once the front has opened, a changed
// content nonce, content or tag says that the key is right and the content
// is damaged.
TEST_F(SealedContainer, AnyChangedByteFailsWithTheMessageOfItsPart) {
  const size_t hs = header_size_;
  const size_t end = container_->size();
  struct Case { std::string what; size_t offset; bool damaged; };
  const Case cases[] = {
      {"outer salt", 3, false},
      {"length block ciphertext", 20, false},
      {"length block tag", 47, false},
      {"header ciphertext (inner parameters)", 48, false},
      {"header ciphertext (random padding)", 48 + hs - 1, false},
      {"header tag", 48 + hs + 5, false},
      {"content nonce", hs + 64, true},
      {"content ciphertext", hs + 76, true},
      {"content tag", end - 1, true},
  };
  for (const auto& c : cases) {
    SecretBytes changed = *container_;
    changed[c.offset] ^= 0x01;
    ExpectFailure(decryptBytes(changed, kKey), c.damaged, c.what);
  }
}

TEST_F(SealedContainer, WrongLengthOrKeyFailsWithTheMessageOfItsPart) {
  // Cut or lengthened, the front still opens: the content is what fails.
  SecretBytes shorter(container_->begin(), container_->end() - 1);
  ExpectDamaged(decryptBytes(shorter, kKey), "cut by one byte");
  SecretBytes longer = *container_;
  longer.push_back(0);
  ExpectDamaged(decryptBytes(longer, kKey), "one byte appended");

  std::string wrong(memzero::AsString(kKey));
  wrong.back() ^= 0x20;
  ExpectDecryptFailed(decryptBytes(*container_, AsBytes(wrong)), "key material differs in one byte");
  // A wrong key learns nothing of the content: damaged or not, the one message.
  SecretBytes content_changed = *container_;
  content_changed[header_size_ + 76] ^= 0x01;
  ExpectDecryptFailed(decryptBytes(content_changed, AsBytes(wrong)), "wrong key, content changed");

  // The size test comes first: 155 bytes are too small, 156 go on to the
  // key derivation and fail there.
  auto small = decryptBytes(std::span(*container_).first(155), kKey);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message, kTooSmall);
  EXPECT_EQ(small.error().code, Code::kTooSmall);
  ExpectDecryptFailed(decryptBytes(std::span(*container_).first(156), AsBytes("nope")), "156 bytes, wrong key");
}

// The buffer-owning form opens the content where it lies: same result,
// same single failure for a changed byte anywhere, same size test.
TEST_F(SealedContainer, OwnedContainerOpensInPlaceAlike) {
  auto r = decryptOwned(*container_, kKey);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(memzero::AsString(r->Plaintext), kContent);
  EXPECT_EQ(r->Filename, "fox.txt");

  const struct {
    size_t offset;
    bool damaged;
  } cases[] = {{20, false}, {48 + header_size_ + 5, false}, {header_size_ + 76, true}, {container_->size() - 1, true}};
  for (const auto& c : cases) {
    SecretBytes changed = *container_;
    changed[c.offset] ^= 0x80;
    ExpectFailure(decryptOwned(std::move(changed), kKey), c.damaged, "byte " + std::to_string(c.offset));
  }
  auto small = decryptOwned(SecretBytes(container_->begin(), container_->begin() + 155), kKey);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().code, Code::kTooSmall);
}

TEST_F(SealedContainer, SealingAgainGivesANewContainer) {
  auto again = encryptV6(AsBytes(kContent), kKey, kdf::Algorithm::kPBKDF2, "fox.txt");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *container_);
  EXPECT_NE(std::vector(again->begin(), again->begin() + 16), std::vector(container_->begin(), container_->begin() + 16));
}

TEST(Seal, EmptyContentAndName) {
  auto c = encryptV6({}, kKey, kdf::Algorithm::kArgon2id, "");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_GE(c->size(), 156u);
  EXPECT_LE(c->size(), 540u);
  EXPECT_EQ((c->size() - 92) % 16, 0u);
  auto r = decryptBytes(*c, kKey);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->Plaintext.empty());
  EXPECT_EQ(r->Filename, "");
}

TEST(Seal, NameRulesComeBeforeAnyRandomness) {
  std::atomic<int> draws = 0;
  ScopedRandom counting([&](std::span<uint8_t>) -> Status {
    ++draws;
    return Errorf("no randomness expected");
  });
  struct Case { std::string name; std::string error; };
  for (const auto& c : {Case{"-rf", "filename starts with '-' (could be confused with command flags): -rf"},
                        Case{"x/y", "invalid filename: contains path separator '/'"},
                        Case{"aux.txt", "invalid filename: Windows reserved name"}}) {
    auto r = encryptV6(AsBytes("x"), kKey, kdf::Algorithm::kPBKDF2, c.name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_EQ(draws, 0);

  auto too_large = sealV6Prefix(kKey, kdf::Algorithm::kPBKDF2, "big.bin", kMaxContentSize + 1);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message,
            "content too large: 68719476705 bytes (maximum: 68719476704 bytes in one container)");
  EXPECT_EQ(draws, 0);
}

TEST(Seal, OverlongNameIsRefusedBeforeAnyDerivation) {
  auto r = encryptV6(AsBytes("x"), kKey, kdf::Algorithm::kArgon2id, std::string(256, 'n'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "filename too long: 256 bytes (maximum: 255)");
}

// Fails the n-th draw of randomness (1-based) and serves the others.
testpoint::RandomSource FailingDraw(int n) {
  auto count = std::make_shared<int>(0);
  auto stream = std::make_shared<testing::RandomStream>("draws");
  return [count, stream, n](std::span<uint8_t> out) -> Status {
    if (++*count == n) return Errorf("entropy gone");
    return stream->Fill(out);
  };
}

TEST(Seal, EachDrawOfRandomnessReportsItsStep) {
  // The draws, in order: outer salt, inner salt, padding size, padding,
  // and (after the key derivations) the content nonce.
  const std::string want[] = {
      "failed to generate outer salt: entropy gone",
      "failed to generate inner KDF parameters: failed to generate salt: entropy gone",
      "failed to generate random padding size: entropy gone",
      "failed to generate random padding: entropy gone",
      "failed to generate content nonce: entropy gone",
  };
  for (int n = 1; n <= 5; ++n) {
    ScopedRandom src(FailingDraw(n));
    auto r = encryptV6(AsBytes("x"), kKey, kdf::Algorithm::kPBKDF2, "a-b");
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().message, want[n - 1]);
  }
}

TEST(Seal, UnknownAlgorithmFailsAtTheContentKey) {
  auto r = encryptV6(AsBytes("x"), kKey, kdf::Algorithm{3}, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "failed to derive content key: unsupported algorithm: 3");
}

// Seals a container by hand from the format's parts, with inner parameters
// this system would not choose itself.
SecretBytes SealWithParams(const kdf::Params& params, std::string_view content, std::string_view name) {
  SecretBytes salt(16, 0x11);
  const uint16_t hs = 64;
  auto header = buildV6Header(params, name, hs).value();
  auto length_key = deriveV6LengthKey(kKey, salt).value();
  auto sealed_length = encryptWithGCM(length_key, deriveV6LengthNonce(salt), buildV6LengthBlock(hs), salt).value();
  auto header_key = deriveV6HeaderKey(kKey, salt, kHeaderKeyIterations).value();
  auto sealed_header = encryptWithGCM(header_key, deriveV6HeaderNonce(salt), header, sealed_length).value();
  SecretBytes nonce(12, 0x22);
  // A derivation the system refuses (memory it cannot provide) still needs
  // some key to seal with; any key will do, as opening must fail earlier.
  auto content_key = kdf::DeriveKey(kKey, &params).value_or(SecretBytes(32, 0x33));
  auto sealed_content = encryptWithGCM(content_key, nonce, AsBytes(content), sealed_header).value();
  SecretBytes out = salt;
  for (const auto* part : {&sealed_length, &sealed_header, &nonce, &sealed_content}) {
    out.insert(out.end(), part->begin(), part->end());
  }
  return out;
}

TEST(Open, UsesTheStoredParameters) {
  kdf::Params pbkdf2;
  pbkdf2.Algorithm = kdf::Algorithm::kPBKDF2;
  pbkdf2.Salt.assign(16, 0x44);
  pbkdf2.PBKDF2Iterations = 100000;  // not the default of new containers
  auto r = decryptBytes(SealWithParams(pbkdf2, "stored count", "c.txt"), kKey);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(memzero::AsString(r->Plaintext), "stored count");
  EXPECT_EQ(r->Filename, "c.txt");
}

TEST(Open, HostileArgon2MemoryIsTheOneMessage) {
  kdf::Params hostile;
  hostile.Algorithm = kdf::Algorithm::kArgon2id;
  hostile.Salt.assign(16, 0x55);
  hostile.Argon2Time = 1;
  hostile.Argon2Memory = 0xFFFFFFFF;  // 4 TiB
  hostile.Argon2Threads = 255;
  ExpectDecryptFailed(decryptBytes(SealWithParams(hostile, "x", ""), kKey), "4 TiB of Argon2id memory");
}

// A header that opened but holds a parameter this system does not accept
// is no damaged content: the one message.
TEST(Open, UnusableStoredParameterIsTheOneMessage) {
  kdf::Params few;
  few.Algorithm = kdf::Algorithm::kPBKDF2;
  few.Salt.assign(16, 0x66);
  few.PBKDF2Iterations = 99999;
  ExpectDecryptFailed(decryptBytes(SealWithParams(few, "x", ""), kKey), "99999 PBKDF2 iterations");
}

TEST(Gcm, SealAndOpen) {
  SecretBytes key(32, 1), nonce(12, 2);
  auto sealed = encryptWithGCM(key, nonce, AsBytes("abc"), AsBytes("aad")).value();
  EXPECT_EQ(sealed.size(), 3u + 16u);
  EXPECT_EQ(memzero::AsString(decryptWithGCM(key, nonce, sealed, AsBytes("aad")).value()), "abc");
  EXPECT_FALSE(decryptWithGCM(key, nonce, sealed, AsBytes("aae")));
  EXPECT_FALSE(decryptWithGCM(key, nonce, std::span(sealed).first(15), AsBytes("aad")));
  EXPECT_FALSE(encryptWithGCM(std::span(key).first(16), nonce, AsBytes("abc"), {}));
}

TEST(ZeroBytes, WipesEveryByte) {
  std::vector<uint8_t> b = {1, 2, 3};
  ZeroBytes(b);
  EXPECT_EQ(b, std::vector<uint8_t>(3, 0));
  ZeroBytes({});
}

}  // namespace
}  // namespace vaulton::container
