#include "base/test_point.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace vaulton::testpoint {

void Stop(std::string_view point, std::string_view detail) {
  const char* env = std::getenv("VAULTON_TEST_STOP");
  if (env == nullptr) return;
  const std::string_view spec = env;
  const size_t colon = spec.find(':');
  if (colon == std::string_view::npos || spec.substr(0, colon) != point) return;
  static std::atomic<bool> reached{false};
  if (reached.exchange(true)) return;
  const std::string fifo(spec.substr(colon + 1));
  // Only a FIFO: nothing else is ever opened or written through this.
  struct stat st;
  if (::lstat(fifo.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  if (int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC); fd >= 0) {
    std::string line(detail);
    line += '\n';
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }
  if (int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    char buf[64];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    }
    ::close(fd);
  }
}

}  // namespace vaulton::testpoint
