#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <utility>

#include "process.hpp"

namespace vaulton::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The console prompt, through the binary on a pseudo-terminal. The commands
// used stop before any key derivation: decrypting a too-small container, or
// the prompt's own failures.
TEST(ConsolePrompt, NoEchoConfirmationAndFailures) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> typed;
    std::string err;        // expected in the terminal's output
    bool confirms;          // "Confirm password: " shown
  } cases[] = {
      {"decrypt asks once", {"string", "decrypt", "-s", "--text", "QQ=="}, {"typed-secret"},
       "Decryption failed: encrypted file is too small or corrupted", false},
      {"mismatch", {"string", "encrypt", "-s", "--text", "hi"}, {"typed-secret", "other-secret"},
       "passwords do not match", true},
      {"empty entry", {"string", "encrypt", "-s", "--text", "hi"}, {""}, "password cannot be empty", false},
      {"end of input", {"string", "decrypt", "-s", "--text", "QQ=="}, {"\x04"},
       "failed to read password: end of input", false},
      // The prompt comes before the --kdf value is checked.
      {"kdf checked after prompt", {"string", "encrypt", "-s", "--text", "hi", "--kdf", "md5"}, {"typed-secret", "typed-secret"},
       "unknown KDF algorithm: md5 (available: argon2id, pbkdf2)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RunOptions opts;
    opts.pty = true;
    opts.pty_input = c.typed;
    auto r = testing::RunVaulton(c.args, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::StartsWith("Enter password: "));
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_EQ(r.err.find("Confirm password: ") != std::string::npos, c.confirms);
    EXPECT_THAT(r.err, Not(HasSubstr("typed-secret")));  // never echoed
    EXPECT_EQ(r.pty_echo_after, std::optional<bool>(true));
  }
}

// Ctrl+C and Ctrl+\ at the prompt: echo is back on the terminal, and the
// process ends by the signal.
TEST(ConsolePrompt, InterruptOrQuitRestoresEchoAndEndsBySignal) {
  for (auto [key, sig] : {std::pair{"\x03", SIGINT}, std::pair{"\x1c", SIGQUIT}}) {
    SCOPED_TRACE(strsignal(sig));
    testing::RunOptions opts;
    opts.pty = true;
    opts.pty_input = {key};
    auto r = testing::RunVaulton({"string", "decrypt", "-s", "--text", "QQ=="}, opts);
    EXPECT_EQ(r.signal, sig);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.pty_echo_after, std::optional<bool>(true));
  }
}

}  // namespace
}  // namespace vaulton::cli
