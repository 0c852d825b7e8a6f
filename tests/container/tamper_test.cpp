// Every damaged copy of a container fails, and says which part failed only
// as far as a wrong key could not have caused it: each single-bit flip of
// each byte, each shorter length and each byte appended. A copy whose length
// block and header still open under the key fails as damaged content;
// every other one with the one message a wrong key gets. The real key
// derivations would make thousands of openings take hours, so these tests
// put a cheap stand-in derivation behind the kdf seam: it keeps the property
// that matters here (different key material, salt or parameters give
// different keys), and sealing and opening both go through it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "archive/archive.hpp"
#include "container/container.hpp"
#include "job/files.hpp"
#include "container/v6.hpp"
#include "support/cheap_kdf.hpp"
#include "support/file_runs.hpp"
#include "support/fs.hpp"
#include "support/tar_folder.hpp"

namespace vaulton::container {
namespace {

using testing::DecryptFile;
using testing::FileOptions;
using namespace vaulton::job;

using memzero::AsBytes;
using memzero::SecretBytes;
using testing::TempDir;

const auto kKey = AsBytes("tamper sweep key material");

SecretBytes Bytes(std::string_view s) { return SecretBytes(s.begin(), s.end()); }

class CheapKeys : public ::testing::Test {
 protected:
  testing::ScopedCheapKdf cheap_;
};

// Calls `check` with every single-bit flip, every shorter length and one
// appended byte of each value, naming each variant.
template <typename Check>
void ForEachDamagedCopy(const SecretBytes& container, Check check) {
  SecretBytes copy = container;
  for (size_t i = 0; i < container.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      copy[i] ^= static_cast<uint8_t>(1u << bit);
      check(std::span<const uint8_t>(copy), fmt::format("bit {} of byte {} flipped", bit, i));
      copy[i] ^= static_cast<uint8_t>(1u << bit);
    }
  }
  for (size_t n = 0; n < container.size(); ++n) {
    check(std::span(container).first(n), fmt::format("cut to {} bytes", n));
  }
  copy.push_back(0);
  for (int v = 0; v < 256; ++v) {
    copy.back() = static_cast<uint8_t>(v);
    check(std::span<const uint8_t>(copy), fmt::format("byte {:#04x} appended", v));
  }
}

// The header size of an intact container of `content_size` bytes of content.
size_t HeaderSize(const SecretBytes& intact, size_t content_size) {
  return intact.size() - content_size - kContainerOverhead;
}

// The failure a damaged copy of `intact` (header size `hs`) must give: too
// small under 156 bytes; damaged content when the salt, the length block
// and the header are all as sealed and the copy is long enough for the
// header the length block gives (so that both open); else the one message.
Code ExpectedFailure(const SecretBytes& intact, size_t hs, std::span<const uint8_t> damaged) {
  if (damaged.size() < kMinContainerSize) return Code::kTooSmall;
  const size_t front = hs + kSealedHeaderOffset + kTagSize;  // salt, length block, header
  if (damaged.size() >= hs + kContainerOverhead && std::equal(intact.begin(), intact.begin() + front, damaged.begin()))
    return Code::kDamaged;
  return Code::kDecryptFailed;
}

// Exactly the failure `want`, with its message.
void ExpectFailure(const Error& e, Code want, const std::string& what) {
  EXPECT_EQ(e.code, want) << what;
  switch (want) {
    case Code::kTooSmall:
      EXPECT_EQ(e.message, kTooSmall) << what;
      break;
    case Code::kDamaged:
      EXPECT_EQ(e.message, kDamaged) << what;
      break;
    default:
      EXPECT_EQ(e.message, kDecryptFailed) << what;
      break;
  }
}

// How many damaged copies failed with each code.
using Tally = std::map<Code, int>;

// A small folder archive of the kind the folder flow seals.
SecretBytes SmallTar() {
  TempDir dir;
  std::filesystem::create_directories(dir / "photos/2024");
  testing::WriteFile(dir / "photos/a.txt", "first file\n");
  testing::WriteFile(dir / "photos/2024/b.txt", "second file\n");
  auto tar = testing::CreateTar(dir / "photos", /*compress=*/true);
  EXPECT_TRUE(tar) << tar.error().message;
  return tar ? std::move(*tar) : SecretBytes{};
}

TEST_F(CheapKeys, EveryDamagedContainerInMemoryFailsWithTheMessageOfItsPart) {
  struct Kind {
    std::string what;
    SecretBytes content;
    kdf::Algorithm algorithm;
    std::string name;
  };
  std::vector<Kind> kinds;
  kinds.push_back({"text", Bytes("a short secret note"),
                   kdf::Algorithm::kArgon2id, ""});
  kinds.push_back({"file", Bytes("file body\n"),
                   kdf::Algorithm::kPBKDF2, "notes.txt"});
  kinds.push_back({"folder archive", SmallTar(), kdf::Algorithm::kArgon2id, "photos.tar.gz"});

  for (const auto& kind : kinds) {
    ASSERT_FALSE(kind.content.empty()) << kind.what;
    auto sealed = encryptV6(kind.content, kKey, kind.algorithm, kind.name);
    ASSERT_TRUE(sealed) << kind.what << ": " << sealed.error().message;
    auto intact = decryptBytes(*sealed, kKey);
    ASSERT_TRUE(intact) << kind.what << ": " << intact.error().message;
    ASSERT_EQ(intact->Plaintext, kind.content) << kind.what;
    ASSERT_EQ(intact->Filename, kind.name) << kind.what;

    const size_t hs = HeaderSize(*sealed, kind.content.size());
    int opened = 0;
    Tally failures;
    ForEachDamagedCopy(*sealed, [&](std::span<const uint8_t> damaged, const std::string& what) {
      auto r = decryptBytes(damaged, kKey);
      if (r) {
        ++opened;
        ADD_FAILURE() << kind.what << ", " << what << ": opened";
        return;
      }
      const Code want = ExpectedFailure(*sealed, hs, damaged);
      ExpectFailure(r.error(), want, kind.what + ", " + what);
      ++failures[want];
    });
    EXPECT_EQ(opened, 0) << kind.what;
    // Flips in the front, and cuts (from 156 bytes on) shorter than the
    // header needs: the one message. Flips of the content nonce, the
    // content and its tag, the other cuts, and every byte appended: damaged
    // content.
    const size_t size = sealed->size();
    const size_t front = hs + kSealedHeaderOffset + kTagSize;
    EXPECT_EQ(failures[Code::kTooSmall], static_cast<int>(kMinContainerSize)) << kind.what;
    EXPECT_EQ(failures[Code::kDecryptFailed], static_cast<int>(front * 8 + (hs + kContainerOverhead - kMinContainerSize)))
        << kind.what;
    EXPECT_EQ(failures[Code::kDamaged], static_cast<int>((size - front) * 8 + (size - hs - kContainerOverhead) + 256))
        << kind.what;
  }
}

// The streamed path on disk: a damaged container file fails with the
// message of its part, leaves no output and no temporary file, and is not
// removed even when removing the original was asked for.
TEST_F(CheapKeys, EveryDamagedContainerFileFailsAndChangesNothingOnDisk) {
  TempDir dir;
  const std::string input = dir / "notes.txt.vtn";
  auto sealed = encryptV6(AsBytes("file body\n"), kKey, kdf::Algorithm::kPBKDF2, "notes.txt");
  ASSERT_TRUE(sealed) << sealed.error().message;
  const size_t hs = HeaderSize(*sealed, std::string_view("file body\n").size());

  const std::set<std::string> expected_names = {"notes.txt.vtn"};
  int originals_intact = 0;
  ForEachDamagedCopy(*sealed, [&](std::span<const uint8_t> damaged, const std::string& what) {
    const std::string bytes(reinterpret_cast<const char*>(damaged.data()), damaged.size());
    std::filesystem::remove(input);
    testing::WriteFile(input, bytes);
    auto r = DecryptFile(input, kKey, FileOptions{.DeleteOriginal = true, .SecureDelete = false});
    ASSERT_FALSE(r.status) << what << ": opened";
    ExpectFailure(r.status.error(), ExpectedFailure(*sealed, hs, damaged), what);
    EXPECT_EQ(r.outputPath, "") << what;
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename().string());
    ASSERT_EQ(names, expected_names) << what;
    ASSERT_EQ(testing::ReadFile(input), bytes) << what;
    ++originals_intact;
  });
  EXPECT_EQ(originals_intact, static_cast<int>(sealed->size() * 9 + 256));

  // The undamaged file still opens, so the sweep above tested real failures.
  std::filesystem::remove(input);
  testing::WriteFile(input, std::string(reinterpret_cast<const char*>(sealed->data()), sealed->size()));
  auto r = DecryptFile(input, kKey, FileOptions{});
  ASSERT_TRUE(r.status) << r.status.error().message;
  EXPECT_EQ(testing::ReadFile(dir / "notes.txt"), "file body\n");
}

}  // namespace
}  // namespace vaulton::container
