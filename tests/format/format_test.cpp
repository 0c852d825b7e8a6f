#include "format/format.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vaulton::format {
namespace {

struct WriterCase {
  const char* name;
  std::function<void()> write;
  bool toStderr;
  std::string bytes;
};

// Every writer, byte for byte, on the stream it belongs to; the sequences are
// written although the streams are redirected to files here.
TEST(LineWriters, WriteExactBytesToTheirStream) {
  const WriterCase cases[] = {
      {"success", [] { Success("Encrypted a.txt to a.vtn [argon2id]"); }, false,
       "\033[32m\033[1m✓ Encrypted a.txt to a.vtn [argon2id]\033[0m\n"},
      {"empty success", [] { Success(""); }, false, "\033[32m\033[1m✓ \033[0m\n"},
      {"info", [] { Info("Kept original"); }, false, "\033[90mKept original\033[0m\n"},
      {"hash", [] { Hash("SHA256", "dir/a b.txt", "ab01"); }, false,
       "\033[36mSHA256(\033[0mdir/a b.txt\033[36m)\033[0m = \033[32mab01\033[0m\n"},
      {"error", [] { Error("Decryption failed"); }, true,
       "\033[41m\033[37m\033[1mERROR:\033[0m \033[31mDecryption failed\033[0m\n"},
      {"warning", [] { Warning("Password is only 3 characters."); }, true,
       "\033[43m\033[30m\033[1mWARNING:\033[0m \033[33mPassword is only 3 characters.\033[0m\n"},
      // A message that begins with a line feed puts the label at the end of
      // the current line and the text on the next.
      {"error after newline", [] { Error("\nOperation cancelled"); }, true,
       "\033[41m\033[37m\033[1mERROR:\033[0m \033[31m\nOperation cancelled\033[0m\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    c.write();
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.toStderr ? err : out, c.bytes);
    EXPECT_EQ(c.toStderr ? out : err, "");
  }
}

}  // namespace
}  // namespace vaulton::format
