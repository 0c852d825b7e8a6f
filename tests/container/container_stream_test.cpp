// Containers written and read as streams of pieces: the codec that knows no
// paths (ContainerSealer into a sink, ContainerReader over a source,
// DecryptVerified), ContainerWriter for content of unknown size,
// DecryptFileToSink and DecryptFileTo.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/path.hpp"
#include "container/container.hpp"
#include "job/files.hpp"
#include "container/v6.hpp"
#include "support/cheap_kdf.hpp"
#include "support/file_runs.hpp"
#include "support/fs.hpp"
#include "support/random_stream.hpp"
#include "support/pattern.hpp"

namespace vaulton::container {
namespace {

using testing::DecryptFileTo;
using testing::DecryptFileToSink;
using namespace vaulton::job;

using memzero::AsBytes;
using testing::ScopedRandom;
using testing::PatternBytes;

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
  testing::TempDir d;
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
  testing::TempDir d;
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
  testing::TempDir d;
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
  EXPECT_EQ(name.error().message, kDamaged);
  EXPECT_GT(handed, 0u);

  // Into a named file: nothing under the name, no temporary file; and the
  // damage is reported even when the output could not have been written.
  for (const std::string& out : {d / "out.bin", d / "missing/out.bin"}) {
    auto st = DecryptFileTo(d / "bad.vtn", kKey, out, "write failed");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, kDamaged);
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

// A source over bytes in memory that gives at most `step` bytes per call and
// counts what it gave.
struct MemorySource {
  std::span<const uint8_t> data;
  size_t step = kMiB;
  size_t given = 0;

  ByteSource Source() {
    return [this](std::span<uint8_t> out) -> Result<size_t> {
      const size_t n = std::min({out.size(), step, data.size() - given});
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(given), n, out.begin());
      given += n;
      return n;
    };
  }
};

// A source of `size` zero bytes that are never stored: a large file that is
// no container.
struct ZeroSource {
  uint64_t size = 0;
  uint64_t given = 0;

  ByteSource Source() {
    return [this](std::span<uint8_t> out) -> Result<size_t> {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), size - given));
      std::fill_n(out.begin(), n, 0);
      given += n;
      return n;
    };
  }
};

// A spool in memory: DecryptVerified's copy of the ciphertext, for the
// tests of the two passes themselves (the job layer's file spool has tests
// of its own).
class MemorySpool : public CiphertextSpool {
 public:
  std::optional<Error> refuse;  // Create fails with it
  bool created = false;
  std::vector<uint8_t> bytes;

  Status Create() override {
    if (refuse) return Fail(*refuse);
    created = true;
    return Ok();
  }
  Status Append(std::span<const uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return Ok();
  }
  ByteSource From(uint64_t offset) override {
    return [this, offset](std::span<uint8_t> out) mutable -> Result<size_t> {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), bytes.size() - offset));
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
      offset += n;
      return n;
    };
  }
};

ByteSink Collect(std::vector<uint8_t>& into) {
  return [&into](std::span<const uint8_t> b) -> Status {
    into.insert(into.end(), b.begin(), b.end());
    return Ok();
  };
}

class Stream : public ::testing::Test {
 protected:
  testing::ScopedCheapKdf cheap_;
};

TEST_F(Stream, SealerGivesTheInMemoryContainerAndTheReaderOpensIt) {
  struct Case {
    size_t size;
    std::string name;
    size_t step;  // the largest read the source gives at once
  };
  const Case cases[] = {{0, "", 1}, {kMiB, "box.tar", 4096}, {2 * kMiB + 17, "", 777777}, {100, "n.txt", kMiB}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const auto content = PatternBytes(c.size, 7);
    std::vector<uint8_t> sealed;
    {
      ScopedRandom seeded(std::string("sealer draws"));
      auto sealer = ContainerSealer::Start(kKey, kdf::Algorithm::kPBKDF2, c.name, Collect(sealed));
      ASSERT_TRUE(sealer) << sealer.error().message;
      for (size_t at = 0; at < content.size(); at += 300001) {
        ASSERT_TRUE(sealer->Write(std::span(content).subspan(at, std::min<size_t>(300001, content.size() - at))));
      }
      ASSERT_TRUE(sealer->Finish());
      EXPECT_EQ(sealer->ContentSize(), c.size);
    }
    ScopedRandom seeded(std::string("sealer draws"));
    auto in_memory = encryptV6(content, kKey, kdf::Algorithm::kPBKDF2, c.name);
    ASSERT_TRUE(in_memory);
    EXPECT_TRUE(std::equal(sealed.begin(), sealed.end(), in_memory->begin(), in_memory->end()));

    MemorySource src{sealed, c.step};
    auto reader = ContainerReader::Open(src.Source(), kKey);
    ASSERT_TRUE(reader) << reader.error().message;
    EXPECT_EQ(reader->Filename(), c.name);
    std::vector<uint8_t> opened;
    ASSERT_TRUE(reader->ReadAll(Collect(opened)));
    EXPECT_EQ(opened, content);
    EXPECT_EQ(src.given, sealed.size());
  }
}

