// Every damaged copy of a container fails the same way: each single-bit flip
// of each byte, each shorter length and each byte appended. The real key
// derivations would make thousands of openings take hours, so these tests
// put a cheap stand-in derivation behind the kdf seam: it keeps the property
// that matters here (different key material, salt or parameters give
// different keys), and sealing and opening both go through it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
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

// The one message for a damaged container of this size.
void ExpectTheOneFailure(const Error& e, size_t size, const std::string& what) {
  if (size < kMinContainerSize) {
    EXPECT_EQ(e.message, kTooSmall) << what;
    EXPECT_EQ(e.code, Code::kTooSmall) << what;
  } else {
    EXPECT_EQ(e.message, kDecryptFailed) << what;
    EXPECT_EQ(e.code, Code::kDecryptFailed) << what;
  }
}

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

TEST_F(CheapKeys, EveryDamagedContainerInMemoryFailsWithTheOneMessage) {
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

    int opened = 0;
    ForEachDamagedCopy(*sealed, [&](std::span<const uint8_t> damaged, const std::string& what) {
      auto r = decryptBytes(damaged, kKey);
      if (r) {
        ++opened;
        ADD_FAILURE() << kind.what << ", " << what << ": opened";
        return;
      }
      ExpectTheOneFailure(r.error(), damaged.size(), kind.what + ", " + what);
    });
    EXPECT_EQ(opened, 0) << kind.what;
  }
}

// The streamed path on disk: a damaged container file fails with the one
// message, leaves no output and no temporary file, and is not removed even
// when removing the original was asked for.
TEST_F(CheapKeys, EveryDamagedContainerFileFailsAndChangesNothingOnDisk) {
  TempDir dir;
  const std::string input = dir / "notes.txt.vtn";
  auto sealed = encryptV6(AsBytes("file body\n"), kKey, kdf::Algorithm::kPBKDF2, "notes.txt");
  ASSERT_TRUE(sealed) << sealed.error().message;

  const std::set<std::string> expected_names = {"notes.txt.vtn"};
  int originals_intact = 0;
  ForEachDamagedCopy(*sealed, [&](std::span<const uint8_t> damaged, const std::string& what) {
    const std::string bytes(reinterpret_cast<const char*>(damaged.data()), damaged.size());
    std::filesystem::remove(input);
    testing::WriteFile(input, bytes);
    auto r = DecryptFile(input, kKey, FileOptions{.DeleteOriginal = true, .SecureDelete = false});
    ASSERT_FALSE(r.status) << what << ": opened";
    ExpectTheOneFailure(r.status.error(), damaged.size(), what);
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
