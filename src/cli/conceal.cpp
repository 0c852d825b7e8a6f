#include "cli/conceal.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "base/path.hpp"
#include "base/random.hpp"

namespace vaulton::cli {
namespace {

// Moves `from` to `to` without ever replacing something at `to`. Where the
// file system has no no-replace rename, a hard link and an unlink do the
// same; EEXIST means the target exists either way.
Status RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Ok();
  int e = errno;
  if (e == EINVAL || e == ENOSYS) {
    if (link(from.c_str(), to.c_str()) == 0) {
      if (unlink(from.c_str()) == 0) return Ok();
      e = errno;
      (void)unlink(to.c_str());
    } else {
      e = errno;
    }
  }
  return Fail(SysError("rename", from + " " + to, e));
}

}  // namespace

Result<std::string> generateRandomFilename() {
  std::array<uint8_t, 16> b{};
  if (auto st = random::Fill(b); !st) return Fail(Wrap("failed to generate random filename", st.error()));
  std::string name;
  name.reserve(32);
  for (uint8_t v : b) name += fmt::format("{:02x}", v);
  return name;
}

HideResult hideOutputFile(const std::string& p) {
  const std::string dir = path::Dir(p);
  const std::string base = path::Base(p);
  if (base.starts_with(".")) return {p, Ok()};

  const std::string hidden = path::Join(dir, "." + base);
  struct stat st;
  if (lstat(hidden.c_str(), &st) == 0) return {p, Errorf("hidden path already exists: {}", hidden)};

  if (auto st2 = RenameNoReplace(p, hidden); !st2) {
    // Something appeared at the hidden path after the check above.
    if (st2.error().errnum == EEXIST) return {p, Errorf("hidden path already exists: {}", hidden)};
    return {p, Fail(Wrap("failed to rename to hidden", st2.error()))};
  }
  if (auto attr = setHiddenAttribute(hidden); !attr) {
    (void)RenameNoReplace(hidden, p);
    return {p, Fail(Rewrap(attr.error(),
                           fmt::format("failed to set hidden attribute (rollback to {}): {}", p, attr.error().message)))};
  }
  return {hidden, Ok()};
}

// Linux has no hidden attribute: the dot prefix alone keeps a file out of
// ordinary listings.
Status setHiddenAttribute(const std::string&) { return Ok(); }

}  // namespace vaulton::cli
