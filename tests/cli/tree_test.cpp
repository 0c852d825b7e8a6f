#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "cli/cli.hpp"
#include "cli/app/parser.hpp"
#include "cli/app/tree.hpp"
#include "cli/docs/completion.hpp"
#include "cli/docs/manpage.hpp"
#include "support/process.hpp"

namespace vaulton::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Outcome {
  int status = -1;
  std::optional<Invocation> cmd;  // set when a handler would have run
  Args args;
  std::string out, err;
};

// Parses `argv`; with `run`, the handler is called too (only for handlers
// that return, such as version and kdfs).
Outcome Parse(const std::vector<std::string>& argv, bool run = false) {
  Outcome o;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  o.status = ExecuteArgs(argv, [&](const Invocation& c) {
    o.cmd = c;
    o.args = c.args;
    if (run) c.Run();
  });
  o.out = ::testing::internal::GetCapturedStdout();
  o.err = ::testing::internal::GetCapturedStderr();
  return o;
}

// Checks that the options are of type `Opts` and equal to `expected`.
using OptionsCheck = std::function<void(const AnyOptions&)>;
template <class Opts>
OptionsCheck Is(Opts expected) {
  return [expected](const AnyOptions& got) {
    const Opts* typed = std::any_cast<Opts>(&got);
    ASSERT_NE(typed, nullptr) << got.type().name();
    EXPECT_TRUE(*typed == expected);
  };
}

struct DispatchCase {
  std::vector<std::string> argv;
  std::string path;
  Args args;
  OptionsCheck options;
};

