/*
 * Runs the binary without arguments and expects status 0 and no signal.
 */
#include <gtest/gtest.h>

#include "support/process.hpp"

namespace vaulton::testing {
namespace {

TEST(Process, RunsTheBinary) {
  RunResult r = RunVaulton({});
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace vaulton::testing