TEST_F(Stream, SealerHoldsTheTagBackUntilFinish) {
  const auto content = PatternBytes(3 * kMiB, 8);
  std::vector<uint8_t> out;
  auto sealer = ContainerSealer::Start(kKey, kdf::Algorithm::kPBKDF2, "", Collect(out));
  ASSERT_TRUE(sealer);
  ASSERT_TRUE(sealer->Write(content));
  // Everything but the last piece and the tag is out; what there is never
  // opens, whatever a consumer takes for its end.
  EXPECT_LT(out.size(), content.size());
  auto cut = decryptBytes(out, kKey);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, Code::kDamaged);

  // A failing sink ends the stream: the failure is kept, nothing more goes out.
  std::vector<uint8_t> some;
  int calls = 0;
  auto failing = ContainerSealer::Start(kKey, kdf::Algorithm::kPBKDF2, "", [&](std::span<const uint8_t> b) -> Status {
    if (++calls == 2) return Errorf("write /dev/stdout: broken pipe");
    some.insert(some.end(), b.begin(), b.end());
    return Ok();
  });
  ASSERT_TRUE(failing);
  auto st = failing->Write(content);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "write /dev/stdout: broken pipe");
  auto end = failing->Finish();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message, "write /dev/stdout: broken pipe");
  EXPECT_EQ(calls, 2);
}

TEST_F(Stream, WhatIsNoContainerFailsAfterItsFirstBytes) {
  // A huge stream of zeros (a sparse file's content): the front is read, the
  // length block does not open, and nothing more is read.
  ZeroSource huge{uint64_t{64} << 30};
  auto r = ContainerReader::Open(huge.Source(), kKey);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kDecryptFailed);
  EXPECT_LE(huge.given, kMaxPrefixSize + kTagSize);

  for (uint64_t size : {uint64_t{0}, uint64_t{155}}) {
    ZeroSource small{size};
    auto s = ContainerReader::Open(small.Source(), kKey);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, kTooSmall);
  }

  // A wrong key is found the same way, after the front.
  const auto content = PatternBytes(3 * kMiB, 9);
  auto sealed = encryptV6(content, kKey, kdf::Algorithm::kPBKDF2, "");
  ASSERT_TRUE(sealed);
  MemorySource src{*sealed};
  auto wrong = ContainerReader::Open(src.Source(), AsBytes("not the key"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, kDecryptFailed);
  EXPECT_LE(src.given, kMaxPrefixSize + kTagSize);
}

TEST_F(Stream, ReaderHandsOutTheLastPieceOnlyOnceTheTagMatched) {
  const auto content = PatternBytes(kMiB + 100, 10);
  auto sealed = encryptV6(content, kKey, kdf::Algorithm::kPBKDF2, "");
  ASSERT_TRUE(sealed);
  struct Case {
    const char* what;
    std::function<void(SecretBytes&)> damage;
  };
  const Case cases[] = {
      {"last byte of the tag", [](SecretBytes& c) { c.back() ^= 1; }},
      {"content", [](SecretBytes& c) { c[c.size() - 40] ^= 1; }},
      {"cut short by one byte", [](SecretBytes& c) { c.pop_back(); }},
      {"a byte too many", [](SecretBytes& c) { c.push_back(0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SecretBytes bad = *sealed;
    c.damage(bad);
    MemorySource src{bad};
    auto reader = ContainerReader::Open(src.Source(), kKey);
    ASSERT_TRUE(reader);
    auto first = reader->Read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), kMiB);  // unverified, and said so
    auto last = reader->Read();
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().message, kDamaged);
    EXPECT_EQ(last.error().code, Code::kDamaged);
  }
}

TEST_F(Stream, VerifiedDecryptionGivesNothingBeforeTheTagMatched) {
  const auto content = PatternBytes(3 * kMiB + 5, 11);
  auto sealed = encryptV6(content, kKey, kdf::Algorithm::kPBKDF2, "x.bin");
  ASSERT_TRUE(sealed);

  std::vector<uint8_t> out;
  MemorySource good{*sealed, 65536};
  MemorySpool spool;
  ASSERT_TRUE(DecryptVerified(good.Source(), kKey, Collect(out), spool));
  EXPECT_EQ(out, content);
  EXPECT_EQ(spool.bytes, std::vector<uint8_t>(sealed->begin(), sealed->end()));

  SecretBytes bad = *sealed;
  bad[bad.size() - 20] ^= 1;
  out.clear();
  MemorySource tampered{bad};
  MemorySpool spool2;
  auto st = DecryptVerified(tampered.Source(), kKey, Collect(out), spool2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, kDamaged);
  EXPECT_TRUE(out.empty());

  // The sink's failure comes back unchanged.
  MemorySource again{*sealed};
  MemorySpool spool3;
  auto refused = DecryptVerified(again.Source(), kKey, [](std::span<const uint8_t>) -> Status {
    return Errorf("write /dev/stdout: broken pipe");
  }, spool3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "write /dev/stdout: broken pipe");
}

TEST_F(Stream, SpoolThatCannotBeCreatedFailsBeforeAnyOutput) {
  const auto content = PatternBytes(kMiB, 12);
  auto sealed = encryptV6(content, kKey, kdf::Algorithm::kPBKDF2, "");
  ASSERT_TRUE(sealed);

  std::vector<uint8_t> out;
  MemorySource src{*sealed};
  MemorySpool spool;
  spool.refuse = Error{"failed to spool ciphertext: no room"};
  auto st = DecryptVerified(src.Source(), kKey, Collect(out), spool);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "failed to spool ciphertext: no room");
  EXPECT_TRUE(out.empty());
  // A wrong key is still told as such: the spool comes after the front.
  MemorySource src2{*sealed};
  MemorySpool untouched;
  untouched.refuse = spool.refuse;
  auto wrong = DecryptVerified(src2.Source(), AsBytes("not the key"), Collect(out), untouched);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, kDecryptFailed);
  EXPECT_TRUE(untouched.bytes.empty());
}

}  // namespace
}  // namespace vaulton::container
