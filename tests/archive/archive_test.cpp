#include "archive/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fs.hpp"
#include "support/tar.hpp"
#include "support/tar_folder.hpp"

namespace vaulton::archive {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Restores the rights an extraction took away before it removes the folder.
using TempDir = testing::TempDir;

void Write(const std::string& p, const std::string& data, mode_t mode = 0644) {
  std::ofstream(p, std::ios::binary) << data;
  chmod(p.c_str(), mode);
}
std::string Read(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void SetMtime(const std::string& p, time_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}
mode_t Mode(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}
time_t Mtime(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 ? st.st_mtime : 0;
}
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int rc = pclose(f);
  EXPECT_EQ(rc, 0) << cmd << "\n" << out;
  return out;
}
bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}
std::span<const uint8_t> Bytes(const std::string& s) { return memzero::AsBytes(s); }

struct Listed {
  std::string name;
  char type;  // 'f', 'd', 'l', 'h', 'p' (FIFO)
  int perm;
  time_t mtime;
  int64_t size;
  std::string data;
  bool operator==(const Listed&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Listed& l) {
  return os << l.name << " " << l.type << " " << std::oct << l.perm << std::dec << " " << l.mtime << " " << l.size;
}

// Reads an archive with libarchive directly, independent of the code under test.
std::vector<Listed> List(std::span<const uint8_t> data) {
  std::vector<Listed> out;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, data.data(), data.size()), ARCHIVE_OK);
  archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    Listed l{archive_entry_pathname(e), '?', static_cast<int>(archive_entry_perm(e)), archive_entry_mtime(e),
             archive_entry_size(e), ""};
    // A hard link entry read back has no file type of its own.
    if (archive_entry_hardlink(e) != nullptr) l.type = 'h';
    switch (archive_entry_filetype(e)) {
      case AE_IFREG: l.type = archive_entry_hardlink(e) ? 'h' : 'f'; break;
      case AE_IFDIR: l.type = 'd'; break;
      case AE_IFLNK: l.type = 'l'; break;
      case AE_IFIFO: l.type = 'p'; break;
    }
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) l.data.append(buf, static_cast<size_t>(n));
    out.push_back(l);
  }
  archive_read_free(a);
  return out;
}

using Item = testing::TarItem;
using testing::CreateTar;
using testing::ExtractTar;
using testing::MakeTar;

using testing::Gzip;

// mydir/{a/z.txt, b.txt, B.txt, e/, fifo, link -> b.txt} with known modes and times.
class Tree : public ::testing::Test {
 protected:
  void SetUp() override {
    umask(022);
    root = tmp / "mydir";
    mkdir(root.c_str(), 0755);
    mkdir((root + "/a").c_str(), 0750);
    Write(root + "/a/z.txt", "zed", 0600);
    Write(root + "/b.txt", std::string(70000, 'b'), 0644);
    Write(root + "/B.txt", "", 0640);
    mkdir((root + "/e").c_str(), 0700);
    mkfifo((root + "/fifo").c_str(), 0644);
    symlink("b.txt", (root + "/link").c_str());
    for (auto p : {"/a/z.txt", "/b.txt", "/B.txt", "/a", "/e", "/fifo", "/link", ""}) SetMtime(root + p, 1500000000);
  }
  std::vector<Listed> Expected() const {
    // libarchive's tar writer ends every directory name in "/", as GNU tar does.
    return {{"mydir/", 'd', 0755, 1500000000, 0, ""},
            {"mydir/B.txt", 'f', 0640, 1500000000, 0, ""},
            {"mydir/a/", 'd', 0750, 1500000000, 0, ""},
            {"mydir/a/z.txt", 'f', 0600, 1500000000, 3, "zed"},
            {"mydir/b.txt", 'f', 0644, 1500000000, 70000, std::string(70000, 'b')},
            {"mydir/e/", 'd', 0700, 1500000000, 0, ""},
            {"mydir/link", 'l', 0777, 1500000000, 0, ""}};  // the FIFO is left out
  }
  TempDir tmp;
  std::string root;
};

TEST_F(Tree, CreateTarEntriesInWalkOrder) {
  for (bool compress : {false, true}) {
    auto tar = CreateTar(root + "/./", compress);
    ASSERT_TRUE(tar) << tar.error().message;
    EXPECT_EQ(List(*tar), Expected()) << compress;
    EXPECT_TRUE(IsTarArchive(*tar));
    if (!compress) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(tar->data())), "mydir/");
      // The archive ends right after its two end blocks.
      EXPECT_EQ(tar->size() % 512, 0u);
      EXPECT_EQ(std::count(tar->end() - 1024, tar->end(), 0), 1024);
    } else {
      // gzip header: deflate, no flags (so no name or comment), time 0.
      ASSERT_GE(tar->size(), 10u);
      EXPECT_THAT(std::vector<uint8_t>(tar->begin(), tar->begin() + 8), ElementsAre(0x1f, 0x8b, 8, 0, 0, 0, 0, 0));
    }
  }
}

TEST_F(Tree, NamesRelativeToTheFolderParent) {
  auto tar = CreateTar(tmp.path() + "/x/../mydir/a", false);
  ASSERT_TRUE(tar) << tar.error().message;
  auto listed = List(*tar);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "a/");
  EXPECT_EQ(listed[1].name, "a/z.txt");
}

TEST_F(Tree, CommonTarToolsReadOurArchives) {
  unlink((root + "/fifo").c_str());
  std::vector<std::string> tools = {"tar"};
  if (system("command -v bsdtar >/dev/null 2>&1") == 0) tools.push_back("bsdtar");
  for (bool compress : {false, true}) {
    auto tar = CreateTar(root, compress);
    ASSERT_TRUE(tar);
    std::string file = tmp / (compress ? "t.tar.gz" : "t.tar");
    Write(file, std::string(memzero::AsString(*tar)));
    for (const std::string& tool : tools) {
      std::string out = tmp / ("out-" + tool + (compress ? "-z" : ""));
      mkdir(out.c_str(), 0755);
      Shell(fmt::format("{} -xf {} -C {} 2>&1", tool, file, out));
      std::string x = out + "/mydir";
      EXPECT_EQ(Read(x + "/a/z.txt"), "zed") << tool;
      EXPECT_EQ(Read(x + "/b.txt"), std::string(70000, 'b')) << tool;
      EXPECT_EQ(Mode(x + "/a/z.txt") & 07777, 0600u) << tool;
      EXPECT_EQ(Mode(x + "/B.txt") & 07777, 0640u) << tool;
      EXPECT_EQ(Mode(x + "/a") & 07777, 0750u) << tool;
      EXPECT_TRUE(S_ISDIR(Mode(x + "/e"))) << tool;
      EXPECT_EQ(fs::read_symlink(x + "/link"), "b.txt") << tool;
      struct stat st;
      ASSERT_EQ(stat((x + "/b.txt").c_str(), &st), 0);
      EXPECT_EQ(st.st_mtime, 1500000000) << tool;
      // The listing shows directory entries and the names as stored.
      std::string listing = Shell(fmt::format("{} -tf {} 2>&1", tool, file));
      EXPECT_THAT(listing, HasSubstr("mydir/a/z.txt\n")) << tool;
      EXPECT_THAT(listing, HasSubstr("mydir/link\n")) << tool;
    }
  }
}

