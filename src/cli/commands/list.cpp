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

// One listing: pass one reads the tar stream through, only counting; pass
// two, once pass one has ended well, prints each entry as it is read again,
// gathered into writes of standard output.
class Listing {
 public:
  explicit Listing(bool longForm) : longForm_(longForm) {}

  // Both passes over the container `input`.
  Status Run(const job::Named& input, std::span<const uint8_t> key) {
    VTN_ASSIGN_OR_RETURN(job::Input in, job::Input::File(input, job::Holds::kContainer));
    job::Output output = job::Output::Sink([this](std::span<const uint8_t> piece) { return PrintPiece(piece); },
                                           [this](std::span<const uint8_t> piece) { return counting_.Feed(piece); });
    VTN_TRY(job::Open(in, key, output));
    // An archive whose plaintext is empty gives pass two nothing.
    VTN_TRY(StartPrinting());
    VTN_ASSIGN_OR_RETURN(archive::Scanned scanned, printing_->End());
    (void)scanned;
    return Flush();
  }

  // Standard output's failure, if writing to it failed.
  const std::optional<Error>& writeFailed() const { return writeFailed_; }
  // Whether the plaintext turned out not to be a tar stream.
  bool notArchive() const { return notArchive_; }

 private:
  Status Flush() {
    if (out_.empty()) return Ok();
    if (auto w = io::WriteAll(STDOUT_FILENO, out_, "standard output"); !w) {
      writeFailed_ = w.error();
      return w;
    }
    out_.clear();
    return Ok();
  }

  // Ends pass one, the first time it is asked; the printer is set up only
  // once that has gone well.
  Status StartPrinting() {
    if (checked_) return Ok();
    checked_ = true;
    VTN_ASSIGN_OR_RETURN(archive::Scanned scanned, counting_.End());
    if (!scanned.tar) {
      notArchive_ = true;
      return Fail(Error{"not a folder archive"});
    }
    printing_.emplace([this](const archive::Listed& e) -> Status {
      out_ += longForm_ ? LongLine(e) : fmt::format("{}", Name(e.name));
      out_ += '\n';
      return out_.size() >= 64 * 1024 ? Flush() : Ok();
    });
    return Ok();
  }

  // A piece of pass two.
  Status PrintPiece(std::span<const uint8_t> piece) {
    VTN_TRY(StartPrinting());
    VTN_TRY(printing_->Feed(piece));
    // The printer stops at a failed write; the rest of the pass is not worth reading.
    if (writeFailed_) return Fail(*writeFailed_);
    return Ok();
  }

  const bool longForm_;
  std::string out_;
  std::optional<Error> writeFailed_;
  archive::Reading counting_{/*keep_listing=*/false};
  std::optional<archive::Reading> printing_;
  bool notArchive_ = false;
  bool checked_ = false;
};

}  // namespace

void runList(const ListOptions& opts, const Args& args) {
  RequireStandardOutput();
  if (args.size() != 1) Fatal(fmt::format("accepts 1 arg(s), received {}", args.size()));
  const std::string& file = args[0];
  // The file is checked before the key material, so a bad path is reported
  // before any password prompt.
  const job::Named input = OneFile(file);
  SecretBytes key = RequireKeyMaterial(opts.key.fromStdin, false, opts.key.keyfile, opts.key.password);

  Listing listing(opts.longForm);
  const Status listed = listing.Run(input, key);
  if (listing.writeFailed()) Fatal(fmt::format("Failed to write to stdout: {}", listing.writeFailed()->message));
  if (listing.notArchive()) Fatal(fmt::format("not a folder archive: {}", Name(file)));
  if (!listed) Fatal(listed.error());
}

}  // namespace vaulton::cli
