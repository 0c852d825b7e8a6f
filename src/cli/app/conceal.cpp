#include "cli/app/conceal.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "base/name.hpp"
#include "base/path.hpp"
#include "base/random.hpp"
#include "job/job.hpp"

namespace vaulton::cli {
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
  if (job::Exists(hidden)) return {p, Fail(job::AlreadyExists(job::Existing::kHidden, Name(hidden)))};

  // The move is on the disk (its folder flushed) before the caller removes
  // the original.
  if (auto st2 = job::MoveNoReplace(p, hidden); !st2) {
    // Something appeared at the hidden path after the check above.
    if (st2.error().errnum == EEXIST) return {p, Fail(job::AlreadyExists(job::Existing::kHidden, Name(hidden)))};
    return {p, Fail(Wrap("failed to rename to hidden", st2.error()))};
  }
  // Linux has no hidden attribute to set: the dot prefix alone keeps the
  // file out of ordinary listings.
  return {hidden, Ok()};
}

}  // namespace vaulton::cli
