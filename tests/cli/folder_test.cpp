// encrypt --folder and decrypt --extract, driven through the binary.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/archive.hpp"
#include "container/container.hpp"
#include "memzero/memzero.hpp"
#include "support/process.hpp"
#include "support/tar_folder.hpp"

namespace vaulton::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Drives the built binary through folder encryption and extraction in scratch directories, and
// compares exit status, printed lines, folder listings and file contents with exact expectations.
// MakeFolder lays down a small tree, Vaulton runs one command on it with this password, and
// ExpectFolder checks the copy that comes back. Order matters within a test: a successful run
// without --keep normally consumes its input, so later steps build on what earlier ones left. Seal
// makes containers in this process with the same password, so that the binary can open them.
constexpr const char* kPassword = "folder test passphrase";

// Colour codes go first, so expectations are plain text. A final newline adds no empty element:
// "a\nb\n" gives two lines. Empty input gives an empty vector, so check the run's status before
// calling back() on the result.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(StripAnsi(s));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// mydir/{a/z.txt, b.bin, empty/} under `root`.
void MakeFolder(const std::string& root) {
  // Tests call this again once a run has deleted the folder. The results of mkdir are not checked
  // here; a tree that was not made shows up as a failure of the command that follows.
  std::string d = root + "/mydir";
  mkdir(d.c_str(), 0755);
  mkdir((d + "/a").c_str(), 0700);
  mkdir((d + "/empty").c_str(), 0755);
  WriteFile(d + "/a/z.txt", "zed");
  // The length is given because the content begins with a NUL: three control bytes and the six
  // letters of "binary" make 9. Built from the bare literal, the string would be empty.
  WriteFile(d + "/b.bin", std::string("\0\1\2binary", 9));
  // Set after the write, since the umask can narrow the mode a new file gets but does not touch
  // chmod. ExpectFolder compares the extracted mode with exactly 0640.
  chmod((d + "/b.bin").c_str(), 0640);
}

