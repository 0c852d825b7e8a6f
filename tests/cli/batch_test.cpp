/*
 * Checks how collected result lines are shared out on printing: those marked as errors go to
 * stderr as banners, the rest to stdout in the order added.
 */
#include "cli/app/batch.hpp"

#include <gtest/gtest.h>

#include "format/format.hpp"

namespace vaulton::cli {
namespace {

TEST(ResultLines, ErrorLinesBecomeBannersInOrder) {
  ResultLines r;
  r.Add("Encrypted a.txt to a.vtn [argon2id]");
  r.Add("ERROR b.txt: permission denied");
  // Only "ERROR" followed by a space marks a failure, so this line stays a success.
  r.Add("ERRORS are not errors");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  r.Print();
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, format::SuccessLine("Encrypted a.txt to a.vtn [argon2id]") + format::SuccessLine("ERRORS are not errors"));
  EXPECT_EQ(err, format::ErrorLine("b.txt: permission denied"));
}

}  // namespace
}  // namespace vaulton::cli
