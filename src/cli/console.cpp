#include "cli/console.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "base/guard.hpp"
#include "base/io.hpp"
#include "cli/command.hpp"

namespace vaulton::cli {
namespace {

constexpr size_t kMaxKept = 64 * 1024;  // a longer line is consumed, not kept

// Echo off for its lifetime. The terminal's mode is put back by the
// destructor, or by the guard's clean-ups when a signal (Ctrl+C, Ctrl+\, a
// hang-up) or a fatal error ends the process meanwhile.
class NoEcho {
 public:
  explicit NoEcho(int fd) : fd_(fd) {}
  Status Enable() {
    if (tcgetattr(fd_, &saved_) != 0) return Fail(SysError("tcgetattr", errno));
    restore_ = guard::Cleanup([fd = fd_, saved = saved_] { tcsetattr(fd, TCSANOW, &saved); });
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON | ISIG;
    quiet.c_iflag |= ICRNL;
    enabled_ = true;
    if (tcsetattr(fd_, TCSANOW, &quiet) != 0) return Fail(SysError("tcsetattr", errno));
    return Ok();
  }
  ~NoEcho() {
    restore_.Dismiss();  // waits for a restore the guard is running
    if (enabled_) tcsetattr(fd_, TCSANOW, &saved_);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  int fd_;
  termios saved_{};
  guard::Cleanup restore_;
  bool enabled_ = false;
};

}  // namespace

Result<memzero::SecretBytes> ReadLineNoEcho(int fd, std::string_view prompt) {
  NoEcho quiet(fd);
  VTN_TRY(quiet.Enable());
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

void RequireStandardOutput(bool writes_stdout) {
  if (writes_stdout && io::StandardOutputWasClosed()) Fatal("standard output is closed");
}

}  // namespace vaulton::cli
