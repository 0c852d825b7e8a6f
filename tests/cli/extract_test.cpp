// decrypt --extract through the binary: which container it removes, the
// modes and times the extracted tree gets as an unprivileged user, the
// order in which the tree reaches the disk, and archives that create
// nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "fault_support.hpp"
#include "support/fs.hpp"
#include "support/tar.hpp"

namespace vaulton::testing {
namespace {

namespace fs = std::filesystem;
using testing::MakeTar;

// A folder of six 4 MiB files, sealed as box.tar.vtn in `d`; gives its tree.
std::map<std::string, std::string> SealBox(const TempDir& d) {
  fs::create_directories(d / "box");
  for (unsigned i = 0; i < 6; ++i) WriteFile(d / ("box/part" + std::to_string(i)), Pattern(size_t{4} << 20, i));
  auto tree = TreeOf(d / "box");
  EXPECT_EQ(RunIn(d.path(), {"encrypt", "--folder", "--kdf", "pbkdf2", "-P", kPassword, "box"}).status, 0);
  return tree;
}

struct stat Stat(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

// The container is renamed away and another one put at its name after it
// was extracted (the run is held there for it, just before the container
// is removed): the other container must survive, and the run says why it
// kept it.
TEST(Extract, RemovesOnlyTheContainerItOpened) {
  TempDir d;
  const auto tree = SealBox(d);
  const std::string other = MakeContainer("other.txt", "another secret");
  StopPoint stop("before-remove");
  RunOptions opts;
  stop.HoldIn(opts, [&](pid_t) {
    fs::rename(d / "box.tar.vtn", d / "moved.vtn");
    WriteFile(d / "box.tar.vtn", other);
  });
  RunResult r = RunIn(d.path(), {"decrypt", "--extract", "-P", kPassword, "box.tar.vtn"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Text(r.err), "WARNING: Failed to delete encrypted file: box.tar.vtn changed while being decrypted (kept)\n");
  EXPECT_EQ(ReadFile(d / "box.tar.vtn"), other);
  EXPECT_TRUE(Exists(d / "moved.vtn"));
  EXPECT_TRUE(TreeOf(d / "box/box") == tree);
}

// The container is rewritten in place (its tag changed) after its tag was
// checked but before the extraction has read to its end (the run is held
// for it as its first entry is about to be written): the extraction opens
// it a second time, finds the damage at the end, and keeps nothing of what
// it extracted.
TEST(Extract, ContainerRewrittenDuringTheExtractionLeavesNothing) {
  TempDir d;
  SealBox(d);
  StopPoint stop("extract-entry");
  RunOptions opts;
  bool rewritten = false;
  stop.HoldIn(opts, [&](pid_t) {
    const auto size = fs::file_size(d / "box.tar.vtn");
    std::fstream f(d / "box.tar.vtn", std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(size - 1));
    const char last = static_cast<char>(f.get() ^ 0x01);
    f.seekp(static_cast<std::streamoff>(size - 1));
    f.put(last);
    rewritten = static_cast<bool>(f.flush());
  });
  RunResult r = RunIn(d.path(), {"decrypt", "--extract", "-P", kPassword, "box.tar.vtn"}, opts);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Text(r.err), "ERROR: failed to decrypt: the key is right, but the content fails its check: the file is "
                         "damaged or was changed\n");
  EXPECT_EQ(ListDir(d.path()), std::vector<std::string>{"box.tar.vtn"});
}

// Folders without owner read (0300, 0000) and a file without owner write
// (0104) followed by a later entry of the same name extract for a user
// these modes really stop, with their archived modes and times.
TEST(Extract, ArchivedModesAndTimesAsAnUnprivilegedUser) {
  testing::TempDir d;
  ::chmod(d.path().c_str(), 0777);
  const std::string tar = MakeTar({
      {"t", 'd', "", 0755, 1500000001},
      {"t/noread", 'd', "", 0300, 1500000002},
      {"t/noread/f", 'f', "f", 0640, 1500000003},
      {"t/none", 'd', "", 0000, 1500000004},
      {"t/none/g", 'f', "g", 0600, 1500000005},
      {"t/x", 'f', "first", 0104, 1500000006},
      {"t/x", 'f', "second", 0104, 1500000007},
  });
  WriteFile(d / "t.vtn", MakeContainer("t.tar", tar));
  ::chmod((d / "t.vtn").c_str(), 0666);
  auto out = testing::RunUnprivileged([&] {
    RunResult r = RunIn(d.path(), {"decrypt", "--extract", "-P", kPassword, "t.vtn"});
    return std::to_string(r.status) + "\n" + Text(r.out) + Text(r.err);
  });
  if (!out) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(*out, "0\nDecrypting archive: t.vtn\nExtracting to: t\n✓ Extracted archive to: t\nEncrypted file deleted\n");
  const struct {
    const char* path;
    unsigned mode;
    time_t mtime;
  } wants[] = {{"t/t", 0755, 1500000001},       {"t/t/noread", 0300, 1500000002},
               {"t/t/noread/f", 0640, 1500000003}, {"t/t/none", 0000, 1500000004},
               {"t/t/x", 0104, 1500000007}};
  for (const auto& w : wants) {
    EXPECT_EQ(Mode(d / w.path), w.mode) << w.path;
    EXPECT_EQ(Stat(d / w.path).st_mtime, w.mtime) << w.path;
  }
  ::chmod((d / "t/t/none").c_str(), 0700);
  ::chmod((d / "t/t/x").c_str(), 0600);
  EXPECT_EQ(ReadFile(d / "t/t/none/g"), "g");
  EXPECT_EQ(ReadFile(d / "t/t/x"), "second");
}

// The system calls of a run, in order: every extracted file and folder
// reaches the disk (one syncfs after the last write) before the staging
// folder takes its name, the parent folder is synced after that, and only
// then is the container removed.
TEST(Extract, TreeIsOnTheDiskBeforeTheContainerGoes) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  TempDir d;
  fs::create_directories(d / "box/sub");
  WriteFile(d / "box/a.txt", "alpha");
  WriteFile(d / "box/sub/b.txt", "beta");
  ASSERT_EQ(RunIn(d.path(), {"encrypt", "--folder", "--kdf", "pbkdf2", "-P", kPassword, "box"}).status, 0);

  const std::string trace = d / "trace";
  // The leak checker of a sanitizer build cannot run under a tracer.
  const std::string cmd =
      fmt::format("cd {} && ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o {} -e trace=openat,write,pwrite64,syncfs,fsync,renameat2,rename,unlink,unlinkat "
                  "{} decrypt --extract -P '{}' box.tar.vtn >/dev/null 2>&1",
                  d.path(), trace, VAULTON_BIN, kPassword);
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_TRUE(Exists(d / "box/box/sub/b.txt"));

  std::ifstream in(trace);
  std::vector<std::string> calls;
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  auto find = [&](const std::regex& re, size_t from = 0) {
    for (size_t i = from; i < calls.size(); ++i) {
      if (std::regex_search(calls[i], re)) return i;
    }
    return calls.size();
  };
  const size_t rename = find(std::regex(R"(rename(at2)?\(.*\.vaulton-tmp-[0-9a-f]+", .*"box")"));
  ASSERT_LT(rename, calls.size()) << "no rename of the staging folder";
  const size_t sync = find(std::regex(R"(syncfs\(\d+\) += 0)"));
  EXPECT_LT(sync, rename) << "the tree was not synced before it took its name";
  // The last write of an extracted file comes before the sync.
  size_t last_write = 0;
  for (size_t i = 0; i < rename; ++i) {
    if (std::regex_search(calls[i], std::regex(R"(p?write(64)?\()"))) last_write = i;
  }
  EXPECT_LT(last_write, sync);
  // The folder that holds the new name (reached through the descriptor the
  // rename used) is synced after the rename.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(calls[rename], m, std::regex(R"(rename(?:at2)?\((\d+), )"))) << calls[rename];
  const size_t parent_sync = find(std::regex("fsync\\(" + m[1].str() + "\\) += 0"), rename);
  const size_t removal = find(std::regex(R"(unlink(at)?\(.*"box\.tar\.vtn")"));
  EXPECT_LT(parent_sync, removal) << "the parent folder was not synced before the container went";
  EXPECT_LT(removal, calls.size()) << "the container was not removed";
  EXPECT_FALSE(Exists(d / "box.tar.vtn"));
}

// A second user who can rename entries in the folder the archive is
// extracted into (a shared folder without the sticky bit, or their own
// folder given to -C) moves the staging folder aside the moment it is made
// and puts a link to a folder of root's at its name, or claims the final
// name. Nothing may be written, linked or have its mode changed outside the
// staging folder, the run fails, and the container stays.
TEST(Extract, SecondUserCannotRedirectTheTree) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run as a second user through setpriv";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is needed to act as a second user";
  const struct {
    const char* what;
    const char* attack;  // shell, run as uid 65534 in the shared folder; $T is the staging folder's name
    bool into;           // -C naming the second user's own folder
  } cases[] = {
      {"moved aside, a link put at its name", "mv \"$T\" aside && ln -s \"$V\" \"$T\"", false},
      {"moved aside, a link at its name, a folder at the final name",
       "mv \"$T\" aside && ln -s \"$V\" \"$T\" && mkdir photos", false},
      {"a link at the final name", "ln -s \"$V\" photos", false},
      {"moved aside in the user's own folder given to -C", "mv \"$T\" aside && ln -s \"$V\" \"$T\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    ASSERT_EQ(::chmod(d.path().c_str(), 0755), 0);
    const std::string shared = d / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);  // anyone may rename entries here
    const std::string victim = d / "victim";       // stands in for /etc
    fs::create_directories(victim);
    ASSERT_EQ(::chmod(victim.c_str(), 0700), 0);
    fs::create_directories(d / "photos/album");
    WriteFile(d / "photos/album/secret.txt", "root's plaintext");
    ASSERT_EQ(RunIn(d.path(), {"encrypt", "--folder", "--kdf", "pbkdf2", "-P", kPassword, "photos"}).status, 0);
    fs::rename(d / "photos.tar.vtn", shared + "/photos.tar.vtn");
    const std::string sealed = ReadFile(shared + "/photos.tar.vtn");
    std::string into;
    std::string place = shared;
    if (c.into) {
      into = d / "theirs";
      fs::create_directories(into);
      ASSERT_EQ(::chown(into.c_str(), 65534, 65534), 0);
      place = into;
    }

    StopPoint stop("staged");
    RunOptions opts;
    opts.cwd = shared;
    stop.Set(opts);
    opts.on_start = [&](pid_t) {
      auto staged = stop.Reached();
      if (!staged) return;
      std::string name = *staged;
      while (!name.empty() && name.back() == '\n') name.pop_back();
      RunOptions as;
      as.cwd = place;
      as.env["T"] = name;
      as.env["V"] = victim;
      RunResult a = RunProgram(
          {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", c.attack}, as);
      EXPECT_EQ(a.status, 0) << a.err;
      stop.Release();
    };
    std::vector<std::string> args = {"decrypt", "--extract", "-P", kPassword};
    if (c.into) args.insert(args.end(), {"-C", into});
    args.push_back("photos.tar.vtn");
    RunResult r = RunIn(shared, args, opts);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_FALSE(Contains(r.err, "Extracted archive to")) << r.err;
    EXPECT_EQ(ReadFile(shared + "/photos.tar.vtn"), sealed) << "the container must stay";
    // Nothing reached root's folder, and its mode is as it was.
    EXPECT_TRUE(fs::is_empty(victim));
    EXPECT_EQ(Stat(victim).st_mode & 07777, 0700u);
    EXPECT_EQ(Stat(victim).st_uid, 0u);
    // What was written is gone again, wherever its folder was moved to.
    if (Exists(place + "/aside")) {
      EXPECT_TRUE(fs::is_empty(place + "/aside"));
    }
    for (const auto& e : fs::recursive_directory_iterator(d.path())) {
      EXPECT_NE(e.path().filename(), "secret.txt") << e.path() << " holds the plaintext";
    }
  }
}

// Archives that create nothing leave no folder behind and keep their
// container: one whose entries are all skipped (a warning, status 0) and
// one whose first header cannot be read (an error, status 1).
TEST(Extract, ArchivesThatCreateNothingLeaveNoFolder) {
  std::string broken = MakeTar({{"t/a", 'f', "data"}});
  broken[148] ^= 1;  // the first header's checksum
  const struct {
    const char* what;
    std::string tar;
    int status;
    std::string err;
  } cases[] = {
      {"all skipped", MakeTar({{"t/p1", 'p', ""}, {"t/p2", 'p', ""}}), 0,
       "WARNING: 2 entries were skipped during extraction (devices, FIFOs and sockets are not extracted)\n"
       "WARNING: Nothing was extracted: the archive holds no files or folders (encrypted file kept)\n"},
      {"unreadable first header", broken, 1, "ERROR: failed to extract archive: failed to read tar header: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const std::string container = MakeContainer("t.tar", c.tar);
    WriteFile(d / "t.vtn", container);
    RunResult r = RunIn(d.path(), {"decrypt", "--extract", "-P", kPassword, "t.vtn"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Text(r.out), "Decrypting archive: t.vtn\nExtracting to: t\n");
    EXPECT_TRUE(Text(r.err).starts_with(c.err)) << r.err;
    EXPECT_EQ(ListDir(d.path()), std::vector<std::string>{"t.vtn"});
    EXPECT_EQ(ReadFile(d / "t.vtn"), container);
  }
}

// --include: only the entries matching a pattern (or below a folder that
// does) come out, with the folders leading to them, through the same
// staging and commit, beside the container or with -C; the container is
// always kept.
TEST(Extract, IncludeExtractsOnlyTheMatchingEntries) {
  const std::string tar = MakeTar({{"data", 'd', ""},
                                   {"data/docs", 'd', ""},
                                   {"data/docs/a.txt", 'f', "A"},
                                   {"data/docs/b.md", 'f', "B"},
                                   {"data/img", 'd', ""},
                                   {"data/img/c.png", 'f', "C"},
                                   {"data/top.txt", 'f', "T"},
                                   {"data/orig", 'f', "O"},
                                   {"data/img/link", 'h', "data/orig"}});
  using Tree = std::map<std::string, std::string>;
  const struct {
    const char* what;
    std::vector<std::string> include;
    bool into;
    Tree tree;
  } cases[] = {
      {"one file out of a tree", {"data/docs/a.txt"}, false,
       {{"data", "/"}, {"data/docs", "/"}, {"data/docs/a.txt", "A"}}},
      {"a folder brings its subtree, a link its file under its own name only", {"data/img"}, false,
       {{"data", "/"}, {"data/img", "/"}, {"data/img/c.png", "C"}, {"data/img/link", "O"}}},
      {"several patterns, names at any depth", {"*.md", "top.txt"}, false,
       {{"data", "/"}, {"data/docs", "/"}, {"data/docs/b.md", "B"}, {"data/top.txt", "T"}}},
      {"into another folder", {"data/docs/"}, true,
       {{"data", "/"}, {"data/docs", "/"}, {"data/docs/a.txt", "A"}, {"data/docs/b.md", "B"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const std::string container = MakeContainer("data.tar", tar);
    WriteFile(d / "data.tar.vtn", container);
    std::vector<std::string> args = {"decrypt", "--extract", "-P", kPassword};
    for (const std::string& p : c.include) args.insert(args.end(), {"--include", p});
    if (c.into) {
      fs::create_directory(d / "out");
      args.insert(args.end(), {"-C", "out"});
    }
    args.push_back("data.tar.vtn");
    RunResult r = RunIn(d.path(), args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Text(r.err), "");
    EXPECT_EQ(Text(r.out), c.into ? "Decrypting archive: data.tar.vtn\nExtracting into: out\n"
                                    "✓ Extracted archive into: out (data)\nEncrypted file kept\n"
                                  : "Decrypting archive: data.tar.vtn\nExtracting to: data\n"
                                    "✓ Extracted archive to: data\nEncrypted file kept\n");
    EXPECT_EQ(TreeOf(d / (c.into ? "out" : "data")), c.tree);
    EXPECT_EQ(ReadFile(d / "data.tar.vtn"), container);
    if (c.tree.contains("data/img/link")) {
      EXPECT_EQ(Stat(d / "data/data/img/link").st_nlink, 1u);  // the file it needed is gone again
    }
  }
}

// -C places every top-level entry of the archive in the folder given, each
// by its own move; a name already taken there is refused before any entry is
// placed, and the run says which.
TEST(Extract, IntoAFolderPlacesTopLevelEntries) {
  const std::string tar = MakeTar({{"a.txt", 'f', "A"}, {"b", 'd', ""}, {"b/c.txt", 'f', "C"}, {"d", 'l', "a.txt"}});
  TempDir d;
  const std::string container = MakeContainer("many.tar", tar);
  WriteFile(d / "many.tar.vtn", container);
  fs::create_directories(d / "out/b");
  RunResult taken = RunIn(d.path(), {"decrypt", "-x", "-C", "out", "-P", kPassword, "many.tar.vtn"});
  EXPECT_EQ(taken.status, 1);
  EXPECT_EQ(Text(taken.err), "ERROR: extraction path already exists: out/b (rename or move it before extracting)\n");
  EXPECT_EQ(TreeOf(d / "out"), (std::map<std::string, std::string>{{"b", "/"}}));
  EXPECT_EQ(ReadFile(d / "many.tar.vtn"), container);

  fs::remove(d / "out/b");
  RunResult placed = RunIn(d.path(), {"decrypt", "-x", "-C", "out", "-P", kPassword, "many.tar.vtn"});
  ASSERT_EQ(placed.status, 0) << placed.err;
  EXPECT_EQ(Text(placed.out),
            "Decrypting archive: many.tar.vtn\nExtracting into: out\n✓ Extracted archive into: out (a.txt, b, d)\n"
            "Encrypted file deleted\n");
  EXPECT_EQ(ListDir(d / "out"), (std::vector<std::string>{"a.txt", "b", "d"}));
  EXPECT_EQ(ReadFile(d / "out/a.txt"), "A");
  EXPECT_EQ(ReadFile(d / "out/b/c.txt"), "C");
  EXPECT_EQ(fs::read_symlink(d / "out/d"), "a.txt");
  EXPECT_FALSE(Exists(d / "many.tar.vtn"));
}

// What --include refuses: patterns that match nothing (after the container
// has opened; nothing is written), an invalid pattern and --include
// without --extract (before anything is done).
TEST(Extract, IncludeRefusals) {
  const std::string tar = MakeTar({{"data/a.txt", 'f', "A"}});
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string out;
    std::string err;
  } cases[] = {
      {"nothing matched", {"-x", "--include", "data/x", "--include", "data/y"}, "Decrypting archive: data.tar.vtn\n",
       "ERROR: no entry matched --include data/x, data/y\n"},
      {"invalid pattern", {"-x", "--include", "data/[a"}, "",
       "ERROR: invalid --include pattern \"data/[a\": syntax error in pattern\n"},
      {"without --extract", {"--include", "data/a.txt"}, "", "ERROR: --include can only be used with --extract\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const std::string container = MakeContainer("data.tar", tar);
    WriteFile(d / "data.tar.vtn", container);
    std::vector<std::string> args = {"decrypt", "-P", kPassword};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("data.tar.vtn");
    RunResult r = RunIn(d.path(), args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Text(r.out), c.out);
    EXPECT_EQ(Text(r.err), c.err);
    EXPECT_EQ(ListDir(d.path()), std::vector<std::string>{"data.tar.vtn"});
    EXPECT_EQ(ReadFile(d / "data.tar.vtn"), container);
  }
}

}  // namespace
}  // namespace vaulton::testing
