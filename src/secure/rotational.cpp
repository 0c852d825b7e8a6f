// Whether a path lives on a rotating disk, from the block layer's own flag in
// sysfs. Anything that cannot be read (tmpfs, overlay, network file systems,
// no sysfs) is an error, which makes the caller choose the SSD method.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "secure/internal.hpp"
#include "secure/secure.hpp"

namespace vaulton::secure {
namespace {

// The first line of a small sysfs attribute.
Result<std::string> readAttribute(const std::string& file) {
  fs::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return Fail(SysError("open", file, errno));
  char buf[64];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(SysError("read", file, errno));
  std::string s(buf, static_cast<size_t>(n));
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

Result<bool> parseFlag(const std::string& file) {
  auto v = readAttribute(file);
  if (!v) return Fail(v.error());
  if (v->size() == 1 && (*v)[0] == '1') return true;
  if (v->size() == 1 && (*v)[0] == '0') return false;
  return Errorf("unexpected value {} in {}", Quote(*v), file);
}

}  // namespace

Result<bool> isRotationalDevice(const std::string& sysfs, unsigned major_num, unsigned minor_num) {
  const std::string dev = fmt::format("{}/dev/block/{}:{}", sysfs, major_num, minor_num);
  struct stat st;
  if (::stat((dev + "/queue").c_str(), &st) == 0) return parseFlag(dev + "/queue/rotational");
  const int queue_errno = errno;
  // A partition has no queue of its own; the folder above it is the whole disk.
  if (::stat((dev + "/partition").c_str(), &st) == 0) return parseFlag(dev + "/../queue/rotational");
  return Fail(SysError("stat", dev + "/queue", queue_errno));
}

Result<bool> IsRotational(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(SysError("stat", path, errno));
  return isRotationalDevice("/sys", major(st.st_dev), minor(st.st_dev));
}

}  // namespace vaulton::secure
