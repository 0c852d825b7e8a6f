// Damaged containers through the binary: a few flipped bits in each kind of
// container (text, file, folder archive) end with exit status 1 and the one
// failure message, write nothing and remove nothing. The in-memory sweep over
// every bit lives with the engine's tests; this samples the whole program.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "file_cmds.hpp"

namespace vaulton::testing {
namespace {

constexpr std::string_view kFailure = "decryption failed (wrong password or tampered file)";

std::string HexDecode(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string HexEncode(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Offsets in the outer salt, the sealed length block, the sealed header and
// the content tag (the last byte).
std::vector<size_t> SampleOffsets(size_t size) {
#ifdef VAULTON_SANITIZED
  return {20, size - 1};
#else
  return {3, 20, 60, size - 1};
#endif
}

// Every name under `dir` with its content (folders as "/").
std::vector<std::pair<std::string, std::string>> Snapshot(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    out.emplace_back(e.path().string(), e.is_directory() ? "/" : ReadFile(e.path().string()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Tamper, FlippedBitsInEachKindFailAndChangeNothing) {
  TempDir t;
  // The text kind: a hex container from string encrypt.
  RunResult enc = RunIn(t.path(), {"string", "encrypt", "--text", "short secret", "-P", kPassword, "--kdf", "pbkdf2",
                                   "-F", "hex"});
  ASSERT_EQ(enc.status, 0) << enc.err;
  std::string hex = enc.out;
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  const std::string text_container = HexDecode(hex);
  ASSERT_GE(text_container.size(), 156u);

  // The file kind and the folder kind, kept next to their originals.
  WriteFile(t / "notes.txt", Pattern(3000));
  enc = RunIn(t.path(), {"encrypt", "-P", kPassword, "--kdf", "pbkdf2", "--keep", "notes.txt"});
  ASSERT_EQ(enc.status, 0) << enc.err;
  std::filesystem::create_directories(t / "box/inner");
  WriteFile(t / "box/inner/a.txt", "alpha");
  WriteFile(t / "box/b.txt", "beta");
  enc = RunIn(t.path(), {"encrypt", "--folder", "-P", kPassword, "--kdf", "pbkdf2", "--keep", "box"});
  ASSERT_EQ(enc.status, 0) << enc.err;
  ASSERT_TRUE(Exists(t / "notes.vtn"));
  ASSERT_TRUE(Exists(t / "box.tar.vtn"));
  const std::string file_container = ReadFile(t / "notes.vtn");
  const std::string folder_container = ReadFile(t / "box.tar.vtn");
  std::filesystem::remove(t / "notes.txt");
  std::filesystem::remove_all(t / "box");

  for (size_t offset : SampleOffsets(text_container.size())) {
    std::string damaged = text_container;
    damaged[offset] ^= 0x10;
    RunResult r = RunIn(t.path(), {"string", "decrypt", "--text", HexEncode(damaged), "-P", kPassword});
    EXPECT_EQ(r.status, 1) << "text, offset " << offset;
    EXPECT_EQ(r.out, "") << "text, offset " << offset;
    EXPECT_TRUE(Contains(r.err, std::string(kFailure))) << r.err;
  }
  // The same command on the intact container succeeds: each failure above
  // came from the damage alone.
  {
    RunResult r = RunIn(t.path(), {"string", "decrypt", "--text", HexEncode(text_container), "-P", kPassword});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "short secret");
  }

  struct FileKind {
    std::string name;
    const std::string& container;
    std::vector<std::string> flags;
    std::function<void()> intact;  // what the command makes of the intact container
  };
  const FileKind kinds[] = {
      {"notes.vtn", file_container, {}, [&] { EXPECT_EQ(ReadFile(t / "notes.txt"), Pattern(3000)); }},
      {"box.tar.vtn", folder_container, {"--extract"}, [&] {
         EXPECT_EQ(ReadFile(t / "box/box/inner/a.txt"), "alpha");
         EXPECT_EQ(ReadFile(t / "box/box/b.txt"), "beta");
       }}};
  for (const auto& kind : kinds) {
    std::vector<std::string> args = {"decrypt", "-P", kPassword};
    args.insert(args.end(), kind.flags.begin(), kind.flags.end());
    args.push_back(kind.name);
    for (size_t offset : SampleOffsets(kind.container.size())) {
      SCOPED_TRACE(kind.name + ", offset " + std::to_string(offset));
      std::string damaged = kind.container;
      damaged[offset] ^= 0x10;
      WriteFile(t / kind.name, damaged);
      const auto before = Snapshot(t.path());
      RunResult r = RunIn(t.path(), args);
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(Contains(Text(r.err), std::string(kFailure))) << r.err;
      EXPECT_EQ(Snapshot(t.path()), before);  // nothing written, nothing removed
    }
    // The same command on the intact container succeeds and removes it.
    SCOPED_TRACE(kind.name + ", intact");
    WriteFile(t / kind.name, kind.container);
    RunResult r = RunIn(t.path(), args);
    EXPECT_EQ(r.status, 0) << Text(r.err);
    EXPECT_FALSE(Exists(t / kind.name));
    kind.intact();
  }
}

// A container of several streamed pieces, damaged late (its tag) or in the
// middle: every mode that writes the plaintext out as it goes must still
// show none of it. Nothing on standard output, nothing under the output's
// name, no temporary file, no extraction folder.
TEST(Tamper, DamageLateInALargeContainerReachesNoOutput) {
  TempDir t;
  const std::string big = Pattern(6 << 20, 3);
  WriteFile(t / "big.bin", big);
  std::filesystem::create_directories(t / "box");
  WriteFile(t / "box/big.bin", big);
  RunResult enc = RunIn(t.path(), {"encrypt", "-P", kPassword, "--kdf", "pbkdf2", "big.bin"});
  ASSERT_EQ(enc.status, 0) << enc.err;
  enc = RunIn(t.path(), {"encrypt", "--folder", "-P", kPassword, "--kdf", "pbkdf2", "box"});
  ASSERT_EQ(enc.status, 0) << enc.err;
  const std::string file_container = ReadFile(t / "big.vtn");
  const std::string folder_container = ReadFile(t / "box.tar.vtn");
  std::filesystem::remove(t / "big.vtn");
  std::filesystem::remove(t / "box.tar.vtn");
  ASSERT_EQ(ListDir(t.path()), std::vector<std::string>{});

  struct Case {
    const char* what;
    const std::string& container;
    size_t offset;
    std::vector<std::string> flags;
  };
  const Case cases[] = {
      {"batch, tag", file_container, file_container.size() - 1, {}},
      {"-o path, tag", file_container, file_container.size() - 1, {"-o", "out.bin"}},
      {"-o -, tag", file_container, file_container.size() - 1, {"-o", "-"}},
      {"-o -, middle", file_container, file_container.size() / 2, {"-o", "-"}},
      {"--extract, tag", folder_container, folder_container.size() - 1, {"--extract"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string damaged = c.container;
    damaged[c.offset] ^= 0x01;
    WriteFile(t / "x.vtn", damaged);
    std::vector<std::string> args = {"decrypt", "-P", kPassword};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back("x.vtn");
    RunResult r = RunIn(t.path(), args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(Text(r.err), std::string(kFailure))) << r.err;
    if (!c.flags.empty() && c.flags.back() == "-") {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(Contains(r.out, big.substr(0, 64))) << "plaintext reached standard output";
    EXPECT_EQ(ListDir(t.path()), std::vector<std::string>{"x.vtn"});
    EXPECT_TRUE(ReadFile(t / "x.vtn") == damaged);
  }
}

}  // namespace
}  // namespace vaulton::testing
