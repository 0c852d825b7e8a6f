#include "base/staging.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/fs.hpp"

namespace vaulton::fs {
namespace {

using testing::TempDir;
using testing::WriteFile;
namespace stdfs = std::filesystem;

std::string OnlyTemporaryName(const std::string& dir) {
  std::string found;
  for (const auto& e : stdfs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".vaulton-tmp-")) found = e.path().filename();
  }
  return found;
}

// Made private, filled through its descriptor, and named only while its
// temporary name still holds it; the final name is never taken from
// anything already there.
TEST(Staging, NamedOnlyWhileItIsStillItself) {
  const struct {
    const char* what;
    // What someone else does in the parent before the move.
    void (*meddle)(const std::string& parent, const std::string& temp);
    bool placed;
  } cases[] = {
      {"left alone", [](const std::string&, const std::string&) {}, true},
      {"moved aside, a link at its name",
       [](const std::string& p, const std::string& t) {
         stdfs::rename(p + "/" + t, p + "/aside");
         stdfs::create_directory_symlink(p + "/other", p + "/" + t);
       },
       false},
      {"moved aside, another folder at its name",
       [](const std::string& p, const std::string& t) {
         stdfs::rename(p + "/" + t, p + "/aside");
         stdfs::create_directory(p + "/" + t);
       },
       false},
      {"the final name taken", [](const std::string& p, const std::string&) { stdfs::create_directory(p + "/final"); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    stdfs::create_directory(d / "other");
    auto parent = Dir::Open(d.path());
    ASSERT_TRUE(parent);
    auto staging = Staging::Make(*parent, d / "final");
    ASSERT_TRUE(staging) << staging.error().message;
    struct stat st {};
    ASSERT_EQ(::fstat(staging->fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const std::string temp = OnlyTemporaryName(d.path());
    ASSERT_EQ(temp, staging->name());
    c.meddle(d.path(), temp);
    // Written through the descriptor, wherever the folder is now.
    const int fd = ::openat(staging->fd(), "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    Status placed = staging->Place("final");
    EXPECT_EQ(static_cast<bool>(placed), c.placed) << (placed ? "" : placed.error().message);
    if (c.placed) {
      EXPECT_TRUE(stdfs::exists(d / "final/f"));
      continue;
    }
    ASSERT_TRUE(staging->Remove());
    EXPECT_TRUE(stdfs::is_empty(d / "other"));
    EXPECT_FALSE(stdfs::exists(d / "final/f"));
    if (stdfs::exists(d / "aside")) {
      EXPECT_TRUE(stdfs::is_empty(d / "aside")) << "what was written stays in the moved folder";
    }
  }
}

// The removal takes what was put in the folder, and the folder itself.
TEST(Staging, RemoveTakesWhatIsInIt) {
  TempDir d;
  auto parent = Dir::Open(d.path());
  ASSERT_TRUE(parent);
  auto staging = Staging::Make(*parent, d / "x");
  ASSERT_TRUE(staging);
  WriteFile(d / (staging->name() + "/planted"), "x");
  ASSERT_TRUE(staging->Remove());
  EXPECT_TRUE(OnlyTemporaryName(d.path()).empty());
}

}  // namespace
}  // namespace vaulton::fs
