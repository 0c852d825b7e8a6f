#include "base/test_point.hpp"

#if defined(VAULTON_TEST_SEAMS)

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "base/fs.hpp"

namespace vaulton::testpoint {
namespace {

// Set-user-ID, set-group-ID, file capabilities (AT_SECURE), or IDs changed
// since: such a run takes no seam.
bool Privileged() {
  return ::getauxval(AT_SECURE) != 0 || ::getuid() != ::geteuid() || ::getgid() != ::getegid();
}

// The FIFO at `path` opened with `flags`, when the path is not a link and the
// FIFO belongs to the running user; otherwise nothing stays open. The check
// is made on the descriptor itself, so a name swapped in between cannot pass
// it with another file.
fs::Fd OpenOwnFifo(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  fs::Fd owned(fd);
  struct stat st;
  if (!owned.ok() || ::fstat(owned.get(), &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid()) {
    return fs::Fd();
  }
  return owned;
}

}  // namespace

std::optional<std::string> Value(std::string_view name) {
  if (Privileged()) return std::nullopt;
  const std::string variable = "VAULTON_TEST_" + std::string(name);
  const char* value = ::secure_getenv(variable.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void Stop(std::string_view point, std::string_view detail) {
  const std::optional<std::string> setting = Value("STOP");
  if (!setting) return;
  const size_t colon = setting->find(':');
  if (colon == std::string::npos || std::string_view(*setting).substr(0, colon) != point) return;
  static std::atomic<bool> reached{false};
  if (reached.exchange(true)) return;
  const std::string fifo = setting->substr(colon + 1);
  {
    fs::Fd out = OpenOwnFifo(fifo, O_WRONLY);
    if (!out.ok()) return;
    std::string line(detail);
    line += '\n';
    (void)!::write(out.get(), line.data(), line.size());
  }
  fs::Fd in = OpenOwnFifo(fifo, O_RDONLY);
  if (!in.ok()) return;
  char buf[64];
  ssize_t n;
  while ((n = ::read(in.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
  }
}

namespace {
std::map<std::string, std::function<void(std::string_view)>, std::less<>>& Hooks() {
  static std::map<std::string, std::function<void(std::string_view)>, std::less<>> hooks;
  return hooks;
}
RandomSource& Replacement() {
  static RandomSource source;
  return source;
}
}  // namespace

void Pass(std::string_view point, std::string_view detail) {
  auto& hooks = Hooks();
  if (auto it = hooks.find(point); it != hooks.end() && it->second) it->second(detail);
}

void OnPass(std::string_view point, std::function<void(std::string_view)> hook) {
  Hooks()[std::string(point)] = std::move(hook);
}

void SetRandomSource(RandomSource source) { Replacement() = std::move(source); }

const RandomSource* Random() { return Replacement() ? &Replacement() : nullptr; }

}  // namespace vaulton::testpoint

#else

namespace vaulton::testpoint {

void Stop(std::string_view, std::string_view) {}

std::optional<std::string> Value(std::string_view) { return std::nullopt; }

void Pass(std::string_view, std::string_view) {}

void OnPass(std::string_view, std::function<void(std::string_view)>) {}

void SetRandomSource(RandomSource) {}

const RandomSource* Random() { return nullptr; }

}  // namespace vaulton::testpoint

#endif
