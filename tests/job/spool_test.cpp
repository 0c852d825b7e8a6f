// The job layer's spool: DecryptVerified's copy of the ciphertext in a
// private file in $TMPDIR.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "container/container.hpp"
#include "job/spool.hpp"
#include "support/cheap_kdf.hpp"
#include "support/fs.hpp"
#include "support/pattern.hpp"

namespace vaulton::job {
namespace {

using memzero::AsBytes;
using testing::PatternBytes;

const auto kKey = AsBytes("correct horse battery staple");
constexpr size_t kMiB = size_t{1} << 20;

// The bytes of `data`, at most `step` per call.
container::ByteSource SourceOver(std::span<const uint8_t> data, size_t step = kMiB) {
  // The offset `given` lives in the lambda, so each source starts at the first byte and counts on
  // from call to call. `data` is only a view, and its owner must outlive the source.
  return [data, step, given = size_t{0}](std::span<uint8_t> out) mutable -> Result<size_t> {
    // With 100 bytes and a step of 40, calls with a large `out` give 40, 40, 20 and then 0, which
    // marks the end.
    const size_t n = std::min({out.size(), step, data.size() - given});
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(given), n, out.begin());
    given += n;
    return n;
  };
}

container::ByteSink Collect(std::vector<uint8_t>& into) {
  // Holds a reference, so `into` must outlive the sink.
  return [&into](std::span<const uint8_t> b) -> Status {
    into.insert(into.end(), b.begin(), b.end());
    return Ok();
  };
}

// TMPDIR set to `dir` for the life of the object.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::string& dir) {
    // Copied into a string, since the setenv below may invalidate the pointer getenv returned.
    if (const char* was = getenv("TMPDIR")) saved_ = was;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (saved_) {
      setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      // An empty `saved_` means the variable was not set at all, which differs from set to an
      // empty string.
      unsetenv("TMPDIR");
    }
  }
  // A copy would restore TMPDIR a second time, perhaps over a later change.
  ScopedTmpdir(const ScopedTmpdir&) = delete;
  ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

 private:
  std::optional<std::string> saved_;
};

class SpoolTest : public ::testing::Test {
 protected:
  // A fixture member, so it covers sealing and opening alike in each test.
  testing::ScopedCheapKdf cheap_;
};

TEST_F(SpoolTest, BothPassesGoThroughTheSpoolInTmpdir) {
  testing::TempDir d;
  const auto content = PatternBytes(3 * kMiB + 5, 13);
  auto sealed = container::encryptV6(content, kKey, kdf::Algorithm::kPBKDF2, "x.bin");
  ASSERT_TRUE(sealed);
  // Declared after `d`, so TMPDIR is put back before the directory object is destroyed.
  ScopedTmpdir tmpdir(d.path());

  std::vector<uint8_t> out;
  Spool spool(sealed->size());
  ASSERT_TRUE(container::DecryptVerified(SourceOver(*sealed, 65536), kKey, Collect(out), spool));
  EXPECT_EQ(out, content);
}

TEST_F(SpoolTest, SpoolThatCannotBeWrittenFailsBeforeAnyOutput) {
  testing::TempDir d;
  const auto content = PatternBytes(kMiB, 12);
  auto sealed = container::encryptV6(content, kKey, kdf::Algorithm::kPBKDF2, "");
  ASSERT_TRUE(sealed);
  // Never created, so opening a file there fails with "no such file or directory".
  const std::string missing = d / "missing";
  ScopedTmpdir tmpdir(missing);

  std::vector<uint8_t> out;
  Spool spool;
  auto st = container::DecryptVerified(SourceOver(*sealed), kKey, Collect(out), spool);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "failed to spool ciphertext: open " + missing + ": no such file or directory");
  EXPECT_TRUE(out.empty());
  // A wrong key is still told as such: the spool comes after the front.
  Spool again;
  // TMPDIR still names the missing directory, so getting kDecryptFailed instead of the open error
  // is what shows the order.
  auto wrong = container::DecryptVerified(SourceOver(*sealed), AsBytes("not the key"), Collect(out), again);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, container::kDecryptFailed);
}

}  // namespace
}  // namespace vaulton::job
