#include <gtest/gtest.h>

#include "file_cmds.hpp"
#include "support/tar.hpp"

namespace vaulton::testing {
namespace {

using testing::MakeTar;

// Containers made once: each costs a key derivation.
class Verify : public ::testing::Test {
 protected:
  static const std::string& File() {
    static const std::string c = MakeContainer("a.txt", Pattern(1258291));  // 1.2 MiB
    return c;
  }
  static const std::string& Tree() {
    static const std::string c =
        MakeContainer("t.tar", MakeTar({{"t", 'd', ""}, {"t/f", 'f', "data"}, {"t/ln", 'l', "f"}}));
    return c;
  }
  // A sealed archive whose second header is damaged: the tag matches, the
  // tar stream does not read to its end.
  static const std::string& BrokenTree() {
    static const std::string c = [] {
      std::string tar = MakeTar({{"t/a", 'f', "data"}, {"t/b", 'f', "more"}});
      tar[1024 + 148] ^= 1;  // the second header's checksum
      return MakeContainer("t.tar", tar);
    }();
    return c;
  }
  RunResult Run(std::vector<std::string> files) {
    files.insert(files.begin(), {"verify", "--password", kPassword});
    return RunIn(d.path(), files);
  }
  TempDir d;
};

TEST_F(Verify, GoodTamperedAndTruncatedContainers) {
  std::string tampered = File();
  tampered[tampered.size() / 2] ^= 0x01;
  const std::string truncated = Tree().substr(0, Tree().size() - 1);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"good.vtn", File()}, {"tree.vtn", Tree()}, {"bad.vtn", tampered}, {"cut.vtn", truncated},
      {"broken.vtn", BrokenTree()}};
  for (const auto& [name, bytes] : files) WriteFile(d / name, bytes);

  RunResult all = Run({"good.vtn", "tree.vtn", "bad.vtn", "cut.vtn", "broken.vtn"});
  EXPECT_EQ(all.status, 1);
  EXPECT_EQ(Text(all.out),
            "✓ Verified good.vtn (a.txt, 1.2 MiB)\n"
            "✓ Verified tree.vtn (t.tar, folder archive, 3 entries, 3.0 KiB)\n"
            "Processed 5 files: 2 succeeded, 3 failed\n");
  EXPECT_EQ(Text(all.err),
            "ERROR: bad.vtn: the key is right, but the content fails its check: the file is damaged or was changed\n"
            "ERROR: cut.vtn: the key is right, but the content fails its check: the file is damaged or was changed\n"
            "ERROR: broken.vtn: failed to read tar header: Damaged tar archive\n");
  // Nothing written, nothing removed, nothing changed.
  EXPECT_EQ(ListDir(d.path()), (std::vector<std::string>{"bad.vtn", "broken.vtn", "cut.vtn", "good.vtn", "tree.vtn"}));
  for (const auto& [name, bytes] : files) EXPECT_EQ(ReadFile(d / name), bytes) << name;

  RunResult good = Run({"*.vtn"});  // globs as for decrypt
  EXPECT_EQ(good.status, 1);
  RunResult one = Run({"good.vtn"});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(Text(one.out), "✓ Verified good.vtn (a.txt, 1.2 MiB)\n");

  RunResult wrong = RunIn(d.path(), {"verify", "--password", "not it", "tree.vtn"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(Text(wrong.err), "ERROR: tree.vtn: decryption failed (wrong password or tampered file)\n");
}

TEST_F(Verify, InputsBeforeKeyMaterial) {
  RunOptions o;
  o.stdin_data = std::string(kPassword) + "\n";
  RunResult r = RunIn(d.path(), {"verify", "-s", "nothere.vtn"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(Text(r.err), "ERROR: No files to verify\n")) << r.err;
}

// A named container that is missing, a folder or a link fails the run, as
// a damaged one does: a backup check must not pass over it.
TEST_F(Verify, UnusableNamedInputsFailTheRun) {
  WriteFile(d / "a.vtn", File());
  std::filesystem::create_directory(d / "dir.vtn");
  std::filesystem::create_symlink("a.vtn", d / "link.vtn");
  for (const char* bad : {"missing.vtn", "dir.vtn", "link.vtn"}) {
    SCOPED_TRACE(bad);
    RunResult r = Run({"a.vtn", bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(Text(r.out), "Processed 2 files: 1 succeeded, 1 failed\n")) << r.out;
  }
}

}  // namespace
}  // namespace vaulton::testing