TEST_F(Tree, LongAndNonAsciiNamesSurvive) {
  std::string longname(150, 'n');
  std::string utf8 = "d\xc3\xa9j\xc3\xa0 vu";
  std::string bytes = "raw\xff";
  for (auto& n : {longname, utf8, bytes}) Write(root + "/e/" + n, n);
  auto tar = CreateTar(root + "/e", false);
  ASSERT_TRUE(tar);
  std::string file = tmp / "names.tar";
  Write(file, std::string(memzero::AsString(*tar)));
  std::string out = tmp / "gnu";
  mkdir(out.c_str(), 0755);
  Shell(fmt::format("tar -xf {} -C {} 2>&1", file, out));
  for (auto& n : {longname, utf8, bytes}) EXPECT_EQ(Read(out + "/e/" + n), n);

  std::string ours = tmp / "ours";
  auto skipped = ExtractTar(*tar, ours);
  ASSERT_TRUE(skipped) << skipped.error().message;
  for (auto& n : {longname, utf8, bytes}) EXPECT_EQ(Read(ours + "/e/" + n), n);
}

TEST_F(Tree, CreateTarFailures) {
  symlink(root.c_str(), (tmp / "ln").c_str());
  Write(tmp / "plain", "x");
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {tmp / "ln", "cannot archive symbolic link: " + (tmp / "ln") + " (resolve it first)"},
      {tmp / "plain", "not a directory: " + (tmp / "plain")},
      {tmp / "missing", "failed to access directory: lstat " + (tmp / "missing") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = CreateTar(c.path, false);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message, c.message);
  }

  // A socket, like the FIFO, is left out and counted.
  std::string sock = root + "/e/sock";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  SetMtime(root + "/e", 1500000000);
  SecretBytes out;
  Packed packed;
  auto r = CreateTarTo(root, false, [&](std::span<const uint8_t> c) -> Status {
    out.insert(out.end(), c.begin(), c.end());
    return Ok();
  }, {}, &packed);
  close(fd);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(packed.special, 2u);
  EXPECT_TRUE(packed.unreadable.empty());
  EXPECT_EQ(packed.excluded + packed.cached + packed.linked, 0u);
  EXPECT_EQ(List(out), Expected());
}

TEST_F(Tree, SinkFailureStopsCreation) {
  int calls = 0;
  auto s = CreateTarTo(root, false, [&](std::span<const uint8_t>) -> Status {
    ++calls;
    return Errorf("disk full");
  });
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message, HasSubstr("disk full"));
  EXPECT_EQ(calls, 1);
}

// Packs `root` with `options` into memory; `packed` gets what was left out.
Result<SecretBytes> Pack(const std::string& root, const PackOptions& options, Packed* packed) {
  SecretBytes out;
  VTN_TRY(CreateTarTo(
      root, false,
      [&](std::span<const uint8_t> c) -> Status {
        out.insert(out.end(), c.begin(), c.end());
        return Ok();
      },
      options, packed));
  return out;
}

// The names an archive holds, a hard link entry with the name it links to
// ("d/b link to d/a"), read with libarchive directly.
std::vector<std::string> Names(std::span<const uint8_t> data) {
  std::vector<std::string> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, data.data(), data.size()), ARCHIVE_OK);
  archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string name = archive_entry_pathname(e);
    if (const char* to = archive_entry_hardlink(e); to != nullptr) name += std::string(" link to ") + to;
    out.push_back(name);
  }
  archive_read_free(a);
  return out;
}

// The second and later names of a file are hard link entries without data,
// naming the first name archived; a name left out is never linked to.
TEST_F(Tree, LaterNamesOfAFileAreHardLinks) {
  ASSERT_EQ(link((root + "/b.txt").c_str(), (root + "/e/b2").c_str()), 0);
  ASSERT_EQ(link((root + "/b.txt").c_str(), (root + "/z").c_str()), 0);
  unlink((root + "/fifo").c_str());

  Packed packed;
  auto tar = Pack(root, {}, &packed);
  ASSERT_TRUE(tar) << tar.error().message;
  EXPECT_THAT(Names(*tar), ElementsAre("mydir/", "mydir/B.txt", "mydir/a/", "mydir/a/z.txt", "mydir/b.txt", "mydir/e/",
                                       "mydir/e/b2 link to mydir/b.txt", "mydir/link", "mydir/z link to mydir/b.txt"));
  EXPECT_EQ(packed.linked, 2u);
  for (const Listed& l : List(*tar)) {
    if (l.name == "mydir/e/b2" || l.name == "mydir/z") {
      EXPECT_EQ(l.type, 'h') << l.name;
      EXPECT_EQ(l.size, 0) << l.name;
      EXPECT_EQ(l.data, "") << l.name;
    }
  }
  // The file's bytes are in it once.
  EXPECT_LT(tar->size(), 2 * 70000u);

  // With its first name excluded, the next name archived holds the data.
  PackOptions without;
  without.excluded = [](std::string_view path, bool) { return path == "b.txt"; };
  auto rest = Pack(root, without, &packed);
  ASSERT_TRUE(rest) << rest.error().message;
  EXPECT_THAT(Names(*rest), ElementsAre("mydir/", "mydir/B.txt", "mydir/a/", "mydir/a/z.txt", "mydir/e/", "mydir/e/b2",
                                        "mydir/link", "mydir/z link to mydir/e/b2"));
  EXPECT_EQ(packed.excluded, 1u);
  EXPECT_EQ(packed.linked, 1u);
  for (const Listed& l : List(*rest)) {
    if (l.name == "mydir/e/b2") {
      EXPECT_EQ(l.data, std::string(70000, 'b'));
    }
  }
}

