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
  VTN_ASSIGN_OR_RETURN(fs::Fd fd, fs::OpenSystemPath(file, O_RDONLY));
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
  auto queue = fs::Stat(dev + "/queue");
  if (queue) return parseFlag(dev + "/queue/rotational");
  // A partition has no queue of its own; the folder above it is the whole disk.
  if (fs::Stat(dev + "/partition")) return parseFlag(dev + "/../queue/rotational");
  return Fail(queue.error());
}

Result<bool> IsRotational(const std::string& path) {
  VTN_ASSIGN_OR_RETURN(struct stat st, fs::Stat(path));
  return isRotationalDevice("/sys", major(st.st_dev), minor(st.st_dev));
}

}  // namespace vaulton::secure
