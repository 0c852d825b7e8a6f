#include "cli/console.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "base/io.hpp"

namespace vaulton::cli {
namespace {

constexpr size_t kMaxKept = 64 * 1024;  // a longer line is consumed, not kept
constexpr int kSignals[] = {SIGINT, SIGTERM};

// What the signal handler needs to put the terminal back. Written before the
// handler is installed, read only by it.
volatile sig_atomic_t g_fd = -1;
termios g_saved;

extern "C" void RestoreTerminalAndReraise(int sig) {
  if (g_fd >= 0) tcsetattr(g_fd, TCSANOW, &g_saved);
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  // Pending until the handler returns, then the default action ends the process.
  raise(sig);
}

// Echo off for its lifetime, with the two signals routed through the
// restoring handler.
class NoEcho {
 public:
  explicit NoEcho(int fd) : fd_(fd) {}
  Status Enable() {
    if (tcgetattr(fd_, &saved_) != 0) return Fail(SysError("tcgetattr", errno));
    g_saved = saved_;
    g_fd = fd_;
    struct sigaction sa = {};
    sa.sa_handler = RestoreTerminalAndReraise;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &sa, &old_[i]);
    installed_ = true;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON | ISIG;
    quiet.c_iflag |= ICRNL;
    if (tcsetattr(fd_, TCSANOW, &quiet) != 0) return Fail(SysError("tcsetattr", errno));
    return Ok();
  }
  ~NoEcho() {
    if (!installed_) return;
    tcsetattr(fd_, TCSANOW, &saved_);
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &old_[i], nullptr);
    g_fd = -1;
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  int fd_;
  termios saved_{};
  struct sigaction old_[std::size(kSignals)] = {};
  bool installed_ = false;
};

}  // namespace

Result<memzero::SecretBytes> ReadLineNoEcho(int fd, std::string_view prompt) {
  NoEcho guard(fd);
  VTN_TRY(guard.Enable());
  (void)io::WriteAll(STDERR_FILENO, prompt, "stderr");
  memzero::SecretBytes line;
  bool any = false;
  while (true) {
    uint8_t c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", "/dev/stdin", errno));
    }
    if (n == 0) {
      if (!any) return Fail(Error{"end of input", Code::kEndOfInput});
      break;
    }
    any = true;
    if (c == '\n') break;
    if (line.size() < kMaxKept) line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace vaulton::cli