// The exclusion test is asked about each entry below the folder, by its path
// inside the folder, with whether it is a folder; an excluded folder is not
// entered, and counts as one entry.
TEST_F(Tree, ExcludedEntriesAreNotEntered) {
  std::vector<std::pair<std::string, bool>> asked;
  PackOptions options;
  options.excluded = [&](std::string_view path, bool folder) {
    asked.emplace_back(std::string(path), folder);
    return path == "a" || path == "fifo";
  };
  Packed packed;
  auto tar = Pack(root, options, &packed);
  ASSERT_TRUE(tar) << tar.error().message;
  EXPECT_THAT(asked, ElementsAre(std::pair<std::string, bool>{"B.txt", false}, std::pair<std::string, bool>{"a", true},
                                 std::pair<std::string, bool>{"b.txt", false}, std::pair<std::string, bool>{"e", true},
                                 std::pair<std::string, bool>{"fifo", false},
                                 std::pair<std::string, bool>{"link", false}));
  EXPECT_EQ(packed.excluded, 2u);
  EXPECT_EQ(packed.special, 0u);
  std::vector<Listed> want = Expected();
  std::erase_if(want, [](const Listed& l) { return l.name.starts_with("mydir/a/"); });
  EXPECT_EQ(List(*tar), want);
}

// A folder holding a CACHEDIR.TAG file that begins with the signature is
// archived with its tag alone, when caches are left out.
TEST_F(Tree, CacheTaggedFoldersKeepOnlyTheirTag) {
  const std::string sig(kCacheTagSignature);
  const struct Row {
    const char* what;
    std::string tag;  // the tag file's content; empty: CACHEDIR.TAG is a folder
    bool caches;      // --exclude-caches given
    bool tagged;
  } rows[] = {
      {"signature and comment", sig + "\n# a cache\n", true, true},
      {"signature alone", sig, true, true},
      {"one character off", sig.substr(0, 42) + "6\n", true, false},
      {"cut short", sig.substr(0, 30), true, false},
      {"a folder of that name", "", true, false},
      {"caches not left out", sig + "\n", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string tag = root + "/a/CACHEDIR.TAG";
    fs::remove_all(tag);
    if (row.tag.empty()) {
      mkdir(tag.c_str(), 0755);
    } else {
      Write(tag, row.tag);
    }
    mkdir((root + "/a/sub").c_str(), 0755);
    Write(root + "/a/sub/deep", "deep");
    Packed packed;
    auto tar = Pack(root, {.excluded = {}, .exclude_caches = row.caches}, &packed);
    ASSERT_TRUE(tar) << tar.error().message;
    std::vector<std::string> inA;
    for (const std::string& n : Names(*tar))
      if (n.starts_with("mydir/a/")) inA.push_back(n);
    if (row.tagged) {
      EXPECT_THAT(inA, ElementsAre("mydir/a/", "mydir/a/CACHEDIR.TAG"));
      EXPECT_EQ(packed.cached, 2u);  // sub (with what it holds) and z.txt
    } else {
      EXPECT_THAT(inA, ::testing::Contains("mydir/a/z.txt"));
      EXPECT_THAT(inA, ::testing::Contains("mydir/a/sub/deep"));
      EXPECT_EQ(packed.cached, 0u);
    }
    // The folders after it are archived whole.
    EXPECT_THAT(Names(*tar), ::testing::Contains("mydir/b.txt"));
  }
}

// Run without privileges: a file that cannot be opened, and folders that
// cannot be opened or searched, are left out and named; the rest is
// archived.
TEST_F(Tree, UnreadableEntriesAreLeftOutAndNamed) {
  ::chmod(tmp.path().c_str(), 0755);
  unlink((root + "/fifo").c_str());
  ::chmod((root + "/a").c_str(), 0755);
  ::chmod((root + "/a/z.txt").c_str(), 0644);
  ::chmod((root + "/B.txt").c_str(), 0000);  // no read right
  ::chmod((root + "/e").c_str(), 0000);      // cannot be opened
  mkdir((root + "/r").c_str(), 0755);
  Write(root + "/r/in", "in");
  ::chmod((root + "/r").c_str(), 0444);  // can be listed, not searched
  mkdir((root + "/x").c_str(), 0755);
  Write(root + "/x/in", "in");
  ::chmod((root + "/x").c_str(), 0311);  // can be searched, not listed
  auto out = testing::RunUnprivileged([&] {
    Packed packed;
    auto tar = Pack(root, {}, &packed);
    if (!tar) return "failed: " + tar.error().message;
    std::string got;
    for (const std::string& n : Names(*tar)) got += n + "\n";
    got += "left out:";
    for (const std::string& n : packed.unreadable) got += " " + n;
    return got;
  });
  for (const char* p : {"/e", "/r", "/x"}) ::chmod((root + p).c_str(), 0755);
  if (!out) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(*out,
            "mydir/\nmydir/a/\nmydir/a/z.txt\nmydir/b.txt\nmydir/link\n"
            "left out: mydir/B.txt mydir/e mydir/r mydir/x");
}

TEST_F(Tree, BareAndCompressedExtractToTheSameTree) {
  unlink((root + "/fifo").c_str());
  SetMtime(root, 1500000000);
  for (bool compress : {false, true}) {
    auto tar = CreateTar(root, compress);
    ASSERT_TRUE(tar);
    std::string dest = tmp / (compress ? "z/out" : "plain/out");
    auto skipped = ExtractTar(*tar, dest);
    ASSERT_TRUE(skipped) << skipped.error().message;
    EXPECT_EQ(*skipped, 0);
    EXPECT_EQ(Read(dest + "/mydir/a/z.txt"), "zed");
    EXPECT_EQ(Read(dest + "/mydir/b.txt"), std::string(70000, 'b'));
    EXPECT_EQ(Read(dest + "/mydir/B.txt"), "");
    EXPECT_EQ(Mode(dest + "/mydir/a/z.txt") & 0777, 0600u);
    EXPECT_EQ(Mode(dest + "/mydir/a") & 0777, 0750u);
    // Times as archived, folders' too (set after their contents).
    for (auto p : {"/mydir", "/mydir/a", "/mydir/a/z.txt", "/mydir/b.txt", "/mydir/e"})
      EXPECT_EQ(Mtime(dest + p), 1500000000) << p;
    EXPECT_TRUE(S_ISDIR(Mode(dest + "/mydir/e")));
    EXPECT_EQ(fs::read_symlink(dest + "/mydir/link"), "b.txt");
    EXPECT_EQ(Mtime(dest + "/mydir/link"), 1500000000);
  }
}

TEST_F(Tree, ZstdArchivesExtractAndReadByTheirMagic) {
  unlink((root + "/fifo").c_str());
  for (int level : {0, 1, 19}) {
    auto tar = CreateTar(root, Compression{Method::kZstd, level});
    ASSERT_TRUE(tar) << tar.error().message;
    ASSERT_GE(tar->size(), 4u);
    EXPECT_EQ((*tar)[0], 0x28);
    EXPECT_EQ((*tar)[3], 0xFD);
    EXPECT_TRUE(IsTarArchive(*tar));
    std::string dest = tmp / ("zst" + std::to_string(level));
    auto skipped = ExtractTar(*tar, dest);
    ASSERT_TRUE(skipped) << skipped.error().message;
    EXPECT_EQ(Read(dest + "/mydir/a/z.txt"), "zed");
    EXPECT_EQ(Read(dest + "/mydir/b.txt"), std::string(70000, 'b'));
    EXPECT_EQ(fs::read_symlink(dest + "/mydir/link"), "b.txt");

    Reading reading(true);
    ASSERT_TRUE(reading.Feed(*tar));
    auto scanned = reading.End();
    ASSERT_TRUE(scanned) << scanned.error().message;
    EXPECT_TRUE(scanned->tar);
    EXPECT_GT(scanned->entries, 3u);
  }
  auto bad = CreateTarTo(root, Compression{Method::kZstd, 20}, [](std::span<const uint8_t>) -> Status { return Ok(); });
  EXPECT_FALSE(bad);
}

TEST_F(Tree, ZstdToolsReadOurArchives) {
  unlink((root + "/fifo").c_str());
  auto tar = CreateTar(root, Compression{Method::kZstd, 0});
  ASSERT_TRUE(tar);
  std::string file = tmp / "t.tar.zst";
  Write(file, std::string(memzero::AsString(*tar)));
  std::vector<std::string> commands;
  if (system("command -v zstd >/dev/null 2>&1") != 0) GTEST_SKIP() << "zstd is not installed";
  commands.push_back("tar --zstd -xf {} -C {} 2>&1");
  commands.push_back("zstd -dc {} | tar x -C {} 2>&1");
  for (size_t i = 0; i < commands.size(); ++i) {
    std::string out = tmp / ("zout" + std::to_string(i));
    mkdir(out.c_str(), 0755);
    Shell(fmt::format(fmt::runtime(commands[i]), file, out));
    EXPECT_EQ(Read(out + "/mydir/a/z.txt"), "zed") << commands[i];
    EXPECT_EQ(Read(out + "/mydir/b.txt"), std::string(70000, 'b')) << commands[i];
    EXPECT_EQ(fs::read_symlink(out + "/mydir/link"), "b.txt") << commands[i];
  }
}

// How many gzip members `gz` holds, each inflated in turn; 0 when anything
// in it is not gzip.
size_t GzipMembers(std::span<const uint8_t> gz) {
  size_t members = 0, at = 0;
  std::vector<uint8_t> buf(1 << 16);
  while (at < gz.size()) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return 0;
    z.next_in = const_cast<Bytef*>(gz.data() + at);
    z.avail_in = static_cast<uInt>(gz.size() - at);
    int rc = Z_OK;
    while (rc == Z_OK) {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      rc = inflate(&z, Z_NO_FLUSH);
    }
    at = gz.size() - z.avail_in;
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return 0;
    ++members;
  }
  return members;
}