TEST(Parser, ResolvesCommandFlagsAndArguments) {
  // Every flag not given has its default: "argon2id" for --kdf, "base64" and
  // "auto" for --format, 32 for --size; false or empty otherwise.
  const DispatchCase cases[] = {
      // Bundled short booleans, flags after the arguments.
      {{"encrypt", "a.txt", "-sk"}, "vaulton encrypt", {"a.txt"},
       Is(EncryptOptions{.key = {.fromStdin = true}, .keep = true, .kdf = "argon2id"})},
      // A value flag at the end of a bundle takes the next argument.
      {{"encrypt", "-sP", "pw", "a", "b"}, "vaulton encrypt", {"a", "b"},
       Is(EncryptOptions{.key = {.fromStdin = true, .password = "pw"}, .kdf = "argon2id"})},
      // Values after "=", attached to the letter, or after "-x=".
      {{"encrypt", "a", "--kdf=pbkdf2", "b", "-Pxyz", "-K=k.bin"}, "vaulton encrypt", {"a", "b"},
       Is(EncryptOptions{.key = {.password = "xyz", .keyfile = "k.bin"}, .kdf = "pbkdf2"})},
      // "--" ends the flags; a command name after a command is an argument.
      {{"encrypt", "a", "--", "-b", "--foo", "decrypt"}, "vaulton encrypt", {"a", "-b", "--foo", "decrypt"},
       Is(EncryptOptions{.kdf = "argon2id"})},
      {{"encrypt", "decrypt"}, "vaulton encrypt", {"decrypt"}, Is(EncryptOptions{.kdf = "argon2id"})},
      // A value flag takes "--" as its value rather than ending the flags there.
      {{"decrypt", "-P", "--", "f"}, "vaulton decrypt", {"f"}, Is(DecryptOptions{.key = {.password = "--"}})},
      {{"encrypt", "--folder"}, "vaulton encrypt", {}, Is(EncryptOptions{.kdf = "argon2id", .folder = true})},
      {{"encrypt", "--stdin=false", "a", "-k=true"}, "vaulton encrypt", {"a"},
       Is(EncryptOptions{.key = {.fromStdin = false}, .keep = true, .kdf = "argon2id"})},
      // A negative number is a value, and a lone "-" an argument.
      {{"keygen", "k.bin", "-n", "-5"}, "vaulton keygen", {"k.bin"}, Is(KeygenOptions{.size = -5})},
      {{"keygen", "-n=64", "k"}, "vaulton keygen", {"k"}, Is(KeygenOptions{.size = 64})},
      // Flags not given take their defaults from the table.
      {{"keygen", "k"}, "vaulton keygen", {"k"}, Is(KeygenOptions{.size = 32})},
      {{"decrypt", "-o", "-", "-"}, "vaulton decrypt", {"-"}, Is(DecryptOptions{.output = "-"})},
      // An empty value stays empty instead of taking the next argument; the last value wins.
      {{"decrypt", "--password=", "-o", "out", "f"}, "vaulton decrypt", {"f"},
       Is(DecryptOptions{.key = {.password = ""}, .output = "out"})},
      {{"decrypt", "-P", "a", "f", "-P", "b"}, "vaulton decrypt", {"f"}, Is(DecryptOptions{.key = {.password = "b"}})},
      // The text commands accept and pass on stray arguments; their defaults differ.
      {{"string", "encrypt", "x", "y", "--text", "hi"}, "vaulton string encrypt", {"x", "y"},
       Is(StringEncryptOptions{.text = "hi", .format = "base64", .kdf = "argon2id"})},
      {{"string", "decrypt", "-st", "abc"}, "vaulton string decrypt", {},
       Is(StringDecryptOptions{.key = {.fromStdin = true}, .text = "abc", .format = "auto"})},
      // Every other flag reaches its own member.
      {{"hash", "-a", "MD5", "f"}, "vaulton hash", {"f"}, Is(HashOptions{.algorithm = "MD5"})},
      {{"hash", "f"}, "vaulton hash", {"f"}, Is(HashOptions{.algorithm = "sha256"})},
      {{"hash", "-c", "-"}, "vaulton hash", {"-"}, Is(HashOptions{.algorithm = "sha256", .check = true})},
      {{"reveal", "-K", "k", "f"}, "vaulton reveal", {"f"}, Is(RevealOptions{.key = {.keyfile = "k"}})},
      {{"verify", "-s", "f"}, "vaulton verify", {"f"}, Is(VerifyOptions{.key = {.fromStdin = true}})},
      {{"list", "-ls", "f"}, "vaulton list", {"f"}, Is(ListOptions{.key = {.fromStdin = true}, .longForm = true})},
      {{"rekey", "f", "--new-password", "n", "--new-keyfile", "nk", "--kdf", "pbkdf2"}, "vaulton rekey", {"f"},
       Is(RekeyOptions{.newPassword = "n", .newKeyfile = "nk", .kdf = "pbkdf2"})},
      {{"decrypt", "f", "-xkS", "-C", "d", "-T"}, "vaulton decrypt", {"f"},
       Is(DecryptOptions{.keep = true, .secureDelete = true, .extract = true, .directory = "d", .tmpfs = true})},
      // A flag that may be repeated keeps every value, in order, each one
      // word (the next argument stays an argument); "=" and an empty value
      // too.
      {{"decrypt", "-x", "--include", "a/*", "f", "--include=b", "--include", "", "g"}, "vaulton decrypt", {"f", "g"},
       Is(DecryptOptions{.extract = true, .include = {"a/*", "b", ""}})},
      // --pipe (and --folder) let the command go without arguments.
      {{"decrypt", "--pipe"}, "vaulton decrypt", {}, Is(DecryptOptions{.pipe = true})},
      {{"encrypt", "-zNH", "--stealth", "--pipe", "-S"}, "vaulton encrypt", {},
       Is(EncryptOptions{.secureDelete = true,
                         .kdf = "argon2id",
                         .compress = "true",
                         .hideName = true,
                         .hideFile = true,
                         .stealth = true,
                         .pipe = true})},
      // A repeated --exclude keeps every pattern, in order; each takes one value.
      {{"encrypt", "--folder", "--exclude", "*.tmp", "d", "--exclude=build/", "--exclude-caches", "--exclude", "x y"},
       "vaulton encrypt", {"d"},
       Is(EncryptOptions{.kdf = "argon2id",
                         .folder = true,
                         .exclude = {"*.tmp", "build/", "x y"},
                         .excludeCaches = true})},
      {{"encrypt", "-f", "--exclude", "a", "b"}, "vaulton encrypt", {"b"},
       Is(EncryptOptions{.kdf = "argon2id", .folder = true, .exclude = {"a"}})},
      // --compress takes a method only after "="; a following word stays
      // an argument. --level takes a number.
      {{"encrypt", "-f", "--compress", "d"}, "vaulton encrypt", {"d"},
       Is(EncryptOptions{.kdf = "argon2id", .folder = true, .compress = "true"})},
      {{"encrypt", "-f", "d", "--compress=zstd", "--level", "7"}, "vaulton encrypt", {"d"},
       Is(EncryptOptions{.kdf = "argon2id", .folder = true, .compress = "zstd", .level = 7})},
      {{"encrypt", "-fz", "d", "--level=2"}, "vaulton encrypt", {"d"},
       Is(EncryptOptions{.kdf = "argon2id", .folder = true, .compress = "true", .level = 2})},
      {{"version"}, "vaulton version", {}, Is(NoOptions{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    Outcome o = Parse(c.argv);
    ASSERT_EQ(o.status, 0) << o.err;
    ASSERT_TRUE(o.cmd.has_value()) << o.out << o.err;
    EXPECT_EQ(o.cmd->path, c.path);
    EXPECT_EQ(o.args, c.args);
    c.options(o.cmd->options);
    EXPECT_EQ(o.err, "");
  }
}

TEST(Parser, ErrorsPrintMessageAndUsageAndFail) {
  const struct {
    std::vector<std::string> argv;
    std::string message;
    std::string useLine;
  } cases[] = {
      {{"decrypt"}, "requires at least 1 arg(s), only received 0", "vaulton decrypt <files...> [flags]"},
      {{"hash"}, "requires at least 1 arg(s), only received 0", "vaulton hash <files...> [flags]"},
      {{"reveal", "a", "b"}, "accepts 1 arg(s), received 2", "vaulton reveal <file> [flags]"},
      {{"keygen"}, "accepts 1 arg(s), received 0", "vaulton keygen <output-file> [flags]"},
      {{"version", "x"}, "unknown command \"x\" for \"vaulton version\"", "vaulton version [flags]"},
      {{"hashes", "a b"}, "unknown command \"a b\" for \"vaulton hashes\"", "vaulton hashes [flags]"},
      {{"encrypt"}, "requires at least 1 file argument (or use --folder)", "vaulton encrypt <files...> [flags]"},
      {{"encrypt", "--folder=false"}, "requires at least 1 file argument (or use --folder)", "vaulton encrypt <files...> [flags]"},
      {{"x"}, "unknown command \"x\" for \"vaulton\"", "vaulton <command> [flags]"},
      {{"x", "encrypt", "a"}, "unknown command \"x\" for \"vaulton\"", "vaulton <command> [flags]"},
      {{"encrypt", "--nope=1", "a"}, "unknown flag: --nope", "vaulton encrypt <files...> [flags]"},
      // A short bundle is named as typed.
      {{"encrypt", "-qs", "a"}, "unknown shorthand flag: 'q' in -qs", "vaulton encrypt <files...> [flags]"},
      {{"encrypt", "-sq", "a"}, "unknown shorthand flag: 'q' in -sq", "vaulton encrypt <files...> [flags]"},
      {{"encrypt", "-sqk", "a"}, "unknown shorthand flag: 'q' in -sqk", "vaulton encrypt <files...> [flags]"},
      {{"encrypt", "-sq=1", "a"}, "unknown shorthand flag: 'q' in -sq=1", "vaulton encrypt <files...> [flags]"},
      {{"encrypt", "-Pq", "-zq", "a"}, "unknown shorthand flag: 'q' in -zq", "vaulton encrypt <files...> [flags]"},
      {{"decrypt", "-q", "-sq", "f"}, "unknown shorthand flag: 'q' in -q", "vaulton decrypt <files...> [flags]"},
      {{"hash", "--stdin", "f"}, "unknown flag: --stdin", "vaulton hash <files...> [flags]"},
      {{"--stdin"}, "unknown flag: --stdin", "vaulton <command> [flags]"},
      {{"decrypt", "f", "-o"}, "flag needs an argument: --output", "vaulton decrypt <files...> [flags]"},
      {{"string", "encrypt", "--text"}, "flag needs an argument: --text", "vaulton string encrypt [flags]"},
      {{"encrypt", "-f", "d", "--exclude"}, "flag needs an argument: --exclude", "vaulton encrypt <files...> [flags]"},
      {{"keygen", "k", "-n", "abc"}, "invalid argument \"abc\" for \"-n, --size\" flag: not a valid integer", "vaulton keygen <output-file> [flags]"},
      {{"keygen", "k", "--size", "99999999999999999999"}, "invalid argument \"99999999999999999999\" for \"-n, --size\" flag: value out of range", "vaulton keygen <output-file> [flags]"},
      {{"encrypt", "--stdin=maybe", "a"}, "invalid argument \"maybe\" for \"--stdin\" flag: not a boolean", "vaulton encrypt <files...> [flags]"},
      {{"help", "nope"}, "unknown help topic \"nope\"", "vaulton <command> [flags]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    Outcome o = Parse(c.argv);
    EXPECT_EQ(o.status, 1);
    EXPECT_FALSE(o.cmd.has_value());
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, StartsWith("Error: " + c.message + "\nUsage:\n  " + c.useLine + "\n"));
    EXPECT_THAT(o.err, HasSubstr("\nFlags:\n"));
  }
}

TEST(Parser, HelpVersionAndCommandsWithoutHandlers) {
  SetVersion("dev", "none", "unknown");
  EXPECT_EQ(Parse({"version"}, true).out, "Vaulton dev\n");
  EXPECT_EQ(Parse({"--version"}).out, "vaulton version dev\n");
  SetVersion("0.15.0", "abc1234", "2024-05-01T10:00:00Z");
  EXPECT_EQ(Parse({"version"}, true).out, "Vaulton 0.15.0\n  Commit: abc1234\n  Built:  2024-05-01T10:00:00Z\n");
  SetVersion("0.15.0", "none", "2024-05-01T10:00:00Z");
  EXPECT_EQ(Parse({"version"}, true).out, "Vaulton 0.15.0\n  Built:  2024-05-01T10:00:00Z\n");
  Outcome v = Parse({"-v"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "vaulton version 0.15.0\n");

  EXPECT_EQ(Parse({"kdfs"}, true).out,
            "Available key derivation functions:\n"
            "  - argon2id (default): Memory-hard, GPU/ASIC resistant, ~200ms\n"
            "  - pbkdf2: HMAC-SHA512, 600,000 iterations\n");

  // The root and "string" alone show their help and succeed, like -h and the help command.
  Outcome root = Parse({});
  EXPECT_EQ(root.status, 0);
  EXPECT_THAT(root.out, StartsWith("Vaulton is a command-line tool for encrypting and decrypting files"));
  EXPECT_THAT(root.out, HasSubstr("\nUsage:\n  vaulton <command> [flags]\n"));
  EXPECT_THAT(root.out, HasSubstr("  -v, --version   version for vaulton\n"));
  EXPECT_EQ(Parse({"-h"}).out, root.out);
  EXPECT_EQ(Parse({"help"}).out, root.out);

  Outcome str = Parse({"string"});
  EXPECT_EQ(str.status, 0);
  EXPECT_FALSE(str.cmd.has_value());
  EXPECT_THAT(str.out, HasSubstr("Usage:\n  vaulton string <command> [flags]\n  vaulton string [command]\n"));
  EXPECT_THAT(str.out, HasSubstr("Available Commands:\n  encrypt   Encrypt a text string\n  decrypt   Decrypt a text string\n"));

  Outcome enc = Parse({"help", "string", "encrypt"});
  EXPECT_EQ(enc.status, 0);
  EXPECT_EQ(enc.out, Parse({"string", "encrypt", "--help"}).out);
  EXPECT_THAT(enc.out, HasSubstr("  -t, --text string       Text string to encrypt (visible in process list — prefer piping via stdin)\n"));
  EXPECT_THAT(enc.out, HasSubstr("  -F, --format string     Output format: base64, hex (default \"base64\")\n"));

  Outcome keygen = Parse({"keygen", "-h"});
  EXPECT_THAT(keygen.out, HasSubstr("  -n, --size int   Size of keyfile in bytes (default: 32, min: 16, max: 1024) (default 32)\n"));
}

// The flags of every command in their registration order, as help lists them.
TEST(Parser, FlagsAreRegisteredInOrder) {
  auto flagOrder = [](const std::vector<std::string>& argv) {
    std::string help = Parse(argv).out;
    std::vector<std::string> names;
    std::istringstream lines(help.substr(help.find("\nFlags:\n") + 8));
    std::smatch m;
    for (std::string line; std::getline(lines, line);) {
      if (std::regex_search(line, m, std::regex("^  (?:-., |    )--([a-z-]+)")) && m[1] != "help") names.push_back(m[1]);
    }
    return names;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(flagOrder({"encrypt", "-h"}),
            (V{"stdin", "password", "keyfile", "keep", "secure-delete", "kdf", "folder", "compress", "level", "exclude",
               "exclude-caches", "hide-name", "hide-file", "stealth", "pipe", "output"}));
  EXPECT_EQ(flagOrder({"decrypt", "-h"}), (V{"stdin", "password", "keyfile", "keep", "secure-delete", "output", "extract", "directory", "include", "tmpfs", "pipe"}));
  EXPECT_EQ(flagOrder({"reveal", "-h"}), (V{"stdin", "password", "keyfile"}));
  EXPECT_EQ(flagOrder({"string", "encrypt", "-h"}), (V{"stdin", "password", "keyfile", "text", "format", "kdf"}));
  EXPECT_EQ(flagOrder({"string", "decrypt", "-h"}), (V{"stdin", "password", "keyfile", "text", "format"}));
  EXPECT_EQ(flagOrder({"hash", "-h"}), (V{"algorithm", "check"}));
}

// encrypt and decrypt remove what they read once their output is written:
// their help says so, in the text and on the line of --keep, and so do the
// manual page and the completions, drawn from the same table.
TEST(Parser, HelpSaysWhatEncryptAndDecryptRemove) {
  const struct {
    const char* command;
    std::string keep;  // the text of -k's line
    std::vector<std::string> text;  // lines of the command's own help
  } cases[] = {
      {"encrypt",
       "Keep the original file (by default it is removed once its encrypted file is written)",
       {"The original file is removed once its encrypted file is complete and on",
        "disk; --keep (-k) keeps it, --secure-delete (-S) overwrites it before removal."}},
      {"decrypt",
       "Keep the encrypted file (by default it is removed once the decrypted file is written)",
       {"The encrypted file is removed once the decrypted file is complete and on",
        "disk; --keep (-k) keeps it. It is always kept with --output - (standard", "output), --tmpfs and --pipe."}},
  };
  const std::string man = ManPage("0.15.0", "2026-01-01");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string help = Parse({c.command, "--help"}).out;
    const size_t at = help.find("\n  -k, --keep ");
    ASSERT_NE(at, std::string::npos) << help;
    const std::string line = help.substr(at + 1, help.find('\n', at + 1) - at - 1);
    EXPECT_THAT(line, ::testing::EndsWith("   " + c.keep));
    for (const std::string& line : c.text) EXPECT_THAT(help, HasSubstr("\n" + line + "\n"));
    EXPECT_THAT(man, HasSubstr("\\fB\\-k\\fR, \\fB\\-\\-keep\\fR\n" + c.keep + "\n"));
    EXPECT_THAT(man, HasSubstr("\n" + c.text[0] + "\n"));
    for (const char* shell : {"zsh", "fish"}) {
      EXPECT_THAT(CompletionScript(shell, CommandTree()), HasSubstr(c.keep)) << shell;
    }
  }
}

// The built binary: exit statuses, streams and the build's injected version.
TEST(Binary, ExitStatusesStreamsAndVersion) {
  using testing::RunVaulton;
  auto v = RunVaulton({"version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_TRUE(std::regex_match(v.out, std::regex("Vaulton 0\\.15\\.0\n(  Commit: [0-9a-f]{7}\n)?  Built:  "
                                                 "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n")))
      << v.out;
  auto flag = RunVaulton({"--version"});
  EXPECT_EQ(flag.status, 0);
  EXPECT_EQ(flag.out, "vaulton version 0.15.0\n");

  auto bare = RunVaulton({});
  EXPECT_EQ(bare.status, 0);
  EXPECT_THAT(bare.out, HasSubstr("Usage:\n  vaulton <command> [flags]\n"));
  EXPECT_EQ(bare.err, "");

  auto bad = RunVaulton({"reveal", "a", "b"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_THAT(bad.err, StartsWith("Error: accepts 1 arg(s), received 2\nUsage:\n  vaulton reveal <file> [flags]\n"));
}

TEST(Completion, BashCompletesCommandsFlagsAndValues) {
  auto script = testing::RunVaulton({"completion", "bash"});
  ASSERT_EQ(script.status, 0);
  testing::TempDir dir;
  testing::WriteFile(dir / "c.bash", script.out);
  // Each line: the words as bash hands them over (it splits "--kdf=pb" into
  // "--kdf" "=" "pb"), the last one being completed, and what is offered.
  const struct {
    std::string words, offered;
    std::string breaks = "";  // COMP_WORDBREAKS when not bash's own
  } cases[] = {
      {"vaulton str", "string"},
      {"vaulton string ", "encrypt decrypt"},
      {"vaulton string encrypt --f", "--format"},
      {"vaulton encrypt --k", "--keyfile --keep --kdf"},
      {"vaulton encrypt -P secret --kdf ", "argon2id pbkdf2"},
      {"vaulton string decrypt -F ", "auto base64 hex"},
      {"vaulton -", "--help -h --version -v"},
      {"vaulton completion ", "bash zsh fish"},
      // The help command takes a command path.
      {"vaulton help ", "encrypt decrypt hash string reveal verify list rekey hashes kdfs version keygen completion help"},
      {"vaulton help str", "string"},
      {"vaulton help string ", "encrypt decrypt"},
      // Values after "=", split or whole, and the words after such a value.
      {"vaulton encrypt --kdf =", "argon2id pbkdf2"},
      {"vaulton encrypt --kdf = pb", "pbkdf2"},
      {"vaulton string decrypt --format = h", "hex"},
      {"vaulton string encrypt -F =", "base64 hex"},
      {"vaulton encrypt --kdf=a", "--kdf=argon2id", " "},
      {"vaulton encrypt --kdf = pbkdf2 --k", "--keyfile --keep --kdf"},
      {"vaulton decrypt -P = x -o = out --ex", "--extract"},
      // After "--" only file names (bash's default) are left; a flag's value "--" ends nothing.
      {"vaulton encrypt -- -", ""},
      {"vaulton -- ", ""},
      {"vaulton decrypt -P -- --ke", "--keyfile --keep"},
  };
  std::string program = "source " + dir / "c.bash" + "\n";
  for (const auto& c : cases) {
    program += "COMP_WORDS=(" + c.words + (c.words.ends_with(" ") ? "''" : "") + "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); ";
    if (!c.breaks.empty()) program += "COMP_WORDBREAKS='" + c.breaks + "' ";
    program += "_vaulton; echo \"${COMPREPLY[*]}\"\n";
  }
  testing::WriteFile(dir / "run.bash", program);
  auto got = testing::RunProgram({"/bin/bash", dir / "run.bash"});
  ASSERT_EQ(got.status, 0) << got.err;
  std::istringstream lines(got.out);
  for (const auto& c : cases) {
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, c.offered) << c.words;
  }

  for (const char* shell : {"zsh", "fish"}) {
    auto s = testing::RunVaulton({"completion", shell});
    EXPECT_EQ(s.status, 0);
    EXPECT_THAT(s.out, HasSubstr("string"));
    EXPECT_THAT(s.out, HasSubstr("kdf"));
  }
}

TEST(Completion, FishCompletesFilesAfterTheEndOfFlags) {
  const std::string fish = "/usr/bin/fish";
  if (access(fish.c_str(), X_OK) != 0) GTEST_SKIP() << "fish is not installed (scripts/install-deps installs it)";
  auto script = testing::RunVaulton({"completion", "fish"});
  ASSERT_EQ(script.status, 0);
  testing::TempDir dir;
  testing::WriteFile(dir / "c.fish", script.out);
  testing::WriteFile(dir / "notes.txt", "x");
  const struct {
    std::string line, offered;  // offered: the names, one per line, without descriptions
  } cases[] = {
      {"vaulton -- no", "notes.txt\n"},
      {"vaulton string encrypt -- no", "notes.txt\n"},
      {"vaulton encrypt -- no", "notes.txt\n"},
      {"vaulton help st", "string\n"},
      {"vaulton help string e", "encrypt\n"},
      {"vaulton string ", "decrypt\nencrypt\n"},
  };
  std::string program = "source c.fish\n";
  for (const auto& c : cases) program += "complete -C'" + c.line + "' | string replace -r '\\t.*' ''; echo ==\n";
  testing::WriteFile(dir / "run.fish", program);
  testing::RunOptions opts;
  opts.cwd = dir.path();
  opts.env["HOME"] = dir.path();  // fish keeps its own state there
  auto got = testing::RunProgram({fish, "--no-config", "run.fish"}, opts);
  ASSERT_EQ(got.status, 0) << got.err;
  std::string want;
  for (const auto& c : cases) want += c.offered + "==\n";
  EXPECT_EQ(got.out, want);
}

}  // namespace
}  // namespace vaulton::cli
