// How often a run looks its input up by name. What a name points to can
// change between two calls (another user renames entries of a shared
// folder); what an open descriptor points to cannot. So an input is looked
// at once by the collection, then opened through the folder that holds it,
// and from then on only that folder's descriptor and its one name are used:
// one check and one removal or rename, never a path from the working folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "fault_support.hpp"

namespace vaulton::testing {
namespace {

namespace fs = std::filesystem;

// The calls of `trace` (strace -f -e trace=%file) that name `name` exactly,
// without the exec of the binary.
std::vector<std::string> Naming(const std::string& trace, const std::string& name) {
  std::ifstream in(trace);
  std::vector<std::string> calls;
  const std::string quoted = "\"" + name + "\"";
  for (std::string line; std::getline(in, line);) {
    if (line.find(quoted) != std::string::npos && line.find("execve(") == std::string::npos) calls.push_back(line);
  }
  return calls;
}

TEST(InputNames, LookedUpOnceThenOnlyThroughItsFolder) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* input;
    // At most: the open, one check, one removal or rename (the name stays
    // where the input is kept or replaced); secure deletion opens it once
    // more, through its folder, to overwrite it.
    size_t most;
    bool stays;
  } cases[] = {
      {"encrypt", {"encrypt", "--kdf", "pbkdf2", "-P", kPassword, "f.txt"}, "f.txt", 3, false},
      {"decrypt", {"decrypt", "-P", kPassword, "c.vtn"}, "c.vtn", 3, false},
      {"decrypt -S", {"decrypt", "-S", "-P", kPassword, "c.vtn"}, "c.vtn", 4, false},
      {"encrypt -S", {"encrypt", "-S", "--kdf", "pbkdf2", "-P", kPassword, "f.txt"}, "f.txt", 4, false},
      {"rekey", {"rekey", "-P", kPassword, "--new-password", "other", "--kdf", "pbkdf2", "c.vtn"}, "c.vtn", 3, true},
      {"extract", {"decrypt", "-x", "-P", kPassword, "d.tar.vtn"}, "d.tar.vtn", 3, false},
      {"extract -C", {"decrypt", "-x", "-C", "out", "-P", kPassword, "d.tar.vtn"}, "d.tar.vtn", 3, false},
      {"extract -k", {"decrypt", "-x", "-k", "-P", kPassword, "d.tar.vtn"}, "d.tar.vtn", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    WriteFile(d / "f.txt", "plain");
    WriteFile(d / "c.vtn", MakeContainer("c.txt", "sealed"));
    fs::create_directories(d / "d");
    WriteFile(d / "d/a.txt", "alpha");
    ASSERT_EQ(RunIn(d.path(), {"encrypt", "--folder", "--kdf", "pbkdf2", "-P", kPassword, "d"}).status, 0);
    fs::create_directories(d / "out");

    std::string cmd = fmt::format("cd {} && ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o {} -e trace=%file {}",
                                  d.path(), d / "trace", VAULTON_BIN);
    for (const std::string& a : c.args) cmd += " '" + a + "'";
    cmd += " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(Exists(d / c.input), c.stays);

    const std::vector<std::string> calls = Naming(d / "trace", c.input);
    std::string all;
    for (const auto& l : calls) all += l + "\n";
    EXPECT_LE(calls.size(), c.most) << all;
    // Every call goes through a folder's descriptor, and the first is the
    // open, which never follows a link.
    size_t through = 0;
    for (const auto& l : calls) {
      EXPECT_FALSE(l.find("AT_FDCWD") != std::string::npos || std::regex_search(l, std::regex(R"(\b(l?stat|open|unlink|rename)\(")")))
          << "named from the working folder:\n" << all;
      if (through++ == 0) {
        EXPECT_TRUE(std::regex_search(l, std::regex(R"(openat\(\d+, ".*O_NOFOLLOW)"))) << l;
      }
    }
    EXPECT_GE(through, 1u) << all;
  }
}

}  // namespace
}  // namespace vaulton::testing
