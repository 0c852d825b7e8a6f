// The stop seam (VAULTON_TEST_STOP) of a build for tests: it stops only at a
// FIFO of the running user's named directly, and leaves whatever else the
// name leads to as it was. Each run of Stop is a forked child of its own, as
// it stops once per process.
#include "base/test_point.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/fs.hpp"
#include "support/fs.hpp"

namespace vaulton::testpoint {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// What one Stop("p", "detail") did in a child whose VAULTON_TEST_STOP names
// `path`.
struct Outcome {
  std::string written;    // what reached `fifo`
  bool returned = false;  // Stop came back (it did not wait to be let go)
};

// Runs it; this process holds the read end of `fifo` throughout, so that an
// open of it for writing never waits. A child that stopped, having
// written its line, waits to be let go: it is killed instead. One that
// neither returns nor writes within a minute is killed as well (a failure).
Outcome RunStop(const std::string& path, const std::string& fifo) {
  Outcome o;
  fs::Fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!reader.ok()) {
    ADD_FAILURE() << "open " << fifo;
    return o;
  }
  int done[2];
  if (::pipe2(done, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2";
    return o;
  }
  ::setenv("VAULTON_TEST_STOP", ("p:" + path).c_str(), 1);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(done[0]);
    Stop("p", "detail");
    ::_exit(0);
  }
  ::unsetenv("VAULTON_TEST_STOP");
  ::close(done[1]);
  fs::Fd ended(done[0]);  // at its end of file the child is gone

  pollfd fds[2] = {{ended.get(), POLLIN, 0}, {reader.get(), POLLIN, 0}};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "Stop neither returned nor wrote its line";
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    if (fds[1].revents != 0) {
      char buf[64];
      const ssize_t n = ::read(reader.get(), buf, sizeof buf);
      if (n > 0) o.written.append(buf, static_cast<size_t>(n));
      if (n == 0) fds[1].fd = -1;  // its writer came and went
    }
    if (o.written.ends_with('\n')) break;  // stopped
    if (fds[0].revents != 0) break;        // ended
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  o.returned = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  char buf[64];
  for (ssize_t n; (n = ::read(reader.get(), buf, sizeof buf)) > 0;) o.written.append(buf, static_cast<size_t>(n));
  return o;
}

TEST(TestPoint, StopsOnlyAtAFifoOfItsOwnNamedDirectly) {
  const struct {
    const char* name;
    const char* path;  // inside a folder holding a FIFO "fifo" and a file "file"
    bool stops;
  } cases[] = {
      {"its own FIFO", "fifo", true},
      {"a link to a file", "link-to-file", false},
      {"a link to its own FIFO", "link-to-fifo", false},
      {"a file", "file", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    WriteFile(dir / "file", "kept as it is\n");
    ASSERT_EQ(::chmod((dir / "file").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("file", (dir / "link-to-file").c_str()), 0);
    ASSERT_EQ(::symlink("fifo", (dir / "link-to-fifo").c_str()), 0);

    const Outcome o = RunStop(dir / c.path, dir / "fifo");
    EXPECT_EQ(o.written, c.stops ? "detail\n" : "");
    EXPECT_EQ(o.returned, !c.stops);
    EXPECT_EQ(ReadFile(dir / "file"), "kept as it is\n");
    struct stat st;
    ASSERT_EQ(::stat((dir / "file").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
}

// Opened for writing, another user's FIFO is closed again unwritten, and the
// stop is given up.
TEST(TestPoint, PassesAFifoOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a FIFO to another user needs root";
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
  ASSERT_EQ(::chown((dir / "fifo").c_str(), 65534, 65534), 0);

  const Outcome o = RunStop(dir / "fifo", dir / "fifo");
  EXPECT_EQ(o.written, "");
  EXPECT_TRUE(o.returned);
}

}  // namespace
}  // namespace vaulton::testpoint
