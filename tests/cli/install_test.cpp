// The installed layout and the manual page, checked against what the built
// binary itself says (its --help and its completion scripts).
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "process.hpp"

namespace vaulton::testing {
namespace {

using Flags = std::vector<std::string>;  // "-s, --stdin :: Read password ..." in listed order

std::string Squeeze(const std::string& s) { return std::regex_replace(s, std::regex(" +"), " "); }

// Every command path reachable through "Available Commands:", with the rows
// of its "Flags:" list, as --help prints them.
void CollectHelp(const std::vector<std::string>& path, std::map<std::string, Flags>& out) {
  std::vector<std::string> args = path;
  args.push_back("--help");
  RunResult r = RunVaulton(args);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string name = "vaulton";
  for (const std::string& p : path) name += " " + p;
  std::istringstream lines(r.out);
  std::vector<std::string> children;
  std::string section;
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != ' ') {
      section = line;
      continue;
    }
    if (section == "Available Commands:" && std::regex_match(line, m, std::regex("  (\\S+) .*"))) {
      children.push_back(m[1]);
    } else if (section == "Flags:" &&
               std::regex_match(line, m, std::regex("  ((?:-., |    )--[a-z-]+(?: string| int)?) {3,}(.*)"))) {
      std::string left = m[1];
      if (left.starts_with("    ")) left = left.substr(4);
      out[name].push_back(left + " :: " + Squeeze(m[2]));
    }
  }
  for (const std::string& c : children) {
    std::vector<std::string> sub = path;
    sub.push_back(c);
    CollectHelp(sub, out);
  }
}

// The same from the manual page as man renders it: the root's flags under
// OPTIONS, every other command as a subsection of COMMANDS with its flags
// after "Flags:".
std::map<std::string, Flags> ManPageFlags(const std::string& rendered) {
  std::map<std::string, Flags> out;
  std::istringstream lines(rendered);
  std::string section, command, tag;
  bool inFlags = false;
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_match(line, m, std::regex("([A-Z][A-Z ]+)"))) {
      section = m[1];
      command = section == "OPTIONS" ? "vaulton" : "";
      inFlags = section == "OPTIONS";
      continue;
    }
    if (section == "COMMANDS" && std::regex_match(line, m, std::regex("   (vaulton.*)"))) {
      command = m[1];
      inFlags = false;
      out[command];
      continue;
    }
    if (command.empty()) continue;
    if (line == "       Flags:") {
      inFlags = true;
    } else if (inFlags && std::regex_match(line, m, std::regex(" {7}(-\\S.*)"))) {
      tag = m[1];
    } else if (inFlags && !tag.empty() && std::regex_match(line, m, std::regex(" {14}(\\S.*)"))) {
      out[command].push_back(tag + " :: " + Squeeze(m[1]));
      tag.clear();
    }
  }
  return out;
}

TEST(ManualPage, ListsEveryCommandWithExactlyTheFlagsHelpLists) {
  if (access("/usr/bin/man", X_OK) != 0) GTEST_SKIP() << "man is not installed (scripts/install-deps installs man-db)";
  RunOptions opts;
  opts.env = {{"MANWIDTH", "1000"}, {"LC_ALL", "C.UTF-8"}};
  RunResult man = RunProgram({"/usr/bin/man", "--warnings", "-l", std::string(VAULTON_DOCS_DIR) + "/vaulton.1.gz"}, opts);
  ASSERT_EQ(man.status, 0) << man.err;
  EXPECT_EQ(man.err, "");  // groff has nothing to warn about
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "COMMANDS", "ENVIRONMENT", "EXIT STATUS",
                              "FILES", "SECURITY"}) {
    EXPECT_THAT(man.out, ::testing::HasSubstr("\n" + std::string(section) + "\n")) << section;
  }
  for (const char* env : {"VAULTON_KEY", "TMPDIR", "XDG_RUNTIME_DIR"}) {
    EXPECT_THAT(man.out, ::testing::HasSubstr("\n       " + std::string(env))) << env;
  }

  std::map<std::string, Flags> help;
  CollectHelp({}, help);
  ASSERT_TRUE(help.contains("vaulton string encrypt"));
  ASSERT_TRUE(help.contains("vaulton completion fish"));
  EXPECT_EQ(ManPageFlags(man.out), help);
}

// What `make install DESTDIR=... PREFIX=/usr` lays out, and nothing else.
TEST(Install, LaysOutBinaryManualPageAndCompletions) {
  TempDir dest;
  RunOptions opts;
  opts.env = {{"DESTDIR", dest.path()}};
  RunResult r = RunProgram(
      {VAULTON_CMAKE, "--install", VAULTON_BUILD_DIR, "--prefix", "/usr", "--component", "vaulton"}, opts);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dest.path())) {
    if (!e.is_directory()) files.push_back(e.path().string().substr(dest.path().size()));
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{
                       "/usr/bin/vaulton",
                       "/usr/share/bash-completion/completions/vaulton",
                       "/usr/share/fish/vendor_completions.d/vaulton.fish",
                       "/usr/share/man/man1/vaulton.1.gz",
                       "/usr/share/zsh/vendor-completions/_vaulton",
                   }));

  struct stat st;
  ASSERT_EQ(stat((dest / "usr/bin/vaulton").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  RunResult version = RunProgram({dest / "usr/bin/vaulton", "--version"});
  EXPECT_EQ(version.out, "vaulton version 0.15.0\n");
  EXPECT_EQ(ReadFile(dest / "usr/share/man/man1/vaulton.1.gz").substr(0, 2), "\x1f\x8b");

  const std::map<std::string, std::string> scripts = {
      {"bash", "usr/share/bash-completion/completions/vaulton"},
      {"zsh", "usr/share/zsh/vendor-completions/_vaulton"},
      {"fish", "usr/share/fish/vendor_completions.d/vaulton.fish"},
  };
  for (const auto& [shell, file] : scripts) {
    EXPECT_EQ(ReadFile(dest / file), RunVaulton({"completion", shell}).out) << shell;
  }
}

}  // namespace
}  // namespace vaulton::testing