// A tree of more than 2 MiB is gzipped as several members (one per 1 MiB
// piece of the tar stream), and every reader takes them as one stream:
// gunzip, GNU tar, and libarchive in our extraction and scan.
TEST_F(Tree, GzipOfSeveralMembersReadByEveryReader) {
  unlink((root + "/fifo").c_str());
  std::string big;
  for (int i = 0; big.size() < (size_t{5} << 19); ++i) big += fmt::format("line {} of a long text, {}\n", i, i * 7919 % 10007);
  Write(root + "/big.txt", big);
  auto tar = CreateTar(root, Compression{Method::kGzip, 0});
  ASSERT_TRUE(tar) << tar.error().message;
  EXPECT_GE(GzipMembers(*tar), 3u);
  EXPECT_TRUE(IsTarArchive(*tar));

  std::string dest = tmp / "ours";
  auto skipped = ExtractTar(*tar, dest);
  ASSERT_TRUE(skipped) << skipped.error().message;
  EXPECT_TRUE(Read(dest + "/mydir/big.txt") == big);
  EXPECT_EQ(Read(dest + "/mydir/a/z.txt"), "zed");
  Reading reading(true);
  ASSERT_TRUE(reading.Feed(*tar));
  auto scanned = reading.End();
  ASSERT_TRUE(scanned) << scanned.error().message;
  EXPECT_TRUE(scanned->tar);
  EXPECT_EQ(scanned->entries, 8u);

  const std::string file = tmp / "t.tar.gz";
  Write(file, std::string(memzero::AsString(*tar)));
  std::vector<std::string> commands;
  if (system("command -v gzip >/dev/null 2>&1") == 0) {
    commands.push_back("gzip -t {0} 2>&1 && gunzip -c {0} | tar x -C {1} 2>&1");
  }
  if (system("command -v tar >/dev/null 2>&1") == 0) commands.push_back("tar xzf {0} -C {1} 2>&1");
  if (commands.empty()) GTEST_SKIP() << "neither gzip nor tar is installed";
  for (size_t i = 0; i < commands.size(); ++i) {
    const std::string out = tmp / ("gz" + std::to_string(i));
    mkdir(out.c_str(), 0755);
    Shell(fmt::format(fmt::runtime(commands[i]), file, out));
    EXPECT_TRUE(Read(out + "/mydir/big.txt") == big) << commands[i];
    EXPECT_EQ(Read(out + "/mydir/a/z.txt"), "zed") << commands[i];
    EXPECT_EQ(fs::read_symlink(out + "/mydir/link"), "b.txt") << commands[i];
  }
}

