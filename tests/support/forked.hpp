// A piece of a unit test run in a forked child, for what must not happen to
// the test process itself: its signals blocked, its core dumps turned off,
// its end by a signal. The child reports what it did with Mark(); the parent
// gets the marks in order and how the child ended.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace vaulton::testing {

// How a forked child ended, and the marks it left.
struct ChildEnd {
  int status = 0;  // as waitpid gives it
  std::string marks;

  bool EndedBy(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
  bool ExitedWith(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
  bool DumpedCore() const { return WIFSIGNALED(status) && WCOREDUMP(status); }
};

namespace internal {
inline int mark_fd = -1;
}  // namespace internal

// In the child: leaves the mark `c` for the parent. Async-signal-safe.
inline void Mark(char c) { (void)!::write(internal::mark_fd, &c, 1); }

// Runs `body` in a forked child whose exit status is what `body` returns
// (unless something ends it first). A child still running after `limit` is
// killed, which shows as its end by SIGKILL.
inline ChildEnd RunForked(const std::function<int()>& body,
                          std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  int fds[2];
  if (::pipe(fds) != 0) return ChildEnd{-1, ""};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    internal::mark_fd = fds[1];
    ::_exit(body());
  }
  ::close(fds[1]);
  ChildEnd end;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pollfd p = {fds[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    char buf[256];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;  // every copy of the write end is closed: the child is done
    end.marks.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  ::waitpid(pid, &end.status, 0);
  return end;
}

}  // namespace vaulton::testing