// The extracted copy of MakeFolder's tree, under `dir` (dir/mydir/...).
void ExpectFolder(const std::string& dir) {
  EXPECT_EQ(ReadFile(dir + "/mydir/a/z.txt"), "zed");
  EXPECT_EQ(ReadFile(dir + "/mydir/b.bin"), std::string("\0\1\2binary", 9));
  struct stat st;
  // A failed ASSERT leaves only this helper, and the calling test goes on. It is here so that the
  // mode is not read from an unfilled struct.
  ASSERT_EQ(stat((dir + "/mydir/b.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // ElementsAre compares order as well as names, so this relies on ListDir giving them sorted. It
  // also shows that the empty folder was archived and that nothing extra was extracted; a test
  // that adds entries to the tree must remove them before calling this.
  EXPECT_THAT(ListDir(dir + "/mydir"), ElementsAre("a", "b.bin", "empty"));
}

// Runs in `cwd` (the scratch folder itself by default).
RunResult Vaulton(const TempDir& t, std::vector<std::string> args, const std::string& cwd = "") {
  // The flags go right after the subcommand: {"encrypt", "--folder", "mydir"} becomes encrypt
  // --password ... --folder mydir. `args` must therefore hold at least the subcommand; with an
  // empty vector begin() + 1 is out of range.
  args.insert(args.begin() + 1, {"--password", kPassword});
  RunOptions o;
  // Tests name files relative to this folder, and the binary's messages repeat those names, so
  // expected lines need not contain the scratch path.
  o.cwd = cwd.empty() ? t.path() : cwd;
  return RunVaulton(args, o);
}

// The single file in `dir` whose name matches `pattern`.
std::string Find(const std::string& dir, const std::string& pattern) {
  // The pattern has to match the whole name, so 32 hex digits do not match the same digits behind
  // a dot. With several matches the last one listed wins; with none the result is empty, which
  // callers assert against before using it.
  std::string found;
  for (const auto& n : ListDir(dir))
    if (std::regex_match(n, std::regex(pattern))) found = n;
  return found;
}

// The basic cycle: encryption replaces the folder by its container, and extraction replaces the
// container by a folder. The exact listing after each half shows both that the input is gone and
// that no temporary file stayed behind.
TEST(Folder, PlainRoundTrip) {
  TempDir t;
  MakeFolder(t.path());
  // The folder is spelled with a leading "./" and a trailing slash on purpose: the messages and
  // the container's name must still come out as plain mydir.
  RunResult enc = Vaulton(t, {"encrypt", "--folder", "--kdf", "pbkdf2", "./mydir/"});
  ASSERT_EQ(enc.status, 0) << enc.err;
  EXPECT_THAT(Lines(enc.out), ElementsAre("Creating tar archive from folder: mydir", "Encrypting archive...",
                                          MatchesRegex("Archive created: [0-9]+ bytes"), "✓ Encrypted folder to: mydir.tar.vtn [pbkdf2]",
                                          "Original folder deleted"));
  EXPECT_EQ(StripAnsi(enc.err), "");
  EXPECT_THAT(ListDir(t.path()), ElementsAre("mydir.tar.vtn"));
  struct stat st;
  ASSERT_EQ(stat((t / "mydir.tar.vtn").c_str(), &st), 0);
  // The container is readable by its owner alone, whatever the modes inside the folder, where
  // b.bin is 0640.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  RunResult dec = Vaulton(t, {"decrypt", "--extract", "mydir.tar.vtn"});
  ASSERT_EQ(dec.status, 0) << dec.err;
  EXPECT_THAT(Lines(dec.out), ElementsAre("Decrypting archive: mydir.tar.vtn", "Extracting to: mydir",
                                          "✓ Extracted archive to: mydir", "Encrypted file deleted"));
  EXPECT_THAT(ListDir(t.path()), ElementsAre("mydir"));
  // The tree sits one level deeper than before. The outer mydir is the extraction folder, named
  // after the container without .tar.vtn; the inner one is the archive's own top entry, giving
  // mydir/mydir/a/z.txt.
  ExpectFolder(t / "mydir");
}

TEST(Folder, CompressedHiddenNameKeptAndExtractedBesideTheFile) {
  TempDir t;
  MakeFolder(t.path());
  RunResult enc = Vaulton(t, {"encrypt", "--folder", "--compress", "--hide-name", "--keep", "--kdf", "pbkdf2", "mydir"});
  ASSERT_EQ(enc.status, 0) << enc.err;
  // The hidden name cannot be written into the test beforehand, so it is found by its shape and
  // then put into the expected lines.
  std::string hex = Find(t.path(), "[0-9a-f]{32}");
  ASSERT_FALSE(hex.empty());
  EXPECT_THAT(Lines(enc.out),
              ElementsAre("Creating tar archive from folder: mydir", "Encrypting archive...",
                          MatchesRegex("Archive created: [0-9]+ bytes \\(compressed\\)"), "✓ Encrypted folder to: " + hex + " [pbkdf2] (filename hidden)",
                          "Original folder kept"));

  // The stored name is mydir.tar.gz: the extraction directory is mydir
  // beside the encrypted file, which exists here.
  RunResult clash = Vaulton(t, {"decrypt", "--extract", hex});
  EXPECT_EQ(clash.status, 1);
  EXPECT_THAT(StripAnsi(clash.err), HasSubstr("ERROR: extraction path already exists: mydir (rename or move it before extracting)"));
  // This run had no --keep, so the container surviving shows that it is deleted only after an
  // extraction that worked.
  EXPECT_TRUE(Exists(t / hex));

  mkdir((t / "vault").c_str(), 0755);
  // The new file name has nothing to do with the folder. Extraction into vault/mydir rather than
  // vault/x then proves that the stored name decides, and the new parent shows that the result
  // lands beside the container.
  ASSERT_EQ(rename((t / hex).c_str(), (t / "vault/x.vtn").c_str()), 0);
  RunResult dec = Vaulton(t, {"decrypt", "--extract", "--keep", "vault/x.vtn"});
  ASSERT_EQ(dec.status, 0) << dec.err;
  EXPECT_THAT(Lines(dec.out), ElementsAre("Decrypting archive: vault/x.vtn", "Extracting to: vault/mydir",
                                          "✓ Extracted archive to: vault/mydir", "Encrypted file kept"));
  ExpectFolder(t / "vault/mydir");
  EXPECT_TRUE(Exists(t / "vault/x.vtn"));
}

// --compress=zstd: the archive is one zstd frame (its magic first), named
// .tar.zst.vtn, and extracts, lists and verifies as a gzip one does; the
// stored name of a hidden one leads to the same folder.
TEST(Folder, ZstdRoundTrip) {
  TempDir t;
  MakeFolder(t.path());
  RunResult enc = Vaulton(t, {"encrypt", "--folder", "--compress=zstd", "--level", "5", "--keep", "--kdf", "pbkdf2", "mydir"});
  ASSERT_EQ(enc.status, 0) << enc.err;
  EXPECT_THAT(Lines(enc.out),
              ElementsAre("Creating tar archive from folder: mydir", "Encrypting archive...",
                          MatchesRegex("Archive created: [0-9]+ bytes \\(compressed\\)"),
                          "✓ Encrypted folder to: mydir.tar.zst.vtn [pbkdf2]", "Original folder kept"));
  // reveal writes the decrypted archive itself to standard output, so the compression format can
  // be checked on its first bytes without extracting.
  RunResult shown = Vaulton(t, {"reveal", "mydir.tar.zst.vtn"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out.substr(0, 4), std::string("\x28\xB5\x2F\xFD", 4));
  RunResult listed = Vaulton(t, {"list", "mydir.tar.zst.vtn"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // The leading :: is needed: inside vaulton::testing a bare testing:: means this project's
  // namespace, not the one of GoogleTest.
  EXPECT_THAT(Lines(listed.out), ::testing::Contains("mydir/a/z.txt"));
  EXPECT_EQ(Vaulton(t, {"verify", "mydir.tar.zst.vtn"}).status, 0);

  // Moving the original away frees the name mydir, which extraction would otherwise refuse as
  // already existing. The moved folder is then the input of the hidden-name half below.
  ASSERT_EQ(rename((t / "mydir").c_str(), (t / "orig").c_str()), 0);
  RunResult dec = Vaulton(t, {"decrypt", "--extract", "mydir.tar.zst.vtn"});
  ASSERT_EQ(dec.status, 0) << dec.err;
  EXPECT_THAT(Lines(dec.out), ElementsAre("Decrypting archive: mydir.tar.zst.vtn", "Extracting to: mydir",
                                          "✓ Extracted archive to: mydir", "Encrypted file deleted"));
  ExpectFolder(t / "mydir");

  RunResult hidden = Vaulton(t, {"encrypt", "--folder", "--compress=zstd", "--hide-name", "--kdf", "pbkdf2", "orig"});
  ASSERT_EQ(hidden.status, 0) << hidden.err;
  const std::string hex = Find(t.path(), "[0-9a-f]{32}");
  ASSERT_FALSE(hex.empty());
  mkdir((t / "vault").c_str(), 0755);
  ASSERT_EQ(rename((t / hex).c_str(), (t / "vault/x.vtn").c_str()), 0);
  RunResult back = Vaulton(t, {"decrypt", "--extract", "vault/x.vtn"});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_THAT(Lines(back.out), ::testing::Contains("✓ Extracted archive to: vault/orig"));
  // The outer orig comes from the stored name and the inner one from the archive's top entry.
  // ExpectFolder cannot be used here because it looks for a folder called mydir.
  EXPECT_EQ(ReadFile(t / "vault/orig/orig/a/z.txt"), "zed");
}

// -z keeps its format and name: gzip, .tar.gz.vtn. A folder of more than
// 2 MiB comes out as several gzip members, which gunzip and GNU tar read as
// one stream, and which decrypt --extract reads back.
TEST(Folder, GzipMembersReadByGunzipTarAndExtraction) {
  TempDir t;
  MakeFolder(t.path());
  std::string big;
  // 5 << 19 is 2,621,440 bytes, or 2.5 MiB, which is past the 2 MiB from which several members are
  // expected. The counter makes each line different.
  for (int i = 0; big.size() < (size_t{5} << 19); ++i) big += "line " + std::to_string(i) + " of the big text\n";
  WriteFile(t / "mydir/big.txt", big);
  RunResult enc = Vaulton(t, {"encrypt", "--folder", "-z", "--keep", "--kdf", "pbkdf2", "mydir"});
  ASSERT_EQ(enc.status, 0) << enc.err;
  EXPECT_THAT(Lines(enc.out), ::testing::Contains("✓ Encrypted folder to: mydir.tar.gz.vtn [pbkdf2]"));
  // RunVaulton is called directly because the Vaulton helper takes no options, and standard output
  // has to go to a file that the shell commands below can read.
  RunOptions o;
  o.cwd = t.path();
  o.stdout_path = t / "shown.tar.gz";
  RunResult shown = RunVaulton({"reveal", "mydir.tar.gz.vtn", "--password", kPassword}, o);
  ASSERT_EQ(shown.status, 0) << shown.err;
  const std::string gz = ReadFile(t / "shown.tar.gz");
  ASSERT_GE(gz.size(), 10u);
  // The fourth byte is a NUL, so the length must be given; the string would otherwise end after
  // three bytes and the comparison with four would fail.
  EXPECT_EQ(gz.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));
  // Each member begins with the same header; there are several.
  size_t headers = 0;
  // Counts the eight bytes that open a member. A match that long is very unlikely to turn up by
  // chance inside compressed data, whereas the two magic bytes alone could. The search moves on by
  // one byte after each hit.
  for (size_t at = gz.find(std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8)); at != std::string::npos;
       at = gz.find(std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8), at + 1))
    ++headers;
  EXPECT_GE(headers, 3u);

  std::vector<std::string> commands;
  // A machine without these tools runs fewer commands and the test still goes on: the extraction
  // by the binary at the end does not depend on them.
  if (std::system("command -v gzip >/dev/null 2>&1") == 0) commands.push_back("gunzip -c shown.tar.gz | tar x -C gunzipped");
  if (std::system("command -v tar >/dev/null 2>&1") == 0) commands.push_back("tar xzf shown.tar.gz -C untarred");
  for (const std::string& command : commands) {
    // The target folder is taken from the last word of the command, "gunzipped" or "untarred", so
    // a command added to the list must end with its target. tar -C does not create the folder,
    // hence the mkdir before the run.
    const std::string into = command.substr(command.rfind(' ') + 1);
    mkdir((t / into).c_str(), 0755);
    RunOptions in;
    in.cwd = t.path();
    // The status of a shell pipeline is that of its last command, here tar. An error of gunzip
    // alone would not show in it, so the contents are compared as well.
    RunResult r = RunProgram({"/bin/sh", "-c", command}, in);
    ASSERT_EQ(r.status, 0) << command << r.err;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 2.5 MiB each, as
    // EXPECT_EQ would.
    EXPECT_TRUE(ReadFile(t / (into + "/mydir/big.txt")) == big) << command;
    EXPECT_EQ(ReadFile(t / (into + "/mydir/a/z.txt")), "zed") << command;
    EXPECT_EQ(ReadFile(t / (into + "/mydir/b.bin")), std::string("\0\1\2binary", 9)) << command;
  }

  // Clears the name mydir for the extraction, since --keep left the original in place.
  ASSERT_EQ(rename((t / "mydir").c_str(), (t / "orig").c_str()), 0);
  RunResult dec = Vaulton(t, {"decrypt", "--extract", "mydir.tar.gz.vtn"});
  ASSERT_EQ(dec.status, 0) << dec.err;
  EXPECT_TRUE(ReadFile(t / "mydir/mydir/big.txt") == big);
}

// The whole run at the top zstd level, with the default Argon2id (64 MiB),
// stays under 100 MiB: the compressor's tables are capped, and they take the
// pages the key derivation leaves rather than come on top of them.
TEST(Folder, ZstdTopLevelStaysUnderOneHundredMiB) {
#ifdef VAULTON_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator keeps what is freed, and its shadow memory counts";
#else
  TempDir t;
  mkdir((t / "text").c_str(), 0755);
  std::string prose;
  // The multiplication makes the numbers jump (0, 7919, 15838 and so on; i = 13 gives 102947 -
  // 100003 = 2944), so the text is not a plain count. Lines are at least 49 bytes, so 1 MiB takes
  // fewer than 22,000 of them and the product stays below 175 million, well within int.
  for (int i = 0; prose.size() < (size_t{1} << 20); ++i)
    prose += "line " + std::to_string(i * 7919 % 100003) + " of the folder's own text, kept and sealed\n";
  WriteFile(t / "text/a.txt", prose);
  for (const char* level : {"19", "15"}) {
    // There is no --kdf here, unlike in most tests: the default derivation's memory is part of
    // what is measured. With pbkdf2 the upper bound would say little and the lower one would have
    // nothing to rest on.
    RunResult r = Vaulton(t, {"encrypt", "--folder", "--compress=zstd", "--level", level, "--keep", "text"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The peak is in KiB, so the allowed window lies between 65,536 and 102,400. Compressor memory
    // added in full on top of the derivation's 64 MiB has only 36 MiB left before this fails, and
    // the rest of the process needs part of that.
    EXPECT_LT(r.peak_kib, 100 * 1024) << "level " << level;
    EXPECT_GT(r.peak_kib, 64 * 1024) << "level " << level;  // the derivation's blocks were there
    // Both levels write the same container name, and an existing output is refused, so the first
    // result must go before the second run. --keep leaves the source folder for it.
    std::filesystem::remove(t / "text.tar.zst.vtn");
  }
#endif
}

// Stealth mode hides the container behind a dot and 32 hex digits. Secure deletion is asked for in
// both directions, and each run must say so in its last line.
TEST(Folder, StealthWithSecureDeletion) {
  TempDir t;
  MakeFolder(t.path());
  RunResult enc = Vaulton(t, {"encrypt", "--folder", "--stealth", "--secure-delete", "--kdf", "pbkdf2", "mydir"});
  ASSERT_EQ(enc.status, 0) << enc.err;
  // The backslash makes the dot literal; unescaped, it would accept any character in front of the
  // digits.
  std::string hidden = Find(t.path(), "\\.[0-9a-f]{32}");
  ASSERT_FALSE(hidden.empty());
  EXPECT_THAT(Lines(enc.out), ElementsAre("Creating tar archive from folder: mydir", "Encrypting archive...",
                                          MatchesRegex("Archive created: [0-9]+ bytes"), "✓ Encrypted to " + hidden + " [pbkdf2] (stealth mode)",
                                          "Original folder securely deleted"));
  EXPECT_THAT(ListDir(t.path()), ElementsAre(hidden));

  // The file's own name says nothing about the folder, yet the result must be called mydir, so
  // that name has to come from inside the container.
  RunResult dec = Vaulton(t, {"decrypt", "--extract", "--secure-delete", hidden});
  ASSERT_EQ(dec.status, 0) << dec.err;
  EXPECT_THAT(Lines(dec.out), ElementsAre("Decrypting archive: " + hidden, "Extracting to: mydir",
                                          "✓ Extracted archive to: mydir", "Encrypted file securely deleted"));
  EXPECT_THAT(ListDir(t.path()), ElementsAre("mydir"));
  ExpectFolder(t / "mydir");
}

// Each refusal must be the only thing on standard error and must leave the folder as it was. The
// inputs share one scratch folder, and the listing at the end covers what all the runs may have
// left there.
TEST(Folder, EncryptRefusals) {
  TempDir t;
  MakeFolder(t.path());
  // The link leads to a real folder, so a check that followed it would accept it. The expected
  // refusal needs the link itself to be examined.
  symlink("mydir", (t / "lnk").c_str());
  WriteFile(t / "file.txt", "x");
  struct Case {
    std::string arg;
    std::string message;
  } cases[] = {
      {"lnk", "cannot encrypt symbolic link: lnk (resolve it first)"},
      {"file.txt", "not a directory: file.txt"},
      {"nope", "failed to access folder: lstat nope: no such file or directory"},
  };
  for (const auto& c : cases) {
    RunResult r = Vaulton(t, {"encrypt", "--folder", c.arg});
    EXPECT_EQ(r.status, 1) << c.arg;
    EXPECT_EQ(StripAnsi(r.err), "ERROR: " + c.message + "\n");
  }
  // An output that is there already is found before the archive is built.
  WriteFile(t / "mydir.tar.vtn", "already here");
  RunResult r = Vaulton(t, {"encrypt", "--folder", "mydir"});
  EXPECT_EQ(r.status, 1);
  // Empty output shows that the run stopped before its first progress line, "Creating tar archive
  // from folder".
  EXPECT_EQ(StripAnsi(r.out), "");
  EXPECT_EQ(StripAnsi(r.err), "ERROR: output file already exists: mydir.tar.vtn (rename or move it before encrypting)\n");
  EXPECT_EQ(ReadFile(t / "mydir.tar.vtn"), "already here");
  EXPECT_TRUE(Exists(t / "mydir/a/z.txt"));
  EXPECT_THAT(ListDir(t.path()), ElementsAre("file.txt", "lnk", "mydir", "mydir.tar.vtn"));
}

// -o names the container: in another folder, refused onto an existing file
// before anything is archived, and refused with the flags that choose or hide
// a name, with a single file, and with --pipe.
TEST(Folder, OutputPathGiven) {
  TempDir t;
  MakeFolder(t.path());
  std::filesystem::create_directories(t / "out");
  WriteFile(t / "out/taken.vtn", "already here");

  // The wording differs from the refusal of an existing default name, which advises renaming or
  // moving the file. Both texts are compared exactly, so a change to one must not be carried over
  // to the other.
  RunResult taken = Vaulton(t, {"encrypt", "--folder", "mydir", "-o", "out/taken.vtn"});
  EXPECT_EQ(taken.status, 1);
  EXPECT_EQ(StripAnsi(taken.out), "");
  EXPECT_EQ(StripAnsi(taken.err), "ERROR: Output file already exists: out/taken.vtn (refusing to overwrite)\n");
  EXPECT_EQ(ReadFile(t / "out/taken.vtn"), "already here");
  EXPECT_THAT(ListDir(t / "out"), ElementsAre("taken.vtn"));
  EXPECT_TRUE(Exists(t / "mydir/a/z.txt"));

  RunResult enc = Vaulton(t, {"encrypt", "--folder", "--kdf", "pbkdf2", "mydir", "-o", "out/box.tar.vtn"});
  ASSERT_EQ(enc.status, 0) << enc.err;
  EXPECT_THAT(Lines(enc.out), ElementsAre("Creating tar archive from folder: mydir", "Encrypting archive...",
                                          MatchesRegex("Archive created: [0-9]+ bytes"), "✓ Encrypted folder to: out/box.tar.vtn [pbkdf2]",
                                          "Original folder deleted"));
  EXPECT_EQ(StripAnsi(enc.err), "");
  EXPECT_THAT(ListDir(t.path()), ElementsAre("out"));
  EXPECT_THAT(ListDir(t / "out"), ElementsAre("box.tar.vtn", "taken.vtn"));
  struct stat st;
  ASSERT_EQ(::stat((t / "out/box.tar.vtn").c_str(), &st), 0);
  // The wider mask also covers the set-user-ID, set-group-ID and sticky bits, so the mode must be
  // 0600 with none of them set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  RunResult dec = Vaulton(t, {"decrypt", "-x", "out/box.tar.vtn"});
  ASSERT_EQ(dec.status, 0) << dec.err;
  // The extraction folder is made beside the container, not in the working directory:
  // out/box.tar.vtn unpacks into out/box. That folder stays, and the listings below count on it.
  ExpectFolder(t / "out/box");

  // Where the file system has no unnamed files: a named temporary file in
  // the output's folder, renamed within it.
  MakeFolder(t.path());
  // The variable is passed to this one run only; the other runs in the test write their output in
  // the usual way.
  RunOptions named;
  named.cwd = t.path();
  named.env["VAULTON_TEST_HOLDING"] = "named";
  RunResult held = RunVaulton({"encrypt", "--password", kPassword, "--kdf", "pbkdf2", "--folder", "mydir", "-o",
                               "out/named.tar.vtn"}, named);
  ASSERT_EQ(held.status, 0) << held.err;
  // No temporary name may remain once the rename is done. box.tar.vtn is missing because the
  // extraction above consumed it.
  EXPECT_THAT(ListDir(t / "out"), ElementsAre("box", "named.tar.vtn", "taken.vtn"));
  RunResult back = Vaulton(t, {"decrypt", "-x", "out/named.tar.vtn"});
  ASSERT_EQ(back.status, 0) << back.err;
  ExpectFolder(t / "out/named");

  // A folder for the output that is not there fails before the archive.
  MakeFolder(t.path());
  RunResult missing = Vaulton(t, {"encrypt", "--folder", "mydir", "-o", "nowhere/box.tar.vtn"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(StripAnsi(missing.out), "");
  EXPECT_EQ(StripAnsi(missing.err), "ERROR: failed to write encrypted file: open nowhere: no such file or directory\n");
  EXPECT_TRUE(Exists(t / "mydir/a/z.txt"));

  WriteFile(t / "single.txt", "x");
  // These combinations are wrong as flags, whatever the files are, and each row gives the complete
  // message expected. Input files and output folders exist, so no other error can explain the
  // refusal.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } refused[] = {
      {{"encrypt", "single.txt", "-o", "out/s.vtn"}, "--output can only be used with --folder (a file is encrypted beside itself)"},
      {{"encrypt", "--folder", "mydir", "-o", "out/n.vtn", "--hide-name"},
       "--hide-name cannot be used with --output (the container takes the name given)"},
      {{"encrypt", "--folder", "mydir", "-o", "out/n.vtn", "-H"},
       "--hide-file cannot be used with --output (the container takes the name given)"},
      {{"encrypt", "--folder", "mydir", "-o", "out/n.vtn", "--stealth"},
       "--stealth cannot be used with --output (the container takes the name given)"},
      {{"encrypt", "--pipe", "-o", "-"}, "--output cannot be used with --pipe"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.message);
    RunResult r = Vaulton(t, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(StripAnsi(r.err), "ERROR: " + c.message + "\n");
  }
  EXPECT_EQ(ReadFile(t / "single.txt"), "x");
  // Neither s.vtn nor n.vtn may appear. The folders box and named come from the two extractions,
  // which also removed their containers.
  EXPECT_THAT(ListDir(t / "out"), ElementsAre("box", "named", "taken.vtn"));
}

// -o -: the container on standard output (what decrypt --pipe opens), the
// lines on standard error, and the folder kept whatever the flags.
TEST(Folder, OutputToStandardOutput) {
  TempDir t;
  MakeFolder(t.path());
  // --secure-delete is given on purpose, to show that it is answered with a warning and that the
  // folder survives even so.
  RunResult enc = Vaulton(t, {"encrypt", "--folder", "--kdf", "pbkdf2", "mydir", "-o", "-", "--secure-delete"});
  ASSERT_EQ(enc.status, 0) << enc.err;
  // Progress moves to standard error because standard output carries the container's bytes; a
  // message mixed in there would damage it. The "Encrypting archive..." line of other runs is not
  // expected in this mode.
  EXPECT_THAT(Lines(enc.err),
              ElementsAre("WARNING: --secure-delete has no effect with --output - (the folder is always kept)",
                          "Creating tar archive from folder: mydir", MatchesRegex("Archive created: [0-9]+ bytes"),
                          "✓ Encrypted folder to standard output [pbkdf2]",
                          "Original folder kept (the container went to standard output)"));
  EXPECT_THAT(ListDir(t.path()), ElementsAre("mydir"));
  EXPECT_TRUE(Exists(t / "mydir/a/z.txt"));

  RunOptions o;
  // The raw bytes are passed on as they came. Lines and StripAnsi are for text, and would alter a
  // container that happened to hold an escape sequence or a newline.
  o.stdin_data = enc.out;
  RunResult dec = RunVaulton({"decrypt", "--pipe", "--password", kPassword}, o);
  ASSERT_EQ(dec.status, 0) << dec.err;
  std::filesystem::remove_all(t / "mydir");
  const std::string tar = dec.out;
  // The pipe gives the bare tar, so it is unpacked here without the binary, and mydir lies
  // directly under back. The span only points into `tar`, which must outlive the call.
  auto extracted = ExtractTar(std::span(reinterpret_cast<const uint8_t*>(tar.data()), tar.size()), t / "back");
  ASSERT_TRUE(extracted) << extracted.error().message;
  ExpectFolder(t / "back");

  // A terminal on standard output is refused, as encrypt --pipe refuses it.
  MakeFolder(t.path());
  RunOptions pty;
  // Standard output is made a terminal as well, which is the condition under test. With a captured
  // pipe, as in the first run, the same command is accepted.
  pty.cwd = t.path();
  pty.pty = true;
  pty.pty_stdout = true;
  RunResult tty = RunVaulton({"encrypt", "--password", kPassword, "--folder", "mydir", "-o", "-"}, pty);
  EXPECT_EQ(tty.status, 1);
  EXPECT_THAT(StripAnsi(tty.err),
              HasSubstr("ERROR: refusing to write encrypted data to a terminal (redirect standard output to a file or a pipe)"));
  EXPECT_THAT(ListDir(t.path()), ElementsAre("back", "mydir"));
}

// "." and ".." are archived under the folder's real name, beside it, so that
// the container extracts back; the root folder has no name and is refused.
TEST(Folder, DotAndDotDotAreNamedAfterTheRealFolder) {
  // `cwd` is relative to the scratch folder, while `output` is as the binary prints it, relative
  // to `cwd`. From mydir/a the argument ".." is mydir, so the place beside it is two levels up:
  // ../../mydir.tar.vtn.
  struct Row {
    const char* cwd;
    const char* arg;
    const char* output;
  } rows[] = {
      {"mydir", ".", "../mydir.tar.vtn"},
      {"mydir/a", "..", "../../mydir.tar.vtn"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.arg);
    TempDir t;
    MakeFolder(t.path());
    RunResult enc = Vaulton(t, {"encrypt", "--folder", "--kdf", "pbkdf2", row.arg}, t / row.cwd);
    ASSERT_EQ(enc.status, 0) << enc.err;
    EXPECT_THAT(Lines(enc.out),
                ElementsAre(std::string("Creating tar archive from folder: ") + row.arg,
                            "Encrypting archive...", MatchesRegex("Archive created: [0-9]+ bytes"),
                            std::string("✓ Encrypted folder to: ") + row.output + " [pbkdf2]", "Original folder deleted"));
    EXPECT_THAT(ListDir(t.path()), ElementsAre("mydir.tar.vtn"));

    // Runs from the scratch folder, because the row's own working directory was inside mydir and
    // was deleted with it.
    RunResult dec = Vaulton(t, {"decrypt", "--extract", "mydir.tar.vtn"});
    ASSERT_EQ(dec.status, 0) << dec.err;
    ExpectFolder(t / "mydir");
  }

  // The scratch folders of the loop are gone by now. This run names the root explicitly, and the
  // exact error shows that it stops without reporting anything else.
  TempDir t;
  RunResult root = Vaulton(t, {"encrypt", "--folder", "/"});
  EXPECT_EQ(root.status, 1);
  EXPECT_EQ(StripAnsi(root.err), "ERROR: cannot encrypt the root folder: /\n");
}

// What the archive leaves out (FIFOs) would be lost with the folder: the
// folder stays, with a warning that says so; links travel as links.
TEST(Folder, SpecialFilesKeepTheFolder) {
  TempDir t;
  MakeFolder(t.path());
  ASSERT_EQ(symlink("b.bin", (t / "mydir/link").c_str()), 0);
  ASSERT_EQ(mkfifo((t / "mydir/a/pipe").c_str(), 0644), 0);
  RunResult enc = Vaulton(t, {"encrypt", "--folder", "--secure-delete", "--kdf", "pbkdf2", "mydir"});
  ASSERT_EQ(enc.status, 0) << enc.err;
  // There is no closing line about the original folder here, neither deleted nor kept: the warning
  // on standard error takes its place.
  EXPECT_THAT(Lines(enc.out), ElementsAre("Creating tar archive from folder: mydir", "Encrypting archive...",
                                          MatchesRegex("Archive created: [0-9]+ bytes"), "✓ Encrypted folder to: mydir.tar.vtn [pbkdf2]"));
  // The count is 1 because only the FIFO is left out. The symbolic link is archived, so it does
  // not add to it.
  EXPECT_EQ(StripAnsi(enc.err),
            "WARNING: Original folder kept: 1 entry was not archived (FIFOs, sockets and devices are left out)\n");
  EXPECT_EQ(ReadFile(t / "mydir/b.bin"), std::string("\0\1\2binary", 9));
  EXPECT_TRUE(Exists(t / "mydir/link"));

  // The original mydir is still in the scratch folder and would block extraction beside it, so the
  // container is moved to where the name is free. This also frees mydir.tar.vtn for the last run.
  mkdir((t / "vault").c_str(), 0755);
  ASSERT_EQ(rename((t / "mydir.tar.vtn").c_str(), (t / "vault/mydir.tar.vtn").c_str()), 0);
  RunResult dec = Vaulton(t, {"decrypt", "--extract", "vault/mydir.tar.vtn"});
  ASSERT_EQ(dec.status, 0) << dec.err;
  // readlink does not terminate what it writes. The target has 5 bytes, so the zeros already in
  // the 16-byte buffer end the string for the comparison.
  char target[16] = {};
  EXPECT_EQ(readlink((t / "vault/mydir/mydir/link").c_str(), target, sizeof target), 5);
  EXPECT_STREQ(target, "b.bin");
  // ExpectFolder accepts exactly a, b.bin and empty, so the restored link has to go once it has
  // been checked.
  ASSERT_EQ(unlink((t / "vault/mydir/mydir/link").c_str()), 0);
  ExpectFolder(t / "vault/mydir");
  EXPECT_FALSE(Exists(t / "vault/mydir/mydir/a/pipe"));

  // With --keep the warning is the same, without the folder's part.
  RunResult kept = Vaulton(t, {"encrypt", "--folder", "-k", "--kdf", "pbkdf2", "mydir"});
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(StripAnsi(kept.err), "WARNING: 1 entry was not archived (FIFOs, sockets and devices are left out)\n");
}

// Secure deletion overwrites a file's contents, which also belong to its
// other hard links: such a file loses only its name, and nothing claims it
// was securely deleted.
TEST(Folder, SecureDeletionSparesContentsOfHardLinkedFiles) {
  TempDir t;
  // The common tail of three messages; each check puts the path in front, as in "WARNING: a.txt:"
  // followed by this text.
  const std::string warning = " removed without overwriting (other hard links keep its contents)\n";
  WriteFile(t / "a.txt", "shared bytes");
  ASSERT_EQ(link((t / "a.txt").c_str(), (t / "other.txt").c_str()), 0);
  RunResult one = Vaulton(t, {"encrypt", "-S", "--kdf", "pbkdf2", "a.txt"});
  ASSERT_EQ(one.status, 0) << one.err;
  // Only the encryption line may appear on standard output. A further line claiming secure
  // deletion would make the list too long and fail here.
  EXPECT_THAT(Lines(one.out), ElementsAre("✓ Encrypted a.txt to a.vtn [pbkdf2]"));
  EXPECT_THAT(StripAnsi(one.err), HasSubstr("WARNING: a.txt:" + warning));  // between progress lines
  EXPECT_FALSE(Exists(t / "a.txt"));
  EXPECT_EQ(ReadFile(t / "other.txt"), "shared bytes");

  // The same rule for decryption, where the file to delete is the container. The second name must
  // outlive a.vtn.
  ASSERT_EQ(link((t / "a.vtn").c_str(), (t / "copy.vtn").c_str()), 0);
  RunResult back = Vaulton(t, {"decrypt", "-S", "a.vtn"});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_THAT(Lines(back.out), ElementsAre("✓ Decrypted a.vtn to a.txt"));
  EXPECT_THAT(StripAnsi(back.err), HasSubstr("WARNING: a.vtn:" + warning));
  EXPECT_TRUE(Exists(t / "copy.vtn"));

  MakeFolder(t.path());
  // The other name lies outside the folder, so it survives the folder's deletion and can show
  // whether the shared bytes were overwritten.
  ASSERT_EQ(link((t / "mydir/a/z.txt").c_str(), (t / "outside.txt").c_str()), 0);
  RunResult folder = Vaulton(t, {"encrypt", "--folder", "-S", "--kdf", "pbkdf2", "mydir"});
  ASSERT_EQ(folder.status, 0) << folder.err;
  // The plain "deleted" matters: -S was given, but with one file not overwritten the line must not
  // say "securely deleted".
  EXPECT_EQ(Lines(folder.out).back(), "Original folder deleted");
  EXPECT_EQ(StripAnsi(folder.err), "WARNING: mydir/a/z.txt:" + warning);
  EXPECT_FALSE(Exists(t / "mydir"));
  EXPECT_EQ(ReadFile(t / "outside.txt"), "zed");
}

// A file with two names in the folder is stored once: its second name is a
// hard link entry, which `list -l` shows as tar does and tar restores as a
// link to the same file.
TEST(Folder, HardLinkedFilesAreStoredOnce) {
  TempDir t;
  mkdir((t / "d").c_str(), 0755);
  std::string data(100000, '\0');
  uint32_t x = 7;
  // A fixed sequence, so each run of the test sees the same bytes. The first step gives 7 *
  // 1664525 + 1013904223 = 1025555898, whose top byte is 61, the character '='. The top byte is
  // used because the low bits of such a generator repeat after a short period.
  for (char& c : data) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  WriteFile(t / "d/a", data);
  // Fixes the mode whatever the umask, since the listing below is matched against rw-r--r--.
  ASSERT_EQ(chmod((t / "d/a").c_str(), 0644), 0);
  ASSERT_EQ(link((t / "d/a").c_str(), (t / "d/b").c_str()), 0);
  RunResult enc = Vaulton(t, {"encrypt", "--folder", "--kdf", "pbkdf2", "d"});
  ASSERT_EQ(enc.status, 0) << enc.err;
  EXPECT_EQ(Lines(enc.out).back(), "Original folder deleted");
  struct stat st;
  // The folder is not compressed, so the size follows the data: one copy is 100,000 bytes plus
  // headers, two would be over 200,000, and the limit of 150,000 lies between them.
  ASSERT_EQ(stat((t / "d.tar.vtn").c_str(), &st), 0);
  // One copy of the bytes, not two.
  EXPECT_LT(st.st_size, 150000);

  // A fixed time zone keeps the listed times independent of the machine the test runs on.
  RunOptions utc;
  utc.cwd = t.path();
  utc.env["TZ"] = "UTC";
  RunResult listed = RunVaulton({"list", "-l", "--password", kPassword, "d.tar.vtn"}, utc);
  ASSERT_EQ(listed.status, 0) << listed.err;
  const std::vector<std::string> lines = Lines(listed.out);
  // Three entries: the folder d, then d/a with the data, then d/b as the link. Asserted, because
  // the lines below are read by index.
  ASSERT_EQ(lines.size(), 3u) << listed.out;
  EXPECT_THAT(lines[1], MatchesRegex("-rw-r--r-- [^ ]+ +100000 [-0-9: ]+ d/a"));
  EXPECT_THAT(lines[2], MatchesRegex("hrw-r--r-- [^ ]+ +0 [-0-9: ]+ d/b link to d/a"));

  // By now the archive's size and listing have been checked with the binary alone; only the
  // restoring by an outside tool is skipped.
  if (std::system("tar --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "tar is not installed";
  RunResult revealed = Vaulton(t, {"reveal", "d.tar.vtn"});
  ASSERT_EQ(revealed.status, 0) << revealed.err;
  WriteFile(t / "d.tar", revealed.out);
  mkdir((t / "out").c_str(), 0755);
  ASSERT_EQ(std::system(("tar -xf '" + (t / "d.tar") + "' -C '" + (t / "out") + "'").c_str()), 0);
  struct stat a, b;
  ASSERT_EQ(stat((t / "out/d/a").c_str(), &a), 0);
  ASSERT_EQ(stat((t / "out/d/b").c_str(), &b), 0);
  // Equal inode numbers together with a link count of 2 show one file under two names. Equal
  // contents alone would also be true of two separate copies.
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_nlink, 2u);
  EXPECT_EQ(ReadFile(t / "out/d/b"), data);
}

// Containers made directly, for what the encrypt command never produces.
void Seal(const std::string& path, const std::string& content, const std::string& name) {
  // The content is sealed as it is, under whatever name is given, even if the two do not fit
  // together. A failed ASSERT returns from this function only, so the test then goes on without
  // the file and its next run fails.
  auto sealed = container::encryptV6(memzero::AsBytes(content), memzero::AsBytes(kPassword), kdf::Algorithm::kPBKDF2, name);
  ASSERT_TRUE(sealed) << sealed.error().message;
  WriteFile(path, std::string(memzero::AsString(*sealed)));
}

// Three containers, made by hand, each reach a different rule: content that is no archive, a
// stored name that leaves no folder name, and a container whose own name is the one extraction
// would take.
TEST(Folder, ExtractionDirectoryRulesAndRefusals) {
  TempDir t;
  MakeFolder(t.path());
  symlink("b.bin", (t / "mydir/link").c_str());
  // Made before the hard link is added, so these bytes hold only the original tree and the
  // symbolic link; the archive from the system's tar further down has the hard link as well.
  auto tar = testing::CreateTar(t / "mydir", false);
  ASSERT_TRUE(tar);
  std::string tarBytes(memzero::AsString(*tar));
  // A hard link from a common tar tool: restored as a second name.
  ASSERT_EQ(link((t / "mydir/b.bin").c_str(), (t / "mydir/hard").c_str()), 0);
  ASSERT_EQ(system(("tar -C " + t.path() + " -cf " + (t / "links.tar") + " mydir").c_str()), 0);
  std::string withLink = ReadFile(t / "links.tar");
  unlink((t / "links.tar").c_str());

  Seal(t / "note.vtn", "just some text", "note.txt");
  // The content is a valid archive, so the refusal can only come from the name: without its
  // .tar.gz suffix nothing is left to call the folder.
  Seal(t / "bad.vtn", tarBytes, ".tar.gz");
  Seal(t / "arch", withLink, "");  // no stored name; its own name is the directory's

  RunResult notTar = Vaulton(t, {"decrypt", "--extract", "note.vtn"});
  EXPECT_EQ(notTar.status, 1);
  EXPECT_EQ(StripAnsi(notTar.err), "ERROR: decrypted data is not a tar archive. Use regular decrypt without --extract\n");
  EXPECT_TRUE(Exists(t / "note.vtn"));

  RunResult badName = Vaulton(t, {"decrypt", "--extract", "bad.vtn"});
  EXPECT_EQ(badName.status, 1);
  EXPECT_EQ(StripAnsi(badName.err),
            "ERROR: invalid archive filename in header: \".tar.gz\" (cannot determine extraction directory)\n");

  // The folder would be called arch, which is the container itself, still there during extraction.
  // The name therefore takes "_extracted".
  RunResult same = Vaulton(t, {"decrypt", "--extract", "arch"});
  ASSERT_EQ(same.status, 0) << same.err;
  EXPECT_THAT(Lines(same.out), ElementsAre("Decrypting archive: arch", "Extracting to: arch_extracted",
                                           "✓ Extracted archive to: arch_extracted", "Encrypted file deleted"));
  EXPECT_EQ(StripAnsi(same.err), "");
  EXPECT_FALSE(Exists(t / "arch"));
  EXPECT_EQ(ReadFile(t / "arch_extracted/mydir/a/z.txt"), "zed");
  struct stat data {}, hard {};
  ASSERT_EQ(lstat((t / "arch_extracted/mydir/b.bin").c_str(), &data), 0);
  ASSERT_EQ(lstat((t / "arch_extracted/mydir/hard").c_str(), &hard), 0);
  EXPECT_EQ(data.st_ino, hard.st_ino);
  EXPECT_EQ(data.st_nlink, 2u);
  // lstat describes the link itself. With stat the call would follow it to b.bin, and S_ISLNK
  // would be false even for a link restored correctly.
  struct stat link {};
  EXPECT_EQ(lstat((t / "arch_extracted/mydir/link").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
}

// -C/--directory: the archive's entries are placed in an existing folder
// (reached through a link as well), each under its own name, never over
// anything there.
TEST(Folder, ExtractionIntoAnotherFolder) {
  TempDir t;
  MakeFolder(t.path());
  ASSERT_EQ(Vaulton(t, {"encrypt", "--folder", "--kdf", "pbkdf2", "mydir"}).status, 0);
  // Kept for comparison: the refused runs below have no --keep, so they must be shown to leave the
  // container byte for byte as it was.
  const std::string container = ReadFile(t / "mydir.tar.vtn");

  // The folder given with -C has to exist already; it is not created on demand. That is why the
  // same command is expected to fail here and the mkdir comes only afterwards.
  RunResult missing = Vaulton(t, {"decrypt", "-x", "-C", "out", "mydir.tar.vtn"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(StripAnsi(missing.err), "ERROR: failed to extract archive: open out: no such file or directory\n");
  RunResult notExtract = Vaulton(t, {"decrypt", "-C", "out", "mydir.tar.vtn"});
  EXPECT_EQ(notExtract.status, 1);
  EXPECT_EQ(StripAnsi(notExtract.err), "ERROR: --directory can only be used with --extract\n");
  EXPECT_EQ(ReadFile(t / "mydir.tar.vtn"), container);

  ASSERT_EQ(mkdir((t / "out").c_str(), 0755), 0);
  ASSERT_EQ(symlink("out", (t / "to-out").c_str()), 0);
  // -k is needed here because the refused run and the move to box.d below use the same container.
  RunResult kept = Vaulton(t, {"decrypt", "-x", "-k", "-C", "to-out", "mydir.tar.vtn"});
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_THAT(Lines(kept.out), ElementsAre("Decrypting archive: mydir.tar.vtn", "Extracting into: to-out",
                                           "✓ Extracted archive into: to-out (mydir)", "Encrypted file kept"));
  // With -C no folder named after the container comes in between: the file is at
  // out/mydir/a/z.txt, where an extraction beside the container has mydir twice.
  ExpectFolder(t / "out");
  EXPECT_THAT(ListDir(t / "out"), ElementsAre("mydir"));

  // The folder itself may exist, but not an entry that the archive would place in it. The message
  // therefore names out/mydir, not out.
  RunResult again = Vaulton(t, {"decrypt", "-x", "-C", "out", "mydir.tar.vtn"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(StripAnsi(again.err),
            "ERROR: extraction path already exists: out/mydir (rename or move it before extracting)\n");
  EXPECT_EQ(ReadFile(t / "mydir.tar.vtn"), container);
  EXPECT_THAT(ListDir(t / "out"), ElementsAre("mydir"));  // nothing staged is left behind
  ExpectFolder(t / "out");

  // A container named like the folder it unpacks into: beside it that
  // folder takes "_extracted"; -C places the archive's own entries; without
  // --keep the container goes once they are in place.
  ASSERT_EQ(rename((t / "mydir.tar.vtn").c_str(), (t / "box").c_str()), 0);
  ASSERT_EQ(mkdir((t / "box.d").c_str(), 0755), 0);
  RunResult moved = Vaulton(t, {"decrypt", "-x", "-C", "box.d", "box"});
  ASSERT_EQ(moved.status, 0) << moved.err;
  EXPECT_THAT(Lines(moved.out), ::testing::Contains("✓ Extracted archive into: box.d (mydir)"));
  ExpectFolder(t / "box.d");
  EXPECT_THAT(ListDir(t / "box.d"), ElementsAre("mydir"));
  // The only successful extraction in this test without -k, so the only one after which the
  // container must be gone.
  EXPECT_FALSE(Exists(t / "box"));
}

}  // namespace
}  // namespace vaulton::testing
