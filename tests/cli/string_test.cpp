// string encrypt / string decrypt through the binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>

#include "cli/app/keymaterial.hpp"
#include "format/format.hpp"
#include "support/process.hpp"

namespace vaulton::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr size_t kLimit = 10485760;
// The one wording of a wrong key or a damaged text, as every command has it.
const std::string kWrong = "decryption failed (wrong password or tampered file)";

struct FailCase {
  const char* name;
  std::vector<std::string> args;
  std::optional<std::string> piped;
  std::string banner;                  // the whole of standard error
  std::map<std::string, std::string> env = {};
  std::string warning = "";            // a warning banner before the error, if any
};

// Every failure that happens before a container is opened or made: one banner
// (after a possible weak-password warning), exit status 1, nothing on stdout.
// The order of the checks shows in which message wins.
TEST(StringCommands, ChecksInOrderBeforeAnyKeyDerivation) {
  const std::string p4097(4097, 'p');
  const FailCase cases[] = {
      {"encrypt --stdin with piped text", {"string", "encrypt", "-s"}, "hello\n",
       "Cannot use --stdin for password when text is also piped through stdin. Use --text flag or --password instead."},
      {"decrypt --stdin with piped ciphertext", {"string", "decrypt", "--stdin", "-P", "x"}, "QQ==\n",
       "Cannot use --stdin for password when ciphertext is also piped through stdin. Use --text flag or --password instead."},
      {"only line ends piped", {"string", "encrypt", "-P", "x"}, "\r\n\n\r",
       "No text provided. Use --text flag or pipe text through stdin."},
      {"nothing piped", {"string", "decrypt", "-P", "x"}, "",
       "No ciphertext provided. Use --text flag or pipe text through stdin."},
      {"one byte over the limit, though a line end", {"string", "encrypt", "-P", "x"}, std::string(kLimit, 'a') + "\n",
       "Input exceeds maximum size of 10485760 bytes. Use file encryption for large data."},
      {"decrypt over the limit", {"string", "decrypt", "-P", "x"}, std::string(kLimit + 1, 'A'),
       "Input exceeds maximum size of 10485760 bytes. Use file decryption for large data."},
      // Exactly at the limit the input is taken: the next check speaks.
      {"encrypt at the limit", {"string", "encrypt", "-F", "x"}, std::string(kLimit, 'a'),
       "Invalid format \"x\". Use 'base64' or 'hex'."},
      {"decrypt at the limit", {"string", "decrypt", "-F", "base64"}, std::string(kLimit - 1, 'A') + "!",
       "Failed to decode ciphertext: illegal base64 data at input byte 10485759"},
      {"format is case-sensitive", {"string", "encrypt", "--text", "hi", "--format", "BASE64"}, std::nullopt,
       "Invalid format \"BASE64\". Use 'base64' or 'hex'."},
      {"decrypt format", {"string", "decrypt", "--text", "hi", "-F", "Hex"}, std::nullopt,
       "Invalid format \"Hex\". Use 'auto', 'base64', or 'hex'."},
      // Neither hex-like nor base64: the hex decoder's failure is reported,
      // before any key material is looked for.
      {"auto reports the last decoder", {"string", "decrypt", "--text", "abc def"}, std::nullopt,
       "Failed to decode ciphertext: invalid hex character ' ' at input byte 3"},
      {"hex odd length", {"string", "decrypt", "--text", "abc", "-F", "hex"}, std::nullopt,
       "Failed to decode ciphertext: invalid hex data: odd length 3"},
      {"base64 with a blank", {"string", "decrypt", "--text", "QQ== ", "-F", "base64"}, std::nullopt,
       "Failed to decode ciphertext: illegal base64 data at input byte 4"},
      {"no key material (encrypt)", {"string", "encrypt", "--text", "hi"}, std::nullopt, cli::kNoKeyMaterial},
      {"no key material (decrypt)", {"string", "decrypt", "--text", "QQ=="}, std::nullopt, cli::kNoKeyMaterial},
      {"too small", {"string", "decrypt", "--text", "QQ==", "-P", "x"}, std::nullopt,
       "Decryption failed: encrypted file is too small or corrupted"},
      {"decodes to nothing", {"string", "decrypt", "--text", "\n\n", "-P", "x"}, std::nullopt,
       "Decryption failed: encrypted file is too small or corrupted"},
      {"kdf after the key material", {"string", "encrypt", "--text", "hi", "-P", "short", "--kdf", "md5"}, std::nullopt,
       "unknown KDF algorithm: md5 (available: argon2id, pbkdf2)", {},
       "Password is only 5 characters. Recommend at least 8 for security."},
      {"missing keyfile", {"string", "encrypt", "--text", "hi", "-K", "missing.key"}, std::nullopt,
       "failed to access keyfile: lstat missing.key: no such file or directory"},
      {"long password flag", {"string", "encrypt", "--text", "hi", "-P", p4097}, std::nullopt,
       "password exceeds maximum length of 4096 bytes"},
      {"long VAULTON_KEY", {"string", "decrypt", "--text", "QQ=="}, std::nullopt,
       "password from VAULTON_KEY exceeds maximum length of 4096 bytes", {{"VAULTON_KEY", p4097}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions opts;
    opts.stdin_data = c.piped;
    opts.env = c.env;
    auto r = RunVaulton(c.args, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::string want = (c.warning.empty() ? "" : format::WarningLine(c.warning)) + format::ErrorLine(c.banner);
    EXPECT_EQ(r.err, want);
  }
}

// At a console without --text there is no input, and no prompt is shown.
TEST(StringCommands, ConsoleWithoutTextNeverPrompts) {
  for (const char* sub : {"encrypt", "decrypt"}) {
    RunOptions opts;
    opts.pty = true;
    auto r = RunVaulton({"string", sub, "--stdin"}, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(std::string(sub) == "encrypt"
                                     ? "No text provided. Use --text flag or pipe text through stdin."
                                     : "No ciphertext provided. Use --text flag or pipe text through stdin."));
    EXPECT_THAT(r.err, Not(HasSubstr("password")));
  }
}

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// Splits one base64 line over several lines.
std::string Wrap(const std::string& line, size_t width, const std::string& eol) {
  std::string out;
  for (size_t i = 0; i < line.size(); i += width) out += line.substr(i, width) + eol;
  return out;
}

// Real containers: made with PBKDF2 (the algorithm does not matter here) and
// shared between the checks.
class StringRoundTrip : public ::testing::Test {
 protected:
  static RunResult Run(const std::vector<std::string>& args, std::optional<std::string> piped = std::nullopt,
                       std::map<std::string, std::string> env = {}) {
    RunOptions opts;
    opts.stdin_data = std::move(piped);
    opts.env = std::move(env);
    return RunVaulton(args, opts);
  }
  static std::string Encrypt(const std::vector<std::string>& args, std::optional<std::string> piped,
                             const std::string& wantErr) {
    auto r = Run(args, std::move(piped));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, wantErr);
    EXPECT_TRUE(r.out.ends_with("\n"));
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
    return r.out.substr(0, r.out.size() - 1);
  }
};

TEST_F(StringRoundTrip, Base64HexKeyfileAndPasswordSources) {
  const std::vector<std::string> pb = {"--kdf", "pbkdf2"};
  auto with = [&](std::vector<std::string> a) {
    a.insert(a.end(), pb.begin(), pb.end());
    return a;
  };
  // Piped text loses its trailing CR LF; an 8-byte password draws no warning.
  std::string b64 = Encrypt(with({"string", "encrypt", "-P", "password"}), "hello\r\n", "");
  EXPECT_TRUE(std::regex_match(b64, std::regex("[A-Za-z0-9+/]+={0,2}"))) << b64;
  EXPECT_EQ(b64.size() % 4, 0u);
  // The same five bytes through --text; a fresh container every time.
  std::string again = Encrypt(with({"string", "encrypt", "--text", "hello", "-P", "password"}), std::nullopt, "");
  EXPECT_NE(again, b64);
  // Hex output; a 7-byte password is warned about.
  std::string hex = Encrypt(with({"string", "encrypt", "-t", "hello", "-F", "hex", "-P", "1234567"}), std::nullopt,
                            format::WarningLine("Password is only 7 characters. Recommend at least 8 for security."));
  EXPECT_TRUE(std::regex_match(hex, std::regex("[0-9a-f]+"))) << hex;
  EXPECT_EQ(hex.size() % 2, 0u);
  EXPECT_GE(hex.size(), 2 * 156u);
  // Keyfile and password together: no warning for the 1-byte password; --text keeps its line ends.
  TempDir dir;
  WriteFile(dir / "kf", "keyfile-bytes");
  std::string keyed = Encrypt(with({"string", "encrypt", "--text", "k\r\n", "-K", dir / "kf", "-P", "x"}),
                              std::nullopt, "");

  const struct {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> piped;
    std::map<std::string, std::string> env;
    std::string out;
  } opens[] = {
      {"base64 by --text", {"string", "decrypt", "--text", b64, "-P", "password"}, std::nullopt, {}, "hello"},
      {"base64 piped with its line end", {"string", "decrypt", "-P", "password"}, b64 + "\n", {}, "hello"},
      {"wrapped base64, auto", {"string", "decrypt", "-P", "password"}, Wrap(b64, 64, "\r\n"), {}, "hello"},
      {"wrapped base64, base64", {"string", "decrypt", "-F", "base64", "--text", Wrap(b64, 76, "\n"), "-P", "password"},
       std::nullopt, {}, "hello"},
      {"VAULTON_KEY", {"string", "decrypt", "--text", again}, std::nullopt, {{"VAULTON_KEY", "password"}}, "hello"},
      {"--stdin piped with --text, beating the flag", {"string", "decrypt", "--text", again, "-s", "-P", "wrong"},
       "password\n", {}, "hello"},
      {"hex, auto", {"string", "decrypt", "--text", hex, "-P", "1234567"}, std::nullopt, {}, "hello"},
      {"upper-case hex, auto", {"string", "decrypt", "--text", Upper(hex), "-P", "1234567"}, std::nullopt, {}, "hello"},
      {"upper-case hex, hex", {"string", "decrypt", "-F", "hex", "-P", "1234567"}, Upper(hex) + "\n", {}, "hello"},
      {"keyfile and password", {"string", "decrypt", "--text", keyed, "-K", dir / "kf", "-P", "x"}, std::nullopt, {},
       "k\r\n"},
  };
  for (const auto& o : opens) {
    SCOPED_TRACE(o.name);
    auto r = Run(o.args, o.piped, o.env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, o.out);  // raw plaintext, nothing added
    EXPECT_EQ(r.err, "");
  }

  // A wrong password, a missing part of the key material, one changed symbol:
  // all the same single message, and nothing on stdout.
  std::string tampered = b64;
  size_t mid = tampered.size() / 2;
  tampered[mid] = tampered[mid] == 'A' ? 'B' : 'A';
  const std::vector<std::vector<std::string>> failures = {
      {"string", "decrypt", "--text", b64, "-P", "passwort"},
      {"string", "decrypt", "--text", keyed, "-P", "x"},
      {"string", "decrypt", "--text", tampered, "-P", "password"},
  };
  for (const auto& args : failures) {
    auto r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, format::ErrorLine(kWrong));
  }

  // VAULTON_KEY joins the keyfile whenever it is set: a text sealed under
  // the keyfile alone then fails to open, and the run says why it may have.
  std::string keyOnly = Encrypt(with({"string", "encrypt", "--text", "k", "-K", dir / "kf"}), std::nullopt, "");
  auto joined = Run({"string", "decrypt", "--text", keyOnly, "-K", dir / "kf"}, std::nullopt, {{"VAULTON_KEY", "pw"}});
  EXPECT_EQ(joined.status, 1);
  EXPECT_EQ(joined.out, "");
  EXPECT_EQ(joined.err, format::ErrorLine(kWrong) + format::WarningLine(cli::kJoinedKeyNote));
}

// What string encrypt prints, string decrypt reads back: a text whose encoded
// output (reckoned with the largest header) could pass the 10 MiB input limit
// is refused before any key material is asked for; the largest accepted
// text round-trips.
TEST_F(StringRoundTrip, OutputThatDecryptCouldNotReadIsNeverMade) {
  const struct {
    std::string format;
    size_t largest;  // the longest text accepted in this format
  } cases[] = {{"base64", 7863713}, {"hex", 5242275}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    auto refused = Run({"string", "encrypt", "-F", c.format}, std::string(c.largest + 1, 't'));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, format::ErrorLine("Text too large: its " + c.format +
                                             " output can exceed 10485760 bytes, more than string decrypt reads. "
                                             "Use 'vaulton encrypt --pipe' for texts this large."));

    std::string encoded = Encrypt({"string", "encrypt", "-F", c.format, "-P", "password", "--kdf", "pbkdf2"},
                                  std::string(c.largest, 't'), "");
    EXPECT_LE(encoded.size() + 1, kLimit);
    auto back = Run({"string", "decrypt", "-P", "password"}, encoded + "\n");
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.out, std::string(c.largest, 't'));
  }
}

// The console prompt end to end: asked twice when sealing, once when opening.
TEST_F(StringRoundTrip, ConsolePrompt) {
  RunOptions opts;
  opts.pty = true;
  opts.pty_input = {"typed pass", "typed pass"};
  auto enc = RunVaulton({"string", "encrypt", "-s", "--text", "at the console", "--kdf", "pbkdf2"}, opts);
  ASSERT_EQ(enc.status, 0) << enc.err;
  EXPECT_THAT(enc.err, HasSubstr("Confirm password: "));
  EXPECT_THAT(enc.err, Not(HasSubstr("typed pass")));
  ASSERT_TRUE(enc.out.ends_with("\n"));

  opts.pty_input = {"typed pass"};
  auto dec = RunVaulton({"string", "decrypt", "-s", "--text", enc.out.substr(0, enc.out.size() - 1)}, opts);
  EXPECT_EQ(dec.status, 0) << dec.err;
  EXPECT_EQ(dec.out, "at the console");
  EXPECT_THAT(dec.err, Not(HasSubstr("Confirm password")));
  EXPECT_EQ(dec.pty_echo_after, std::optional<bool>(true));
}

}  // namespace
}  // namespace vaulton::testing
