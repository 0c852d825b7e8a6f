// encrypt --folder with --exclude and --exclude-caches, through the binary:
// what the container holds (as `list` prints it), the exit status and the
// folder that stays.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "file_cmds.hpp"
#include "support/fs.hpp"

namespace vaulton::testing {
namespace {

// t/{a.txt, b.tmp, .hidden, build/out.o, docs/{a.txt, notes.tmp, img/x.png}, src/{build, main.c}}
void MakeTree(const std::string& root) {
  std::filesystem::create_directories(root + "/t/build");
  std::filesystem::create_directories(root + "/t/docs/img");
  std::filesystem::create_directories(root + "/t/src");
  for (const char* f : {"a.txt", "b.tmp", ".hidden", "build/out.o", "docs/a.txt", "docs/notes.tmp", "docs/img/x.png",
                        "src/build", "src/main.c"})
    WriteFile(root + "/t/" + f, f);
}

// The names `list` prints for the container, one line each.
std::string Listed(const std::string& dir, const std::string& container) {
  RunResult r = RunIn(dir, {"list", "-P", kPassword, container});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

const std::string kAll =
    "t/\nt/.hidden\nt/a.txt\nt/b.tmp\nt/build/\nt/build/out.o\nt/docs/\nt/docs/a.txt\nt/docs/img/\nt/docs/img/x.png\n"
    "t/docs/notes.tmp\nt/src/\nt/src/build\nt/src/main.c\n";

// Patterns name paths inside the folder (without its own name): "*", "?"
// and "[...]" match within one name, "**" across folders, a pattern without
// "/" a name at any depth, a trailing "/" folders only.
TEST(Exclude, PatternsOverAFolder) {
  TempDir d;
  MakeTree(d.path());
  const struct Row {
    std::vector<std::string> patterns;
    std::vector<std::string> gone;  // the lines of kAll not listed
    size_t excluded;                // entries counted, a folder once
  } rows[] = {
      {{"*.tmp"}, {"t/b.tmp", "t/docs/notes.tmp"}, 2},
      {{"build/"}, {"t/build/", "t/build/out.o"}, 1},
      {{"build"}, {"t/build/", "t/build/out.o", "t/src/build"}, 2},
      {{"docs/*.tmp"}, {"t/docs/notes.tmp"}, 1},
      {{"docs"}, {"t/docs/", "t/docs/a.txt", "t/docs/img/", "t/docs/img/x.png", "t/docs/notes.tmp"}, 1},
      {{"**/x.png"}, {"t/docs/img/x.png"}, 1},
      {{"docs/**/*.png"}, {"t/docs/img/x.png"}, 1},
      {{"?.txt"}, {"t/a.txt", "t/docs/a.txt"}, 2},
      {{"[ab].*"}, {"t/a.txt", "t/b.tmp", "t/docs/a.txt"}, 3},
      {{"*"}, {"t/.hidden", "t/a.txt", "t/b.tmp", "t/build/", "t/build/out.o", "t/docs/", "t/docs/a.txt",
               "t/docs/img/", "t/docs/img/x.png", "t/docs/notes.tmp", "t/src/", "t/src/build", "t/src/main.c"}, 6},
      // "*" stays within one name: it does not reach into folders.
      {{"src*"}, {"t/src/", "t/src/build", "t/src/main.c"}, 1},
      {{"t"}, {}, 0},  // the folder's own name is not in the paths
      {{"*.tmp", "build/"}, {"t/b.tmp", "t/build/", "t/build/out.o", "t/docs/notes.tmp"}, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.patterns));
    std::vector<std::string> args = {"encrypt", "--folder", "t", "--keep", "--kdf", "pbkdf2", "-P", kPassword};
    for (const std::string& p : row.patterns) args.insert(args.end(), {"--exclude", p});
    RunResult r = RunIn(d.path(), args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Text(r.err), "");
    const std::string note = row.excluded == 1 ? "1 entry excluded (--exclude)\n"
                                               : std::to_string(row.excluded) + " entries excluded (--exclude)\n";
    EXPECT_EQ(Contains(Text(r.out), note + "Original folder kept\n"), row.excluded > 0) << r.out;
    std::string want = kAll;
    for (const std::string& g : row.gone) want.erase(want.find(g + "\n"), g.size() + 1);
    EXPECT_EQ(Listed(d.path(), "t.tar.vtn"), want);
    ASSERT_EQ(::unlink((d / "t.tar.vtn").c_str()), 0);
  }
}

// A folder tagged as a cache keeps its tag alone, as long as the tag begins
// with the signature; what is excluded keeps the folder, and the run
// succeeds.
TEST(Exclude, CacheFoldersAndTheFolderKept) {
  TempDir d;
  MakeTree(d.path());
  std::filesystem::create_directories(d / "t/cache/sub");
  WriteFile(d / "t/cache/CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc55\n# made by a cache\n");
  WriteFile(d / "t/cache/blob", "blob");
  WriteFile(d / "t/cache/sub/deep", "deep");
  std::filesystem::create_directories(d / "t/notcache");
  WriteFile(d / "t/notcache/CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc56\n");
  WriteFile(d / "t/notcache/kept", "kept");

  RunResult r = RunIn(d.path(), {"encrypt", "--folder", "t", "--exclude-caches", "--exclude", "*.tmp", "--kdf",
                                 "pbkdf2", "-P", kPassword});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Text(r.err), "");
  // b.tmp, docs/notes.tmp, and in the cache: blob and sub (with what it holds).
  EXPECT_TRUE(Contains(Text(r.out), "\n4 entries excluded (--exclude, --exclude-caches); original folder kept\n"))
      << r.out;
  EXPECT_EQ(ReadFile(d / "t/cache/blob"), "blob");
  EXPECT_EQ(ReadFile(d / "t/docs/notes.tmp"), "docs/notes.tmp");
  const std::string listed = Listed(d.path(), "t.tar.vtn");
  EXPECT_TRUE(Contains(listed, "\nt/cache/\nt/cache/CACHEDIR.TAG\nt/docs/\n")) << listed;
  EXPECT_FALSE(Contains(listed, "blob")) << listed;
  EXPECT_FALSE(Contains(listed, "deep")) << listed;
  EXPECT_TRUE(Contains(listed, "\nt/notcache/CACHEDIR.TAG\nt/notcache/kept\n")) << listed;
  EXPECT_FALSE(Contains(listed, ".tmp")) << listed;

  // Nothing matched: the folder is archived whole and removed as always.
  ASSERT_EQ(::unlink((d / "t.tar.vtn").c_str()), 0);
  std::filesystem::remove_all(d / "t/cache");
  r = RunIn(d.path(), {"encrypt", "--folder", "t", "--exclude-caches", "--exclude", "*.bak", "--kdf", "pbkdf2", "-P",
                       kPassword});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(Contains(Text(r.out), "excluded")) << r.out;
  EXPECT_TRUE(Contains(Text(r.out), "Original folder deleted\n")) << r.out;
  EXPECT_EQ(ListDir(d.path()), std::vector<std::string>{"t.tar.vtn"});
}

}  // namespace
}  // namespace vaulton::testing
