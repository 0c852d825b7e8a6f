#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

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

TEST(ConsolePrompt, InterruptRestoresEchoAndEndsBySignal) {
  testing::RunOptions opts;
  opts.pty = true;
  opts.pty_input = {"\x03"};  // Ctrl+C at the prompt
  auto r = testing::RunVaulton({"string", "decrypt", "-s", "--text", "QQ=="}, opts);
  EXPECT_EQ(r.signal, SIGINT);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.pty_echo_after, std::optional<bool>(true));
}

}  // namespace
}  // namespace vaulton::cli
