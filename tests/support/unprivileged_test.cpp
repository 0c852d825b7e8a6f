// RunUnprivileged, the helper behind every test that needs a user without
// root's privileges: only a child that could not drop them may make its
// caller skip; a body that crashes, aborts, exits early, throws or fails an
// EXPECT fails the calling test.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/forked.hpp"
#include "support/fs.hpp"

namespace vaulton::testing {
namespace {

// The failures RunUnprivileged(body) records, caught so this test can look
// at them, and what it gave back.
struct Caught {
  std::optional<std::string> out;
  ::testing::TestPartResultArray failures;
};

void RunCaught(const std::function<std::string()>& body, Caught& caught) {
  ::testing::ScopedFakeTestPartResultReporter catcher(
      ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &caught.failures);
  caught.out = RunUnprivileged(body);
}

// A child that ends abnormally writes no core file into the test's folder.
void NoCore() {
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

TEST(RunUnprivileged, GivesBackWhatTheBodyReturnsAsNobody) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: the body runs in this process, as this user";
  Caught caught;
  RunCaught([] { return std::to_string(::geteuid()) + ":" + std::to_string(::getegid()) + "\n"; }, caught);
  EXPECT_EQ(caught.failures.size(), 0);
  ASSERT_TRUE(caught.out.has_value());
  EXPECT_EQ(*caught.out, "65534:65534\n");
  // Large results come back whole.
  RunCaught([] { return std::string(1 << 20, 'x'); }, caught);
  ASSERT_TRUE(caught.out.has_value());
  EXPECT_EQ(*caught.out, std::string(1 << 20, 'x'));
}

// Every way a body can end without handing back its result fails the
// calling test, says how, and is never taken for "could not drop".
TEST(RunUnprivileged, ABodyThatDoesNotFinishFailsTheCallingTest) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: the body runs in this process, as this user";
  const struct {
    const char* what;
    std::function<std::string()> body;
    const char* said;
  } rows[] = {
      {"abort", [] { NoCore(); std::abort(); return std::string(); }, "was ended by signal 6"},
#ifdef VAULTON_SANITIZED
      // The sanitizer takes the crash, reports it and exits.
      {"crash", [] { NoCore(); ::raise(SIGSEGV); return std::string(); }, "before it gave back its result"},
#else
      {"crash", [] { NoCore(); ::raise(SIGSEGV); return std::string(); }, "was ended by signal 11"},
#endif
      // As a sanitizer ends a process after its report.
      {"early exit", [] { ::_exit(1); return std::string(); }, "exited with status 1 before it gave back"},
      {"the status that means \"could not drop\", after the drop", [] { ::_exit(3); return std::string(); },
       "exited with status 3 before it gave back"},
      {"exception", [] { throw std::runtime_error("no such thing"); return std::string(); }, "threw: no such thing"},
      {"failed EXPECT", [] {
         EXPECT_EQ(1 + 1, 3) << "arithmetic";
         return std::string("looks fine");
       },
       "arithmetic"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Caught caught;
    RunCaught(row.body, caught);
    ASSERT_EQ(caught.failures.size(), 1);
    const ::testing::TestPartResult& failure = caught.failures.GetTestPartResult(0);
    EXPECT_TRUE(failure.nonfatally_failed());
    EXPECT_NE(std::string(failure.message()).find(row.said), std::string::npos) << failure.message();
    // Never nullopt, so a caller that skips on nullopt does not skip.
    ASSERT_TRUE(caught.out.has_value());
    EXPECT_NE(*caught.out, "looks fine");
    EXPECT_NE(caught.out->find(row.said), std::string::npos) << *caught.out;
  }
}

// The one end that may skip: a child that cannot change its user (here a
// root without CAP_SETUID and CAP_SETGID) runs nothing and records nothing.
TEST(RunUnprivileged, CouldNotDropIsTheOnlyNullopt) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: nothing is dropped";
  auto end = RunForked([] {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2] = {};
    if (::syscall(SYS_capget, &head, caps) != 0) return 10;
    const unsigned drop = (1u << CAP_SETUID) | (1u << CAP_SETGID);
    caps[0].effective &= ~drop;
    caps[0].permitted &= ~drop;
    caps[0].inheritable &= ~drop;
    if (::syscall(SYS_capset, &head, caps) != 0) return 11;
    Caught caught;
    bool ran = false;
    RunCaught(
        [&ran] {
          ran = true;
          return std::string("ran");
        },
        caught);
    if (caught.out.has_value()) return 12;
    if (caught.failures.size() != 0) return 13;
    return ran ? 14 : 0;
  });
  EXPECT_TRUE(end.ExitedWith(0)) << end.status;
}

}  // namespace
}  // namespace vaulton::testing
