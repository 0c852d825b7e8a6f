// list: the entries of a folder archive, as tar t (-l: as tar tv) shows
// them, printed only once the container's tag has matched. The container is
// read twice, in constant memory, over a private copy of it (a clone, else
// the spool): pass one checks the tag and that the tar stream reads to its
// end, keeping nothing; pass two prints the entries as they are read again.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "archive/archive.hpp"
#include "base/io.hpp"
#include "base/name.hpp"
#include "cli/app/collect.hpp"
#include "cli/app/command.hpp"
#include "cli/app/console.hpp"
#include "cli/app/keymaterial.hpp"
#include "job/run.hpp"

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

  const bool longForm = opts.longForm;
  std::string out;
  std::optional<Error> writeFailed;
  auto flush = [&]() -> Status {
    if (out.empty()) return Ok();
    if (auto w = io::WriteAll(STDOUT_FILENO, out, "standard output"); !w) {
      writeFailed = w.error();
      return w;
    }
    out.clear();
    return Ok();
  };
  // Pass one: the tar stream read through, only counted.
  archive::Reading counting(/*keep_listing=*/false);
  // Pass two, once pass one has ended well: each entry printed as it is read.
  std::optional<archive::Reading> printing;
  bool notArchive = false;
  bool checked = false;
  auto check = [&]() -> Status {
    if (checked) return Ok();
    checked = true;
    VTN_ASSIGN_OR_RETURN(archive::Scanned scanned, counting.End());
    if (!scanned.tar) {
      notArchive = true;
      return Fail(Error{"not a folder archive"});
    }
    printing.emplace([&](const archive::Listed& e) -> Status {
      out += longForm ? LongLine(e) : fmt::format("{}", Name(e.name));
      out += '\n';
      return out.size() >= 64 * 1024 ? flush() : Ok();
    });
    return Ok();
  };
  job::ByteSink first = [&](std::span<const uint8_t> piece) { return counting.Feed(piece); };
  job::ByteSink second = [&](std::span<const uint8_t> piece) -> Status {
    VTN_TRY(check());
    VTN_TRY(printing->Feed(piece));
    // The printer stops at a failed write; the rest of the pass is not worth reading.
    if (writeFailed) return Fail(*writeFailed);
    return Ok();
  };
  auto listed = [&]() -> Status {
    VTN_ASSIGN_OR_RETURN(job::Input in, job::Input::File(input, job::Holds::kContainer));
    job::Output output = job::Output::Sink(second, first);
    VTN_TRY(job::Open(in, key, output));
    // An archive whose plaintext is empty gives pass two nothing.
    VTN_TRY(check());
    VTN_ASSIGN_OR_RETURN(archive::Scanned scanned, printing->End());
    (void)scanned;
    return flush();
  }();
  if (writeFailed) Fatal(fmt::format("Failed to write to stdout: {}", writeFailed->message));
  if (notArchive) Fatal(fmt::format("not a folder archive: {}", Name(file)));
  if (!listed) Fatal(listed.error());
}

}  // namespace vaulton::cli
