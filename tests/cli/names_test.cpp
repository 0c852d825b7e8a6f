// Names that hold control characters (from a container's stored name or
// from the command line) are shown escaped, so they cannot move the cursor,
// retitle the terminal or forge a result line; the files keep their names.
#include <gtest/gtest.h>

#include "file_cmds.hpp"

namespace vaulton::testing {
namespace {

// ESC starts a terminal title, BEL ends it; CR and LF would start a line of
// the name's own choosing.
const std::string kEvil = "t\x1b]0;x\a\r\nfake.txt";
const std::string kEvilShown = "\"t\\x1b]0;x\\a\\r\\nfake.txt\"";
const std::string kEvilContainerShown = "\"t\\x1b]0;x\\a\\r\\nfake.vtn\"";

// Nothing of the raw name reached the output: no title sequence, no bell,
// no carriage return or line feed of its own.
void ExpectNoRawName(const std::string& out) {
  EXPECT_EQ(out.find("\x1b]0;"), std::string::npos);
  EXPECT_EQ(out.find('\a'), std::string::npos);
  EXPECT_EQ(out.find("\nfake"), std::string::npos);
}

TEST(Names, ControlCharactersAreShownEscapedAndKeptOnDisk) {
  TempDir d;
  WriteFile(d / kEvil, "content");

  RunResult enc = RunIn(d.path(), {"encrypt", "--kdf", "pbkdf2", "-P", kPassword, kEvil});
  ASSERT_EQ(enc.status, 0) << enc.err;
  EXPECT_EQ(Text(enc.out), "✓ Encrypted " + kEvilShown + " to " + kEvilContainerShown + " [pbkdf2]\n");
  ExpectNoRawName(enc.out);
  ExpectNoRawName(enc.err);

  // The stored name comes back from the container under another name.
  ASSERT_EQ(::rename((d / "t\x1b]0;x\a\r\nfake.vtn").c_str(), (d / "plain.vtn").c_str()), 0);
  RunResult dec = RunIn(d.path(), {"decrypt", "-P", kPassword, "plain.vtn"});
  ASSERT_EQ(dec.status, 0) << dec.err;
  EXPECT_EQ(Text(dec.out), "✓ Decrypted plain.vtn to " + kEvilShown + "\n");
  ExpectNoRawName(dec.out);
  ExpectNoRawName(dec.err);
  EXPECT_EQ(ListDir(d.path()), std::vector<std::string>{kEvil});
  EXPECT_EQ(ReadFile(d / kEvil), "content");

  // Failure lines and hash lines likewise.
  RunResult again = RunIn(d.path(), {"decrypt", "-P", kPassword, kEvil});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(Text(again.err).find("ERROR: " + kEvilShown + ": "), std::string::npos) << Text(again.err);
  ExpectNoRawName(again.out);
  ExpectNoRawName(again.err);
  RunResult hash = RunIn(d.path(), {"hash", kEvil});
  EXPECT_EQ(hash.status, 0) << hash.err;
  EXPECT_NE(Text(hash.out).find(kEvilShown), std::string::npos) << Text(hash.out);
  ExpectNoRawName(hash.out);
}

// Names that are only unusual (spaces, quotes, accents) print as they are.
TEST(Names, PlainNamesPrintUnchanged) {
  TempDir d;
  const std::string name = "caf\xc3\xa9 \"draft\" v2.txt";
  WriteFile(d / name, "content");
  RunResult enc = RunIn(d.path(), {"encrypt", "--kdf", "pbkdf2", "-P", kPassword, name});
  ASSERT_EQ(enc.status, 0) << enc.err;
  EXPECT_EQ(Text(enc.out), "✓ Encrypted " + name + " to caf\xc3\xa9 \"draft\" v2.vtn [pbkdf2]\n");
}

}  // namespace
}  // namespace vaulton::testing
