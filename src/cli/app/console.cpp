#include "cli/app/console.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "base/fs.hpp"
#include "base/guard.hpp"
#include "base/io.hpp"
#include "cli/app/command.hpp"

namespace vaulton::cli {
namespace {

constexpr size_t kMaxKept = 64 * 1024;  // a longer line is consumed, not kept

// The saved mode back on the terminal, and everything typed but not read
// dropped. TCSAFLUSH empties the line being edited, but bytes a pseudo-
// terminal has taken and not yet handed to that line arrive after it; the
// input flush that follows drops those too. Safe in a signal clean-up.
void PutBack(int fd, const termios& saved) {
  while (tcsetattr(fd, TCSAFLUSH, &saved) != 0 && errno == EINTR) {
  }
  while (tcflush(fd, TCIFLUSH) != 0 && errno == EINTR) {
  }
}

// Echo off while enabled. The terminal's mode is put back by Restore, by the
// destructor, or by the guard's clean-ups when a signal (Ctrl+C, Ctrl+\, a
// hang-up) or a fatal error ends the process meanwhile.
class NoEcho {
 public:
  explicit NoEcho(int fd) : fd_(fd) {}
  // Takes the terminal's mode as it is now and turns echo off; what was
  // typed before and not read yet is discarded.
  Status Enable() {
    if (tcgetattr(fd_, &saved_) != 0) return Fail(SysError("tcgetattr", errno));
    // What was typed and not yet read (a password cut short) is dropped
    // with the mode, or the shell would read it next.
    restore_ = guard::Cleanup([fd = fd_, saved = saved_] { PutBack(fd, saved); });
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON | ISIG;
    quiet.c_iflag |= ICRNL;
    enabled_ = true;
    if (tcsetattr(fd_, TCSAFLUSH, &quiet) != 0) return Fail(SysError("tcsetattr", errno));
    return Ok();
  }
  // The mode Enable found, back on the terminal, and what was typed but not
  // read dropped. Allowed from a background process group too: SIGTTOU is
  // held off for the call. The guard's clean-up stays until the mode is
  // back, so a signal meanwhile still restores it.
  void Restore() {
    if (std::exchange(enabled_, false)) {
      sigset_t ttou, old;
      sigemptyset(&ttou);
      sigaddset(&ttou, SIGTTOU);
      pthread_sigmask(SIG_BLOCK, &ttou, &old);
      PutBack(fd_, saved_);
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    restore_.Dismiss();  // waits for a restore the guard is running
  }
  ~NoEcho() { Restore(); }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  int fd_;
  termios saved_{};
  guard::Cleanup restore_;
  bool enabled_ = false;
};

enum class Got { kLine, kEnd, kStopped };

// Reads one line into `line`, or notices a stop signal.
Result<Got> ReadLine(int fd, guard::JobControl& jobs, memzero::SecretBytes& line, int* stop) {
  bool any = false;
  while (true) {
    if ((*stop = jobs.Take()) != 0) return Got::kStopped;
    pollfd fds[2] = {{fd, POLLIN, 0}, {jobs.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("poll", "/dev/stdin", errno));
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    uint8_t c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(SysError("read", "/dev/stdin", errno));
    }
    if (n == 0) return any ? Got::kLine : Got::kEnd;
    any = true;
    if (c == '\n') return Got::kLine;
    if (line.size() < kMaxKept) line.push_back(c);
  }
}

}  // namespace

Result<memzero::SecretBytes> ReadLineNoEcho(int fd, std::string_view prompt) {
  guard::JobControl jobs;
  VTN_TRY(jobs.Catch());
  NoEcho quiet(fd);
  while (true) {
    int stop = 0;
    if (auto on = quiet.Enable(); !on) {
      // A mode change from the background is a stop signal of its own.
      if (on.error().errnum != EINTR || (stop = jobs.Take()) == 0) return Fail(on.error());
    } else {
      (void)io::WriteAll(STDERR_FILENO, prompt, "stderr");
      memzero::SecretBytes line;
      VTN_ASSIGN_OR_RETURN(Got got, ReadLine(fd, jobs, line, &stop));
      if (got == Got::kEnd) return Fail(Error{"end of input", Code::kEndOfInput});
      if (got == Got::kLine) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // What was typed so far is dropped (the buffer wipes itself); the
      // prompt starts over on a line of its own once the process is
      // continued.
      quiet.Restore();
      (void)io::WriteAll(STDERR_FILENO, "\n", "stderr");
    }
    quiet.Restore();
    jobs.Stop(stop);
  }
}

void RequireStandardOutput(bool writes_stdout) {
  if (writes_stdout && io::StandardOutputWasClosed()) Fatal("standard output is closed");
}

void RefuseOutputOntoInput(const struct stat& input, std::string_view message) {
  struct stat out;
  if (::fstat(STDOUT_FILENO, &out) != 0 || !S_ISREG(input.st_mode) || !S_ISREG(out.st_mode)) return;
  if (input.st_dev == out.st_dev && input.st_ino == out.st_ino) Fatal(std::string(message));
}

}  // namespace vaulton::cli
