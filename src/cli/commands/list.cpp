// list: the entries of a folder archive, as tar t (-l: as tar tv) shows
// them, printed only once the container's tag has matched. The container is
// read once; the listing waits in memory for the tag.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "base/io.hpp"
#include "base/name.hpp"
#include "cli/app/collect.hpp"
#include "cli/app/command.hpp"
#include "cli/app/console.hpp"
#include "cli/app/keymaterial.hpp"
#include "cli/app/scan.hpp"

namespace vaulton::cli {
namespace {

// "drwxr-xr-x" as ls and tar show it; a hard link's type is "h".
std::string ModeString(const archive::Listed& e) {
  const mode_t m = e.mode;
  char type = '?';
  if (e.hardlink) type = 'h';
  else if (S_ISREG(m)) type = '-';
  else if (S_ISDIR(m)) type = 'd';
  else if (S_ISLNK(m)) type = 'l';
  else if (S_ISFIFO(m)) type = 'p';
  else if (S_ISCHR(m)) type = 'c';
  else if (S_ISBLK(m)) type = 'b';
  else if (S_ISSOCK(m)) type = 's';
  std::string s(1, type);
  auto bit = [&](mode_t b, char c) { s += (m & b) ? c : '-'; };
  auto special = [&](mode_t x, mode_t sp, char set, char unset) {
    s += (m & sp) ? ((m & x) ? set : unset) : ((m & x) ? 'x' : '-');
  };
  bit(S_IRUSR, 'r'), bit(S_IWUSR, 'w'), special(S_IXUSR, S_ISUID, 's', 'S');
  bit(S_IRGRP, 'r'), bit(S_IWGRP, 'w'), special(S_IXGRP, S_ISGID, 's', 'S');
  bit(S_IROTH, 'r'), bit(S_IWOTH, 'w'), special(S_IXOTH, S_ISVTX, 't', 'T');
  return s;
}

std::string Owner(const std::string& name, int64_t id) { return name.empty() ? std::to_string(id) : ShowName(name); }

std::string LongLine(const archive::Listed& e) {
  char when[32] = "?";
  const time_t t = static_cast<time_t>(e.mtime);
  struct tm tm {};
  if (::localtime_r(&t, &tm) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
  std::string line = fmt::format("{} {}/{} {:>10} {} {}", ModeString(e), Owner(e.user, e.uid), Owner(e.group, e.gid),
                                 e.hardlink || S_ISLNK(e.mode) ? 0 : e.size, when, Name(e.name));
  if (e.hardlink) line += fmt::format(" link to {}", Name(e.link));
  else if (S_ISLNK(e.mode)) line += fmt::format(" -> {}", Name(e.link));
  return line;
}

}  // namespace

void runList(const ListOptions& opts, const Args& args) {
  RequireStandardOutput();
  if (args.size() != 1) Fatal(fmt::format("accepts 1 arg(s), received {}", args.size()));
  const std::string& file = args[0];
  // The file is checked before the key material, so a bad path is reported
  // before any password prompt.
  const job::Named input = OneFile(file);
  SecretBytes key = RequireKeyMaterial(opts.key.fromStdin, false, opts.key.keyfile, opts.key.password);
  auto scan = ScanContainer(input, key, /*keep_listing=*/true);
  if (!scan) Fatal(scan.error());
  if (!scan->archive.tar) Fatal(fmt::format("not a folder archive: {}", Name(file)));

  const bool longForm = opts.longForm;
  std::string out;
  auto flush = [&] {
    if (auto w = io::WriteAll(STDOUT_FILENO, out, "standard output"); !w)
      Fatal(fmt::format("Failed to write to stdout: {}", w.error().message));
    out.clear();
  };
  for (const archive::Listed& e : scan->archive.listing) {
    out += longForm ? LongLine(e) : fmt::format("{}", Name(e.name));
    out += '\n';
    if (out.size() >= 64 * 1024) flush();
  }
  flush();
}

}  // namespace vaulton::cli
