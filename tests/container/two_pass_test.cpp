// DecryptFileTwice: one container file read twice through the descriptor
// opened for the first pass, as decrypt --extract verifies and then extracts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "container/container.hpp"
#include "job/files.hpp"
#include "support/cheap_kdf.hpp"
#include "support/file_runs.hpp"
#include "support/fs.hpp"
#include "support/pattern.hpp"

namespace vaulton::container {
namespace {

using testing::DecryptFileTwice;
using namespace vaulton::job;

const auto kKey = memzero::AsBytes("correct horse battery staple");

// A sink that appends to `out`.
ByteSink Into(std::vector<uint8_t>& out) {
  return [&out](std::span<const uint8_t> piece) -> Status {
    out.insert(out.end(), piece.begin(), piece.end());
    return Ok();
  };
}

TEST(DecryptFileTwice, SecondPassReadsTheFileItOpened) {
  testing::ScopedCheapKdf cheap;
  testing::TempDir d;
  const std::string file = d / "box.vtn";
  const auto content = testing::PatternBytes((size_t{2} << 20) + 5, 7);
  auto sealed = encryptV6(content, kKey, kdf::Algorithm::kPBKDF2, "box.tar");
  ASSERT_TRUE(sealed);
  const std::string bytes(sealed->begin(), sealed->end());

  // Something happens to the file between the passes; the second pass
  // reads what the descriptor still gives.
  const struct {
    const char* what;
    std::function<void()> between;
    bool intact;
  } cases[] = {
      {"nothing", [] {}, true},
      {"renamed away, another file put at its name",
       [&] {
         std::filesystem::rename(file, d / "moved.vtn");
         testing::WriteFile(file, "not a container at all");
       },
       true},
      {"its last byte rewritten in place",
       [&] {
         std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(bytes.size() - 1));
         f.put(static_cast<char>(bytes.back() ^ 0x01));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::WriteFile(file, bytes);
    std::vector<uint8_t> first, second;
    Status s = DecryptFileTwice(file, kKey, Into(first), [&](ContainerReader& reader, const job::Source&) -> Status {
      EXPECT_EQ(reader.Filename(), "box.tar");
      c.between();
      return reader.ReadAll(Into(second));
    });
    EXPECT_EQ(first, content);
    if (c.intact) {
      ASSERT_TRUE(s) << s.error().message;
      EXPECT_EQ(second, content);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message, kDamaged);  // the second pass: the key was right
    }
    std::filesystem::remove(d / "moved.vtn");
  }
}

}  // namespace
}  // namespace vaulton::container