TEST(Extract, ArchivesFromGnuTar) {
  if (std::system("command -v tar >/dev/null 2>&1") != 0) GTEST_SKIP() << "tar is not installed";
  TempDir tmp;
  std::string src = tmp / "src";
  std::string deep = src + "/" + std::string(90, 'd') + "/" + std::string(90, 'f');
  fs::create_directories(deep);
  Write(deep + "/file.txt", "deep");
  Write(src + "/plain.txt", "plain");
  mkdir((src + "/empty").c_str(), 0755);
  symlink("plain.txt", (src + "/sym").c_str());
  link((src + "/plain.txt").c_str(), (src + "/hard").c_str());
  for (std::string format : {"gnu", "pax"}) {
    std::string file = tmp / (format + ".tar");
    Shell(fmt::format("tar --format={} -C {} -cf {} src 2>&1", format, tmp.path(), file));
    std::string data = Read(file);
    EXPECT_TRUE(IsTarArchive(Bytes(data)));
    std::string dest = tmp / ("x-" + format);
    auto skipped = ExtractTar(Bytes(data), dest);
    ASSERT_TRUE(skipped) << skipped.error().message;
    EXPECT_EQ(*skipped, 0) << format;
    std::string x = dest + "/src";
    EXPECT_EQ(Read(x + deep.substr(src.size()) + "/file.txt"), "deep");
    EXPECT_TRUE(S_ISDIR(Mode(x + "/empty")));
    EXPECT_EQ(fs::read_symlink(x + "/sym"), "plain.txt");
    // Which of the two names tar stores the data under is up to tar; both
    // come back as one file.
    struct stat plain {}, hard {};
    ASSERT_EQ(::lstat((x + "/plain.txt").c_str(), &plain), 0) << format;
    ASSERT_EQ(::lstat((x + "/hard").c_str(), &hard), 0) << format;
    EXPECT_EQ(plain.st_ino, hard.st_ino) << format;
    EXPECT_EQ(plain.st_nlink, 2u) << format;
    EXPECT_EQ(Read(x + "/hard"), "plain");
  }
}

TEST(Extract, HostileNamesAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    char type;
    std::string message;
  } cases[] = {
      {"../evil", 'f', "invalid file path (path traversal attempt): ../evil"},
      {"x/../../evil", 'f', "invalid file path (path traversal attempt): x/../../evil"},
      {"..", 'd', "invalid file path (path traversal attempt): ../"},  // the writer adds "/" to directories
      {"../evil", 'd', "invalid file path (path traversal attempt): ../evil/"},
      {"../evil", 'l', "invalid file path (path traversal attempt): ../evil"},
      {"/tmp/evil", 'f', "invalid file path (absolute path not allowed): /tmp/evil"},
      {"/../evil", 'f', "invalid file path (absolute path not allowed): /../evil"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    std::string dest = tmp / "box/dest";
    std::string tar = MakeTar({{"ok.txt", 'f', "fine"}, {c.name, c.type, "evil"}});
    auto r = ExtractTar(Bytes(tar), dest);
    ASSERT_FALSE(r) << c.name;
    // The good entry came first: the message says it is there.
    EXPECT_EQ(r.error().message, c.message + " (partial extraction: 1 entries written to " + dest + ")");
    EXPECT_EQ(Read(dest + "/ok.txt"), "fine");
    EXPECT_FALSE(Exists(tmp / "box/evil")) << c.name;
    // Nothing beside the destination, and only the good entry in it.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "box"), fs::directory_iterator{}), 1) << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(dest), fs::directory_iterator{}), 1) << c.name;
  }
}

TEST(Extract, DotsThatStayInsideAreExtracted) {
  TempDir tmp;
  std::string dest = tmp / "dest";
  std::string tar = MakeTar({{"..foo", 'f', "1"}, {"a/../b", 'f', "2"}, {"./c/", 'd', ""}, {"c//d/./e", 'f', "3"}});
  auto r = ExtractTar(Bytes(tar), dest);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(Read(dest + "/..foo"), "1");
  EXPECT_EQ(Read(dest + "/b"), "2");
  EXPECT_EQ(Read(dest + "/c/d/e"), "3");
  EXPECT_FALSE(Exists(dest + "/a"));
}

TEST(Extract, NeverWritesThroughALinkInTheDestination) {
  TempDir tmp;
  std::string dest = tmp / "dest";
  std::string outside = tmp / "outside";
  mkdir(dest.c_str(), 0755);
  mkdir(outside.c_str(), 0755);
  Write(outside + "/victim", "original");
  symlink(outside.c_str(), (dest + "/dirlink").c_str());
  symlink((outside + "/victim").c_str(), (dest + "/filelink").c_str());
  for (const Item& it : {Item{"dirlink/new", 'f', "x"}, Item{"dirlink/sub", 'd', ""}, Item{"filelink", 'f', "x"}}) {
    auto r = ExtractTar(Bytes(MakeTar({it})), dest);
    ASSERT_FALSE(r) << it.name;
    EXPECT_THAT(r.error().message, HasSubstr("is a symbolic link (not followed)")) << it.name;
  }
  EXPECT_EQ(Read(outside + "/victim"), "original");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator{}), 1);
}

TEST(Extract, EntryTypesModesAndCounts) {
  umask(022);
  TempDir tmp;
  std::string dest = tmp / "dest";
  std::string tar = MakeTar({
      {"top", 'd', "", 0555},            // kept without owner write
      {"top/setuid", 'f', "s", 04755},   // special bits dropped
      {"top/locked", 'd', "", 0500},
      {"top/dup", 'f', "first"},
      {"top/dup", 'f', "second"},        // a later entry overwrites
      {"top/sym", 'l', "dup"},
      {"top/hard", 'h', "top/dup"},
      {"deep/er/file", 'f', "p"},        // parents made 0755
  });
  auto r = ExtractTar(Bytes(tar), dest);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, 0);
  EXPECT_EQ(Mode(dest + "/top") & 07777, 0555u);
  EXPECT_EQ(Mode(dest + "/top/setuid") & 07777, 0755u);
  EXPECT_EQ(Mode(dest + "/top/locked") & 07777, 0500u);
  EXPECT_EQ(Read(dest + "/top/dup"), "second");
  EXPECT_EQ(fs::read_symlink(dest + "/top/sym"), "dup");  // made in a folder that ends up read-only
  // The hard link names the file the later entry of that name wrote.
  EXPECT_EQ(Read(dest + "/top/hard"), "second");
  struct stat dup {}, hard {};
  ASSERT_EQ(::lstat((dest + "/top/dup").c_str(), &dup), 0);
  ASSERT_EQ(::lstat((dest + "/top/hard").c_str(), &hard), 0);
  EXPECT_EQ(dup.st_ino, hard.st_ino);
  EXPECT_EQ(Mode(dest + "/deep/er") & 07777, 0755u);
  EXPECT_EQ(Mode(dest) & 07777, 0755u);

  // Only skipped entries: the destination is never created.
  std::string none = tmp / "none";
  auto s = ExtractTar(Bytes(MakeTar({{"p1", 'p', ""}, {"p2", 'p', ""}})), none);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, 2);
  EXPECT_FALSE(Exists(none));
}

