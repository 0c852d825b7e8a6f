// Containers written and read as streams of pieces: ContainerWriter for
// content of unknown size, DecryptFileToSink and DecryptFileTo.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/path.hpp"
#include "crypto/crypto.hpp"
#include "support/fs.hpp"
#include "support/random_stream.hpp"
#include "support/pattern.hpp"

namespace vaulton::crypto {
namespace {

using memzero::AsBytes;
using testing::ScopedRandom;
using testsupport::PatternBytes;

const auto kKey = AsBytes("correct horse battery staple");
constexpr size_t kMiB = size_t{1} << 20;


std::vector<uint8_t> Read(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void Write(const std::string& p, std::span<const uint8_t> data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Feeds `content` to a writer in pieces of the given sizes, round robin;
// the sizes are chosen to straddle the writer's 1 MiB pieces.
ContainerWriter::Outcome WriteInPieces(ContainerWriter& w, std::span<const uint8_t> content,
                                       std::initializer_list<size_t> sizes, const std::string& target) {
  size_t i = 0;
  while (!content.empty()) {
    size_t n = std::min(content.size(), *(sizes.begin() + (i++ % sizes.size())));
    w.Write(content.first(n));
    content = content.subspan(n);
  }
  return w.Commit(target);
}

TEST(ContainerStream, WriterMakesTheInMemoryContainerAndItOpensAgain) {
  testsupport::ScratchDir d;
  struct Case {
    size_t size;
    std::string name;
  };
  const Case cases[] = {{0, ""}, {kMiB, "box.tar"}, {2 * kMiB + 17, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const auto content = PatternBytes(c.size, 3);
    const std::string target = d / "out.vtn";
    {
      ScopedRandom seeded(std::string("writer draws"));
      ContainerWriter w = ContainerWriter::Start(kKey, kdf::Algorithm::kPBKDF2, c.name, d.path());
      auto done = WriteInPieces(w, content, {10240, 1, 700001}, target);
      ASSERT_TRUE(done.sealed) << done.sealed.error().message;
      ASSERT_TRUE(done.written) << done.written.error().message;
    }
    ScopedRandom seeded(std::string("writer draws"));
    auto in_memory = encryptV6(content, kKey, kdf::Algorithm::kPBKDF2, c.name);
    ASSERT_TRUE(in_memory);
    const auto on_disk = Read(target);
    EXPECT_TRUE(std::equal(on_disk.begin(), on_disk.end(), in_memory->begin(), in_memory->end()));
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Listing(d.path()), std::vector<std::string>{"out.vtn"});

    std::vector<uint8_t> got;
    auto name = DecryptFileToSink(target, kKey, [&](std::span<const uint8_t> piece) -> Status {
      got.insert(got.end(), piece.begin(), piece.end());
      return Ok();
    });
    ASSERT_TRUE(name) << name.error().message;
    EXPECT_EQ(*name, c.name);
    EXPECT_EQ(got, content);
    std::filesystem::remove(target);
  }
}

TEST(ContainerStream, WriterFailuresKeepTheirOrderAndLeaveNoFile) {
  testsupport::ScratchDir d;
  const auto content = PatternBytes(kMiB + 5, 4);
  // A refused stored name is a sealing failure, reported at the commit.
  ContainerWriter bad_name = ContainerWriter::Start(kKey, kdf::Algorithm::kPBKDF2, "a/b.tar", d.path());
  auto refused = WriteInPieces(bad_name, content, {4096}, d / "x.vtn");
  ASSERT_FALSE(refused.sealed);
  EXPECT_TRUE(refused.written);
  EXPECT_EQ(Listing(d.path()), std::vector<std::string>{});

  // A target that appeared meanwhile is never replaced.
  Write(d / "taken.vtn", AsBytes("theirs"));
  ContainerWriter w = ContainerWriter::Start(kKey, kdf::Algorithm::kPBKDF2, "", d.path());
  auto clash = WriteInPieces(w, content, {65536}, d / "taken.vtn");
  EXPECT_TRUE(clash.sealed);
  ASSERT_FALSE(clash.written);
  EXPECT_EQ(clash.written.error().message, "output file appeared during write: " + d / "taken.vtn");
  EXPECT_EQ(Listing(d.path()), std::vector<std::string>{"taken.vtn"});

  // A folder that cannot hold the temporary file: a write failure.
  ContainerWriter nowhere = ContainerWriter::Start(kKey, kdf::Algorithm::kPBKDF2, "", d / "missing");
  auto lost = WriteInPieces(nowhere, content, {4096}, d / "missing/x.vtn");
  EXPECT_TRUE(lost.sealed);
  ASSERT_FALSE(lost.written);
  EXPECT_EQ(lost.written.error().message.rfind("failed to create temp file: ", 0), 0u) << lost.written.error().message;
}

TEST(ContainerStream, DamagedContentGivesOneFailureAndNoOutput) {
  testsupport::ScratchDir d;
  const auto content = PatternBytes(2 * kMiB + 100, 5);
  auto sealed = encryptV6(content, kKey, kdf::Algorithm::kPBKDF2, "");
  ASSERT_TRUE(sealed);
  // Flipped in the last piece: the first two have been handed out by then.
  (*sealed)[sealed->size() - 40] ^= 0x01;
  Write(d / "bad.vtn", *sealed);

  size_t handed = 0;
  auto name = DecryptFileToSink(d / "bad.vtn", kKey, [&](std::span<const uint8_t> piece) -> Status {
    handed += piece.size();
    return Ok();
  });
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message, kDecryptFailed);
  EXPECT_GT(handed, 0u);

  // Into a named file: nothing under the name, no temporary file; and the
  // damage is reported even when the output could not have been written.
  for (const std::string& out : {d / "out.bin", d / "missing/out.bin"}) {
    auto st = DecryptFileTo(d / "bad.vtn", kKey, out, "write failed");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, kDecryptFailed);
    EXPECT_EQ(Listing(d.path()), std::vector<std::string>{"bad.vtn"});
  }

  // An intact container with an unwritable output: the write failure.
  (*sealed)[sealed->size() - 40] ^= 0x01;
  Write(d / "good.vtn", *sealed);
  auto st = DecryptFileTo(d / "good.vtn", kKey, d / "missing/out.bin", "write failed");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message.rfind("write failed: failed to create temp file: ", 0), 0u) << st.error().message;
  ASSERT_TRUE(DecryptFileTo(d / "good.vtn", kKey, d / "out.bin", "write failed"));
  EXPECT_EQ(Read(d / "out.bin"), content);
}

}  // namespace
}  // namespace vaulton::crypto
