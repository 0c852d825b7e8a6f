// The installed layout and the manual page, checked against what the built
// binary itself says (its --help and its completion scripts).
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"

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
  std::vector<std::string> lines;
  std::istringstream in(rendered);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::regex body(" {14}(\\S.*)");
  std::string section, command;
  bool inFlags = false;
  std::smatch m;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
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
    } else if (inFlags && i + 1 < lines.size() && std::regex_match(line, std::regex(" {7}-\\S.*")) &&
               std::regex_match(lines[i + 1], m, body)) {
      out[command].push_back(line.substr(7) + " :: " + Squeeze(m[1]));
      ++i;
    } else if (inFlags && std::regex_match(line, m, std::regex(" {7}(-\\S+) (\\S.*)"))) {
      // A tag narrower than the indent shares its line with the text.
      out[command].push_back(std::string(m[1]) + " :: " + Squeeze(m[2]));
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

// The install step of `make install DESTDIR=<dest> PREFIX=/usr`, from this build.
RunResult InstallInto(const TempDir& dest) {
  RunOptions opts;
  opts.env = {{"DESTDIR", dest.path()}};
  return RunProgram({VAULTON_CMAKE, "--install", VAULTON_BUILD_DIR, "--prefix", "/usr", "--component", "vaulton"},
                    opts);
}

// What `make install DESTDIR=... PREFIX=/usr` lays out, and nothing else.
TEST(Install, LaysOutBinaryManualPageAndCompletions) {
  TempDir dest;
  RunResult r = InstallInto(dest);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dest.path())) {
    if (!e.is_directory()) files.push_back(e.path().string().substr(dest.path().size()));
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{
                       "/usr/bin/vaulton",
                       "/usr/share/bash-completion/completions/vaulton",
                       "/usr/share/doc/vaulton/changelog.gz",
                       "/usr/share/doc/vaulton/copyright",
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
  // Debian policy: the copyright file as it is, the changelog compressed.
  EXPECT_THAT(ReadFile(dest / "usr/share/doc/vaulton/copyright"), ::testing::StartsWith("Format: "));
  RunResult changelog = RunProgram({"/bin/gzip", "-dc", dest / "usr/share/doc/vaulton/changelog.gz"});
  EXPECT_THAT(changelog.out, ::testing::StartsWith("vaulton (0.15.0) "));

  const std::map<std::string, std::string> scripts = {
      {"bash", "usr/share/bash-completion/completions/vaulton"},
      {"zsh", "usr/share/zsh/vendor-completions/_vaulton"},
      {"fish", "usr/share/fish/vendor_completions.d/vaulton.fish"},
  };
  for (const auto& [shell, file] : scripts) {
    EXPECT_EQ(ReadFile(dest / file), RunVaulton({"completion", shell}).out) << shell;
  }
}

// What is installed has no test seams, though this build has them: no
// VAULTON_TEST_ name in the binary, and a run with any of their variables set
// goes as one without. Were they in, the stop would wait for a reader of its
// FIFO that never comes, the cgroup would leave too little room for Argon2id,
// and one of the two clone settings would decide between clone and spool
// (the spool, into a TMPDIR that does not exist, fails).
TEST(Install, TheInstalledBinaryHasNoTestSeams) {
  TempDir dest;
  RunResult installed = InstallInto(dest);
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  const std::string bin = dest / "usr/bin/vaulton";
  EXPECT_EQ(ReadFile(bin).find("VAULTON_TEST_"), std::string::npos);

  TempDir t;
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directories(t / "cgroup/tight");
  WriteFile(t / "cgroup/proc-self-cgroup", "0::/tight\n");
  WriteFile(t / "cgroup/tight/memory.max", "1048576\n");
  const std::string plain(1536 * 1024, 'v');  // more than one block: the stop "read" is reached

  const std::vector<std::string> variables = {"VAULTON_TEST_STOP", "VAULTON_TEST_CLONE",
                                              "VAULTON_TEST_PROGRESS_DELAY_MS", "VAULTON_TEST_PROC_CGROUP",
                                              "VAULTON_TEST_CGROUP_ROOT"};
  // An encryption, then the container printed; in a folder of their own, with
  // only `set` of the variables. No terminal output: the progress line, drawn
  // by time, would make two runs differ.
  struct Runs {
    RunResult encrypt, print;
    std::vector<std::string> left;
  };
  auto run = [&](const std::string& name, const std::map<std::string, std::string>& set) {
    const std::string folder = t / ("runs/" + name);
    std::filesystem::create_directories(folder);
    WriteFile(folder + "/file.bin", plain);
    RunOptions opts;
    opts.cwd = folder;
    opts.env = set;
    opts.env["TMPDIR"] = t / "missing";
    opts.unset_env = {"CLICOLOR_FORCE"};
    for (const std::string& v : variables) {
      if (!set.contains(v)) opts.unset_env.push_back(v);
    }
    Runs r;
    r.encrypt = RunProgram({bin, "encrypt", "-k", "-P", "correct horse battery", "file.bin"}, opts);
    r.print = RunProgram({bin, "decrypt", "-o", "-", "-P", "correct horse battery", "file.vtn"}, opts);
    r.left = ListDir(folder);
    return r;
  };
  const Runs without = run("without", {});
  ASSERT_EQ(without.encrypt.status, 0) << without.encrypt.err;

  const struct {
    const char* name;
    std::map<std::string, std::string> set;
  } cases[] = {
      {"stop", {{"VAULTON_TEST_STOP", "read:" + (t / "fifo")}}},
      {"cgroup", {{"VAULTON_TEST_PROC_CGROUP", t / "cgroup/proc-self-cgroup"},
                  {"VAULTON_TEST_CGROUP_ROOT", t / "cgroup"}}},
      {"clone-fail", {{"VAULTON_TEST_CLONE", "fail"}}},
      {"clone-ok", {{"VAULTON_TEST_CLONE", "ok"}}},
      {"progress", {{"VAULTON_TEST_PROGRESS_DELAY_MS", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Runs with = run(c.name, c.set);
    auto same = [](const RunResult& got, const RunResult& want) {
      EXPECT_EQ(got.status, want.status) << got.err;
      EXPECT_EQ(got.err, want.err);
      EXPECT_TRUE(got.out == want.out) << got.out.size() << " bytes out, " << want.out.size() << " without";
    };
    same(with.encrypt, without.encrypt);
    same(with.print, without.print);
    EXPECT_EQ(with.left, without.left);
  }
}

// make uninstall removes what the manifest lists under the DESTDIR of the
// last install unless told another; straight into the system it keeps every
// file a package owns. The files listed live in this test's own folder (a
// stand-in dpkg-query says who owns what), so nothing outside it is touched
// even if the rules broke.
TEST(Install, UninstallRemembersTheDestdirAndKeepsWhatAPackageOwns) {
  const std::string source = std::string(VAULTON_TEST_DATA) + "/..";
  TempDir dir;
  const std::string root = dir / "root";  // "the system"
  const std::string stage = dir / "stage";
  const std::string build = dir / "build";
  std::filesystem::create_directories(dir / "fakebin");
  WriteFile(dir / "fakebin/dpkg-query",
            "#!/bin/sh\n"
            "for last; do :; done\n"
            "case $last in */bin/vaulton) echo \"vaulton: $last\"; exit 0;; esac\n"
            "echo \"dpkg-query: no path found matching pattern $last\" >&2; exit 1\n");
  ::chmod((dir / "fakebin/dpkg-query").c_str(), 0755);
  const std::vector<std::string> listed = {root + "/bin/vaulton", root + "/share/man/vaulton.1.gz"};

  const struct {
    const char* name;
    std::optional<std::string> remembered;  // what install wrote next to the manifest
    std::vector<std::string> makeArgs;
    std::string under;                      // where the listed files are
    std::vector<bool> kept;                 // per listed file
  } cases[] = {
      {"remembered DESTDIR", stage, {}, stage, {false, false}},
      {"DESTDIR given wins, no package check", dir / "other", {"DESTDIR=" + stage}, stage, {false, false}},
      {"into the system: the package's file stays", "", {}, "", {true, false}},
      {"DESTDIR= given empty", stage, {"DESTDIR="}, "", {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(build);
    std::filesystem::create_directories(build);
    std::string manifest;
    for (const std::string& f : listed) {
      manifest += f + "\n";
      std::filesystem::create_directories(std::filesystem::path(c.under + f).parent_path());
      WriteFile(c.under + f, "installed");
    }
    WriteFile(build + "/install_manifest.txt", manifest);
    if (c.remembered) WriteFile(build + "/install_destdir", *c.remembered + "\n");

    std::vector<std::string> argv = {"/usr/bin/make", "-s", "-C", source, "uninstall", "INSTALL_BUILD=" + build};
    argv.insert(argv.end(), c.makeArgs.begin(), c.makeArgs.end());
    RunOptions opts;
    opts.env = {{"PATH", dir / "fakebin:" + std::string(::getenv("PATH"))}};
    opts.unset_env = {"DESTDIR", "MAKEFLAGS", "MFLAGS"};
    RunResult r = RunProgram(argv, opts);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(Exists(c.under + listed[i]), c.kept[i]) << listed[i];
    if (c.kept[0]) {
      EXPECT_THAT(r.out, ::testing::HasSubstr("kept " + listed[0] + ": it belongs to the package vaulton"));
    }
    EXPECT_FALSE(Exists(build + "/install_manifest.txt"));
    EXPECT_FALSE(Exists(build + "/install_destdir"));
  }
}

}  // namespace
}  // namespace vaulton::testing
