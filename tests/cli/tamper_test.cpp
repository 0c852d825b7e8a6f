// Damaged containers through the binary: a few flipped bits in each kind of
// container (text, file, folder archive) end with exit status 1 and the
// message of the part that failed, write nothing and remove nothing: the
// one failure message (the same as a wrong key's) up to the header, the
// damaged-content message once the header has opened. The in-memory sweep
// over every bit lives with the engine's tests; this samples the whole
// program.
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
constexpr std::string_view kDamaged =
    "the key is right, but the content fails its check: the file is damaged or was changed";

// The message a container damaged at `offset` (of `size` bytes) gives with
// the right key: the header of these containers ends at 112 bytes at the
// earliest, so the samples below it are in front of the content and the
// last byte (the content's tag) is past it.
std::string_view MessageFor(size_t offset, size_t size) { return offset == size - 1 ? kDamaged : kFailure; }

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

// `report` with each "{}" in it replaced by `message`.
std::string Report(std::string report, std::string_view message) {
  for (size_t at = report.find("{}"); at != std::string::npos; at = report.find("{}", at + message.size())) {
    report.replace(at, 2, message);
  }
  return report;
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
    EXPECT_TRUE(Contains(r.err, std::string(MessageFor(offset, text_container.size())))) << r.err;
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
      EXPECT_TRUE(Contains(Text(r.err), std::string(MessageFor(offset, kind.container.size())))) << r.err;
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
    EXPECT_TRUE(Contains(Text(r.err), std::string(kDamaged))) << r.err;  // the header opened
    if (!c.flags.empty() && c.flags.back() == "-") {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(Contains(r.out, big.substr(0, 64))) << "plaintext reached standard output";
    EXPECT_EQ(ListDir(t.path()), std::vector<std::string>{"x.vtn"});
    EXPECT_TRUE(ReadFile(t / "x.vtn") == damaged);
  }
}

// Every mode that opens a container, on containers of several pieces: one
// byte flipped in the middle of the content says that the key is right and
// the content is damaged; one byte flipped in the header, and a wrong key,
// give the one message a wrong key has always given, word for word. Each
// run ends with status 1, prints no plaintext and leaves the folder as it
// was.
TEST(Tamper, DamagedContentIsToldApartFromAWrongKeyInEveryMode) {
  TempDir t;
  const std::string big = Pattern(3 << 20, 11);  // three pieces
  std::filesystem::create_directories(t / "box");
  WriteFile(t / "box/big.bin", big);
  RunResult enc = RunIn(t.path(), {"encrypt", "--folder", "-P", kPassword, "--kdf", "pbkdf2", "box"});
  ASSERT_EQ(enc.status, 0) << enc.err;
  const std::string folder_container = ReadFile(t / "box.tar.vtn");
  std::filesystem::remove(t / "box.tar.vtn");
  const std::string file_container = MakeContainer("big.bin", big);
  ASSERT_GT(file_container.size(), size_t{2} << 20);
  ASSERT_EQ(ListDir(t.path()), std::vector<std::string>{});

  // How each mode reports the failure of opening x.vtn: "{}" stands for the
  // message.
  struct Mode {
    const char* what;
    std::vector<std::string> args;  // after the key material; x.vtn is the container
    bool folder;                    // the container is the folder archive
    bool piped;                     // the container comes on standard input, hex for string decrypt
    bool data_out;                  // standard output is for data: nothing may reach it
    std::string report;
  };
  const std::vector<Mode> modes = {
      {"decrypt", {"decrypt", "x.vtn"}, false, false, false, "ERROR: x.vtn: {}\n"},
      {"decrypt batch", {"decrypt", "x.vtn", "y.vtn"}, false, false, false, "ERROR: x.vtn: {}\nERROR: y.vtn: {}\n"},
      {"decrypt -o path", {"decrypt", "-o", "out.bin", "x.vtn"}, false, false, false, "ERROR: {}\n"},
      {"decrypt -o -", {"decrypt", "-o", "-", "x.vtn"}, false, false, true, "ERROR: {}\n"},
      {"decrypt --pipe", {"decrypt", "--pipe"}, false, true, true, "ERROR: {}\n"},
      {"decrypt --extract", {"decrypt", "--extract", "x.vtn"}, true, false, false, "ERROR: failed to decrypt: {}\n"},
      {"reveal", {"reveal", "x.vtn"}, false, false, true, "ERROR: {}\n"},
      {"list", {"list", "x.vtn"}, true, false, true, "ERROR: {}\n"},
      {"verify", {"verify", "x.vtn"}, false, false, false, "ERROR: x.vtn: {}\n"},
      {"rekey", {"rekey", "--new-password", "a new password", "x.vtn"}, false, false, false, "ERROR: x.vtn: {}\n"},
      {"string decrypt", {"string", "decrypt", "-F", "hex"}, false, true, true, "ERROR: {}\n"},
  };
  // How the container is spoilt, and what that must say.
  struct Damage {
    const char* what;
    std::function<void(std::string&)> apply;
    const char* password;
    std::string_view message;
  };
  const Damage damages[] = {
      {"content", [](std::string& c) { c[c.size() / 2] ^= 0x01; }, kPassword, kDamaged},
      {"header", [](std::string& c) { c[60] ^= 0x01; }, kPassword, kFailure},
      {"wrong key", [](std::string&) {}, "not the password", kFailure},
  };
  for (const Mode& m : modes) {
    for (const Damage& d : damages) {
      SCOPED_TRACE(std::string(m.what) + ", " + d.what);
      std::string container = m.folder ? folder_container : file_container;
      d.apply(container);
      RunOptions opts;
      if (m.piped) {
        opts.stdin_data = m.args[0] == "string" ? HexEncode(container) + "\n" : container;
      } else {
        WriteFile(t / "x.vtn", container);
        if (m.args.back() == "y.vtn") WriteFile(t / "y.vtn", container);
      }
      std::vector<std::string> args = m.args;
      args.insert(args.begin() + (m.args[0] == "string" ? 2 : 1), {"-P", d.password});
      const auto before = Snapshot(t.path());
      RunResult r = RunIn(t.path(), args, opts);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(Text(r.err), Report(m.report, d.message));
      EXPECT_FALSE(Contains(r.out, big.substr(big.size() / 2, 64))) << "plaintext reached standard output";
      if (m.data_out) {
        EXPECT_EQ(r.out, "");
      }
      EXPECT_EQ(Snapshot(t.path()), before);  // nothing written, nothing removed
      for (const auto& name : ListDir(t.path())) std::filesystem::remove(t / name);
    }
  }
}

}  // namespace
}  // namespace vaulton::testing