// A link followed by entries through it, as a hostile archive would have
// it: nothing is ever written outside the destination, and links that
// point outside come back as links that were never written through.
TEST(Extract, LinksAreNeverWrittenThrough) {
  TempDir tmp;
  const std::string outside = tmp / "outside";
  mkdir(outside.c_str(), 0755);
  Write(outside + "/victim", "untouched");
  const struct {
    const char* what;
    std::vector<Item> items;
    bool ok;
  } cases[] = {
      {"file through a link to a folder", {{"t/ln", 'l', outside}, {"t/ln/evil", 'f', "x"}}, false},
      {"folder through a link", {{"t/ln", 'l', outside}, {"t/ln/sub", 'd', ""}}, false},
      {"file through a relative link", {{"t/ln", 'l', "../../outside"}, {"t/ln/evil", 'f', "x"}}, false},
      {"file over a link to a file", {{"t/ln", 'l', outside + "/victim"}, {"t/ln", 'f', "mine"}}, true},
      {"link to a file outside, then nothing", {{"t/ln", 'l', outside + "/victim"}, {"t/f", 'f', "y"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dest = tmp / "d";
    auto r = ExtractTar(Bytes(MakeTar(c.items)), dest);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message);
    EXPECT_EQ(Read(outside + "/victim"), "untouched");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    struct stat st {};
    ASSERT_EQ(lstat((dest + "/t/ln").c_str(), &st), 0);
    if (c.ok && c.items[1].name == "t/ln") {
      EXPECT_EQ(Read(dest + "/t/ln"), "mine");  // the later entry wins, as in tar
    } else if (c.ok) {
      EXPECT_TRUE(S_ISLNK(st.st_mode));
      EXPECT_EQ(fs::read_symlink(dest + "/t/ln"), outside + "/victim");
    } else {
      EXPECT_THAT(r.error().message, HasSubstr("t/ln: not a directory"));
    }
    fs::remove_all(dest);
  }
}

// Run by root, owners come back by name where the name exists here,
// otherwise by number, links' own included; anyone else owns what they
// extract. The top folder gets its ordinary mode back at the end.
// Hard links come back as second names of the files this extraction wrote,
// in any folder of the tree, the later entries of one file included.
TEST(Extract, HardLinksBecomeSecondNames) {
  TempDir tmp;
  const std::string dest = tmp / "dest";
  auto r = ExtractTar(Bytes(MakeTar({{"a/f", 'f', "data", 0600},
                                     {"b/h", 'h', "a/f"},
                                     {"a/again", 'h', "./a//f"},
                                     {"b/h", 'h', "a/f"}})),  // repeated: the name is that file already
                      dest);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, 0);
  struct stat f {}, h {}, again {};
  ASSERT_EQ(::lstat((dest + "/a/f").c_str(), &f), 0);
  ASSERT_EQ(::lstat((dest + "/b/h").c_str(), &h), 0);
  ASSERT_EQ(::lstat((dest + "/a/again").c_str(), &again), 0);
  EXPECT_EQ(h.st_ino, f.st_ino);
  EXPECT_EQ(again.st_ino, f.st_ino);
  EXPECT_EQ(f.st_nlink, 3u);
  EXPECT_EQ(f.st_mode & 07777, 0600u);
  EXPECT_EQ(Read(dest + "/b/h"), "data");
}

// A hard link entry may only name a regular file written earlier in the
// same run and still at that name: anything else stops the extraction at
// that entry, before anything of it is written, and no file outside the
// destination (nor one found in it) ever gets another name.
TEST(Extract, HostileHardLinksAreRefused) {
  TempDir tmp;
  const std::string box = tmp / "box";
  const std::string victim = box + "/victim";
  const struct {
    const char* what;
    std::vector<Item> items;  // the hostile link is named "h"
    std::string message;
  } cases[] = {
      {"climbing out", {{"h", 'h', "../victim"}}, "invalid hard link (target outside the archive): h -> ../victim"},
      {"climbing out from inside", {{"h", 'h', "x/../../victim"}},
       "invalid hard link (target outside the archive): h -> x/../../victim"},
      {"absolute", {{"h", 'h', victim}}, "invalid hard link (absolute target not allowed): h -> " + victim},
      {"system file", {{"h", 'h', "/etc/passwd"}}, "invalid hard link (absolute target not allowed): h -> /etc/passwd"},
      {"to a symbolic link entry", {{"s", 'l', "ok.txt"}, {"h", 'h', "s"}},
       "invalid hard link (target is not a file extracted before it): h -> s"},
      {"to a folder entry", {{"d", 'd', ""}, {"h", 'h', "d"}},
       "invalid hard link (target is not a file extracted before it): h -> d"},
      {"to a later entry", {{"h", 'h', "later"}, {"later", 'f', "x"}},
       "invalid hard link (target is not a file extracted before it): h -> later"},
      {"to a file found in the destination", {{"h", 'h', "found"}},
       "invalid hard link (target is not a file extracted before it): h -> found"},
      {"to a file since replaced by a link", {{"f", 'f', "x"}, {"f", 'l', "../victim"}, {"h", 'h', "f"}},
       "invalid hard link (target is not a file extracted before it): h -> f"},
      {"through a link in the destination", {{"h", 'h', "out/victim"}},
       "invalid hard link (target is not a file extracted before it): h -> out/victim"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(box);
    mkdir(box.c_str(), 0755);
    Write(victim, "untouched");
    const std::string dest = box + "/dest";
    mkdir(dest.c_str(), 0755);
    Write(dest + "/found", "was here before");
    symlink("..", (dest + "/out").c_str());
    std::vector<Item> items = {{"ok.txt", 'f', "fine"}};
    items.insert(items.end(), c.items.begin(), c.items.end());
    auto r = ExtractTar(Bytes(MakeTar(items)), dest);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, ::testing::StartsWith(c.message + " (partial extraction: "));
    EXPECT_FALSE(Exists(dest + "/h"));
    EXPECT_FALSE(Exists(dest + "/later"));
    EXPECT_EQ(Read(dest + "/ok.txt"), "fine");
    struct stat st {};
    ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(Read(victim), "untouched");
    ASSERT_EQ(::lstat((dest + "/found").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    // Nothing new beside the destination.
    EXPECT_EQ(std::distance(fs::directory_iterator(box), fs::directory_iterator{}), 2);
  }
}

// With a selection, only the selected entries are written, with the folders
// that lead to them (with their archived modes); a file a selected hard
// link needs is written for it and gone again once the link is made, with
// the folder made only for it.
TEST(Extract, SelectedEntriesAndTheFilesTheirLinksNeed) {
  umask(022);
  TempDir tmp;
  const std::string dest = tmp / "dest";
  mkdir(dest.c_str(), 0755);
  vaulton::fs::Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root.ok());
  archive::Extraction x(std::move(root), dest, 0755);
  x.Select([](const std::string& name, bool) { return name.starts_with("t/keep"); }, {"t/other/orig"});
  const std::string tar = MakeTar({{"t", 'd', "", 0750},
                                   {"t/other", 'd', "", 0755},
                                   {"t/other/orig", 'f', "linked"},
                                   {"t/other/skip", 'f', "no"},
                                   {"t/keep", 'd', "", 0700},
                                   {"t/keep/a", 'f', "a"},
                                   {"t/keep/link", 'h', "t/other/orig"},
                                   {"t/drop", 'f', "no"}});
  bool given = false;
  ASSERT_TRUE(x.Run([&]() -> Result<std::span<const uint8_t>> {
    if (std::exchange(given, true)) return std::span<const uint8_t>();
    return Bytes(tar);
  }));
  ASSERT_TRUE(x.Finish());
  EXPECT_EQ(x.Selected(), 3);
  EXPECT_EQ(x.Written(), 3);
  EXPECT_EQ(Read(dest + "/t/keep/a"), "a");
  EXPECT_EQ(Read(dest + "/t/keep/link"), "linked");
  EXPECT_FALSE(Exists(dest + "/t/other"));
  EXPECT_FALSE(Exists(dest + "/t/drop"));
  EXPECT_EQ(Mode(dest + "/t") & 07777, 0750u);
  EXPECT_EQ(Mode(dest + "/t/keep") & 07777, 0700u);
  struct stat st {};
  ASSERT_EQ(::lstat((dest + "/t/keep/link").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
}

TEST(Extract, OwnersAreRestoredOnlyForRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (tests and CI run as root)";
  umask(022);
  TempDir tmp;
  const std::vector<Item> items = {
      {"t", 'd', "", 0755, 1600000000, 1234, 1234},
      {"t/bynumber", 'f', "n", 0644, 1600000000, 1234, 4321, "no-such-user-vt", "no-such-group-vt"},
      {"t/byname", 'f', "m", 0644, 1600000000, 1234, 1234, "nobody", "nogroup"},
      {"t/ln", 'l', "bynumber", 0777, 1600000000, 1234, 4321},
  };
  const std::string dest = tmp / "root";
  auto r = ExtractTar(Bytes(MakeTar(items)), dest);
  ASSERT_TRUE(r) << r.error().message;
  auto owner = [](const std::string& p) {
    struct stat st {};
    lstat(p.c_str(), &st);
    return std::pair<long, long>(st.st_uid, st.st_gid);
  };
  EXPECT_EQ(owner(dest + "/t"), (std::pair<long, long>(1234, 1234)));
  EXPECT_EQ(owner(dest + "/t/bynumber"), (std::pair<long, long>(1234, 4321)));
  EXPECT_EQ(owner(dest + "/t/byname"), (std::pair<long, long>(65534, 65534)));
  EXPECT_EQ(owner(dest + "/t/ln"), (std::pair<long, long>(1234, 4321)));
  EXPECT_EQ(Mode(dest) & 07777, 0755u);

  const std::string mine = tmp / "nobody";
  mkdir(mine.c_str(), 0755);
  ASSERT_EQ(chown(mine.c_str(), 65534, 65534), 0);
  auto out = testing::RunUnprivileged([&] {
    auto x = ExtractTar(Bytes(MakeTar(items)), mine + "/x");
    return x ? std::string("ok") : x.error().message;
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "ok");
  for (auto p : {"/x/t", "/x/t/bynumber", "/x/t/byname", "/x/t/ln"})
    EXPECT_EQ(owner(mine + p), (std::pair<long, long>(65534, 65534))) << p;
}

// A destination given as an open folder: everything goes in through its
// descriptor, even once the folder was moved and a link put at its old
// name, and Named() gives it its mode (less the creation mask).
TEST(Extract, DestinationIsAnOpenFolder) {
  TempDir tmp;
  const std::string in = tmp / "in";
  mkdir(in.c_str(), 0755);
  mkdir((tmp / "elsewhere").c_str(), 0755);
  mkdir((in + "/dest").c_str(), 0700);
  vaulton::fs::Fd dir(open((in + "/dest").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(rename((in + "/dest").c_str(), (in + "/moved").c_str()), 0);
  ASSERT_EQ(symlink("../elsewhere", (in + "/dest").c_str()), 0);
  const std::string tar = MakeTar({{"t/f", 'f', "data"}});
  const mode_t mask = umask(022);
  Extraction x(std::move(dir), "shown/dest", 0755);
  Status run = x.Run([data = Bytes(tar), done = false]() mutable -> Result<std::span<const uint8_t>> {
    if (done) return std::span<const uint8_t>();
    done = true;
    return data;
  });
  umask(mask);
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_TRUE(x.Finish());
  ASSERT_TRUE(x.Named());
  EXPECT_EQ(Read(in + "/moved/t/f"), "data");
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
  struct stat st {};
  ASSERT_EQ(stat((in + "/moved").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Sparse entries, as GNU tar writes them in both its formats: the file ends
// at the entry's size even when it ends in a hole, or is nothing but one.
TEST(Extract, FilesEndAtTheirDeclaredSizeHolesIncluded) {
  TempDir tmp;
  const std::string src = tmp / "s";
  mkdir(src.c_str(), 0755);
  constexpr off_t kMiB = 1 << 20;
  Write(src + "/allhole", "");
  ASSERT_EQ(truncate((src + "/allhole").c_str(), 3 * kMiB), 0);
  Write(src + "/middle", "");
  {
    int fd = open((src + "/middle").c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, "data", 4, kMiB), 4);
    ASSERT_EQ(ftruncate(fd, 2 * kMiB), 0);
    close(fd);
  }
  std::string middle(2 * kMiB, '\0');
  middle.replace(kMiB, 4, "data");
  for (std::string format : {"posix", "gnu"}) {
    SCOPED_TRACE(format);
    const std::string file = tmp / (format + ".tar");
    Shell(fmt::format("tar --format={} --sparse -C {} -cf {} s 2>&1", format, tmp.path(), file));
    const std::string dest = tmp / ("x-" + format);
    auto r = ExtractTar(Bytes(Read(file)), dest);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(Read(dest + "/s/allhole"), std::string(3 * kMiB, '\0'));
    EXPECT_EQ(Read(dest + "/s/middle"), middle);
  }
}

TEST(Extract, ReadErrorsCarryThePartialSuffix) {
  TempDir tmp;
  std::string tar = MakeTar({{"a", 'f', "1"}, {"b", 'd', ""}, {"b/c", 'f', "3"}, {"d", 'f', "4"}});
  // Each entry here is one header block, plus one data block for files:
  // a at 0, b at 1024, b/c at 1536, d at 2560. Break d's header checksum.
  ASSERT_EQ(std::string(tar.data() + 2560), "d");
  tar[2560 + 148] ^= 1;
  std::string dest = tmp / "dest";
  auto r = ExtractTar(Bytes(tar), dest);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, ::testing::StartsWith("failed to read tar header: "));
  EXPECT_THAT(r.error().message, ::testing::EndsWith(" (partial extraction: 3 entries written to " + dest + ")"));
  EXPECT_EQ(Read(dest + "/b/c"), "3");

  // Not an archive at all: nothing written, no suffix.
  auto g = ExtractTar(Bytes(std::string(1024, 'x')), tmp / "junk");
  ASSERT_FALSE(g);
  EXPECT_THAT(g.error().message, ::testing::StartsWith("failed to read tar header: "));
  EXPECT_THAT(g.error().message, ::testing::Not(HasSubstr("partial")));
  EXPECT_FALSE(Exists(tmp / "junk"));

  // Data cut short inside a file.
  std::string cut = MakeTar({{"big", 'f', std::string(5000, 'x')}}).substr(0, 2048);
  auto c = ExtractTar(Bytes(cut), tmp / "cut");
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().message, ::testing::StartsWith("failed to write file " + (tmp / "cut") + "/big: "));
}

// Bytes pushed in pieces of any size read as the archive they hold, to its
// end; what is not an archive is only counted, and damage is an error.
TEST(Reading, PushedPiecesOfAnySize) {
  const std::string tar = MakeTar({{"t", 'd', ""}, {"t/f", 'f', std::string(20000, 'x')}, {"t/ln", 'l', "f"}});
  std::string broken = tar;
  broken[512 + 148] ^= 1;  // the second header's checksum
  const struct {
    const char* what;
    std::string bytes;
    bool ok;
    bool tar;
    uint64_t entries;
  } cases[] = {
      {"bare", tar, true, true, 3},
      {"gzip", Gzip(tar), true, true, 3},
      {"not an archive", std::string(100000, 'n'), true, false, 0},
      {"damaged", broken, false, true, 0},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{3}, size_t{4096}, size_t{1} << 20}) {
      SCOPED_TRACE(fmt::format("{} in pieces of {}", c.what, piece));
      Reading reading(/*keep_listing=*/true);
      for (size_t at = 0; at < c.bytes.size(); at += piece)
        ASSERT_TRUE(reading.Feed(Bytes(c.bytes).subspan(at, std::min(piece, c.bytes.size() - at))));
      auto r = reading.End();
      ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message);
      if (!r) {
        EXPECT_THAT(r.error().message, HasSubstr("failed to read tar header"));
        continue;
      }
      EXPECT_EQ(r->tar, c.tar);
      EXPECT_EQ(r->entries, c.entries);
      if (c.entries == 3) {
        EXPECT_EQ(r->listing[1].name, "t/f");
        EXPECT_EQ(r->listing[1].size, 20000);
        EXPECT_EQ(r->listing[2].link, "f");
        EXPECT_TRUE(S_ISLNK(r->listing[2].mode));
      }
    }
  }
}

// Entries handed on one by one as they are read, none kept; the taker's
// failure stops the reading and comes back unchanged; an allocation that
// fails on the reader's thread is an error like any other, never an end of
// the process.
TEST(Reading, EntriesHandedOnAsTheyAreRead) {
  const std::string tar = MakeTar({{"t", 'd', ""}, {"t/a", 'f', "data"}, {"t/ln", 'l', "a"}, {"t/z", 'f', ""}});
  std::vector<std::string> names;
  {
    Reading reading([&](const ::vaulton::archive::Listed& e) -> Status {
      names.push_back(e.name + (S_ISLNK(e.mode) ? " -> " + e.link : ""));
      return Ok();
    });
    ASSERT_TRUE(reading.Feed(Bytes(tar)));
    auto r = reading.End();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->entries, 4u);
    EXPECT_TRUE(r->listing.empty());
  }
  EXPECT_THAT(names, ElementsAre("t/", "t/a", "t/ln -> a", "t/z"));

  int taken = 0;
  Reading stopped([&](const ::vaulton::archive::Listed&) -> Status {
    if (++taken == 2) return Errorf("the taker gave up");
    return Ok();
  });
  ASSERT_TRUE(stopped.Feed(Bytes(tar)));
  auto r = stopped.End();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the taker gave up");
  EXPECT_EQ(taken, 2);

  ::setenv("VAULTON_TEST_FAIL_ALLOC", "reader", 1);
  Reading failing(/*keep_listing=*/false);
  ASSERT_TRUE(failing.Feed(Bytes(tar)));
  auto f = failing.End();
  ::unsetenv("VAULTON_TEST_FAIL_ALLOC");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message, "out of memory");
}

TEST(IsTarArchive, EdgeSizes) {
  std::string ustar262(262, 'x');
  ustar262.replace(257, 5, "ustar");
  std::string gz261 = Gzip(ustar262.substr(0, 261));
  std::string gzReal = MakeTar({{"f", 'f', "data"}}, /*gzip=*/true);
  struct Case {
    std::string data;
    bool want;
    const char* what;
  } cases[] = {
      {"", false, "empty"},
      {"\x1f", false, "one byte"},
      {ustar262.substr(0, 261), false, "261 bytes"},
      {ustar262, true, "262 bytes with ustar"},
      {std::string(262, 'x'), false, "262 bytes without ustar"},
      {ustar262.substr(0, 257) + "ustaX", false, "wrong magic"},
      {Gzip(ustar262), true, "gzip of 262 bytes with ustar"},
      {gz261, false, "gzip of 261 bytes"},
      {gzReal, true, "gzip tar"},
      {gzReal.substr(0, 10), false, "gzip header only"},
      {gzReal.substr(0, 40), false, "truncated gzip"},
      {"\x1f\x8b" + ustar262, false, "gzip magic, not gzip"},
      {MakeTar({{"f", 'f', "data"}}), true, "bare tar"},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTarArchive(Bytes(c.data)), c.want) << c.what;
}

}  // namespace
}  // namespace vaulton::archive
