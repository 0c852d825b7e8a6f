// encrypt --folder and decrypt --extract: a folder travels as one tar
// archive sealed into one container.
#include "cli/commands/folder.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "archive/archive.hpp"
#include "base/fs.hpp"
#include "base/io.hpp"
#include "base/staging.hpp"
#include "base/test_point.hpp"
#include "base/path.hpp"
#include "cli/app/batch.hpp"
#include "cli/app/cancel.hpp"
#include "cli/app/conceal.hpp"
#include "fileglob/fileglob.hpp"
#include "job/files.hpp"
#include "kdf/kdf.hpp"
#include "job/job.hpp"
#include "job/run.hpp"
#include "format/format.hpp"
#include "progress/progress.hpp"

namespace vaulton::cli {
namespace {

using job::Exists;

// Gives the buffer's storage back now; the allocator wipes it on the way.
void Release(memzero::SecretBytes& b) { memzero::SecretBytes().swap(b); }

bool TrimSuffix(std::string& s, std::string_view suffix) {
  if (!s.ends_with(suffix)) return false;
  s.resize(s.size() - suffix.size());
  return true;
}

// What a folder holds, as far as a change to it would show: every entry
// below it (links not followed) with its type, identity, size, times and
// number of links.
using EntryState = std::tuple<dev_t, ino_t, mode_t, off_t, time_t, long, time_t, long, nlink_t>;
struct FolderState {
  std::map<std::string, EntryState> entries;
  std::string keyfile;     // where the run's keyfile lies in it, if it does
  std::string mountPoint;  // the first mount point met in it, if any
};

// The folder to seal, looked at and opened once: it is recorded, archived
// and recorded again through that descriptor, never by name.
struct FolderInput {
  std::string clean;   // as given, cleaned
  fs::Dir dir;         // as opened
  job::Source source;  // as opened: only that folder is ever removed afterwards
  std::string name;    // its real name, which the archive and its entries take
  std::string parent;  // its real parent, where the container goes
};

// Records every entry of a folder tree by its path within the walk, and
// what must keep the folder from being removed: the run's keyfile inside it,
// a mount point inside it. A mount point is not entered.
class FolderRecord : public fs::Visitor {
 public:
  explicit FolderRecord(const job::Keyfile* keyfile) : keyfile_(keyfile) {}

  Result<fs::Next> Enter(const fs::Entry& e) override {
    const struct stat& st = e.st;
    state_.entries[e.rel] = {st.st_dev,         st.st_ino,          st.st_mode,         st.st_size, st.st_mtim.tv_sec,
                             st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, st.st_nlink};
    if (keyfile_ != nullptr && keyfile_->Is(st) && state_.keyfile.empty()) state_.keyfile = e.rel;
    if (e.depth > 0 && e.mount_root) {
      if (state_.mountPoint.empty()) state_.mountPoint = e.rel;
      return fs::Next::kSkip;
    }
    return fs::Next::kDescend;
  }
  FolderState Take() { return std::move(state_); }

 private:
  const job::Keyfile* keyfile_;
  FolderState state_;
};

Result<FolderState> SnapshotFolder(const FolderInput& in, const job::Keyfile* keyfile = nullptr) {
  FolderRecord record(keyfile);
  VTN_TRY(fs::WalkTree(in.dir, in.name, record));
  return record.Take();
}

// Whether an entry met by the removal is still as `state` recorded it:
// the same file (device and inode) of the same type, and for anything but
// a folder (whose times move as its entries go) the same size and times.
// The change time of a file with more than one name moves when another of
// its names is removed, so it counts only for a file with one.
class AsArchived {
 public:
  explicit AsArchived(const FolderState& state) {
    for (const auto& [rel, was] : state.entries) by_id_.emplace(std::pair(std::get<0>(was), std::get<1>(was)), was);
  }
  bool operator()(const fs::Entry& e) const {
    const struct stat& st = e.st;
    auto it = by_id_.find({st.st_dev, st.st_ino});
    if (it == by_id_.end()) return false;
    const auto& [dev, ino, mode, size, mtime, mtime_ns, ctime, ctime_ns, links] = it->second;
    if (mode != st.st_mode) return false;
    if (S_ISDIR(mode)) return true;
    return size == st.st_size && mtime == st.st_mtim.tv_sec && mtime_ns == st.st_mtim.tv_nsec &&
           (links > 1 || (ctime == st.st_ctim.tv_sec && ctime_ns == st.st_ctim.tv_nsec));
  }

 private:
  std::map<std::pair<dev_t, ino_t>, EntryState> by_id_;
};

std::string PatternList(const std::vector<fileglob::PathPattern>& patterns) {
  std::string out;
  for (const auto& p : patterns) out += (out.empty() ? "" : ", ") + p.Text();
  return out;
}

// What the first pass over a container tells about the entries --include
// selects: how many there are, and the files outside the selection that
// selected hard links name (written only for those links).
class SelectionScan {
 public:
  explicit SelectionScan(const std::vector<fileglob::PathPattern>& patterns)
      : patterns_(patterns), reading_([this](const archive::Listed& l) -> Status {
          Note(l);
          return Ok();
        }) {}

  Status Feed(std::span<const uint8_t> piece) { return reading_.Feed(piece); }
  // Waits for the reader; false when the archive did not read to its end
  // (the extraction then meets the same damage and says so).
  bool End() { return reading_.End().has_value(); }

  int matched() const { return matched_; }
  std::vector<std::string> needed() const { return {needed_.begin(), needed_.end()}; }

 private:
  void Note(const archive::Listed& l) {
    if (path::IsAbs(l.name)) return;
    const std::string name = path::Clean(l.name);
    if (name == "." || !fileglob::MatchesWithin(patterns_, name, S_ISDIR(l.mode) && !l.hardlink)) return;
    ++matched_;
    if (!l.hardlink || path::IsAbs(l.link)) return;
    const std::string to = path::Clean(l.link);
    if (!fileglob::MatchesWithin(patterns_, to, false)) needed_.insert(to);
  }

  const std::vector<fileglob::PathPattern>& patterns_;
  int matched_ = 0;
  std::set<std::string> needed_;
  archive::Reading reading_;
};

// What the archive could not hold and left out of the folder: entries that
// could not be read, each named, and FIFOs, sockets and devices, counted.
// Empty when nothing was.
std::string NotArchivedNote(const archive::Packed& packed) {
  std::vector<std::string> parts;
  if (const size_t n = packed.unreadable.size(); n > 0) {
    std::string names;
    for (const std::string& rel : packed.unreadable) names += fmt::format("{}{}", names.empty() ? "" : ", ", Name(rel));
    parts.push_back(fmt::format("{} could not be read and {} left out: {}",
                                n == 1 ? std::string("1 entry") : fmt::format("{} entries", n), n == 1 ? "was" : "were",
                                names));
  }
  if (const size_t n = packed.special; n > 0) {
    parts.push_back(fmt::format("{} not archived (FIFOs, sockets and devices are left out)",
                                n == 1 ? std::string("1 entry was") : fmt::format("{} entries were", n)));
  }
  std::string note;
  for (const std::string& p : parts) note += (note.empty() ? "" : "; ") + p;
  return note;
}

// What was left out as asked ("3 entries excluded (--exclude,
// --exclude-caches)"), each entry once, a folder for all it held; empty
// when nothing was.
std::string ExcludedNote(const archive::Packed& packed) {
  const size_t n = packed.excluded + packed.cached;
  if (n == 0) return "";
  std::string by;
  if (packed.excluded > 0) by = "--exclude";
  if (packed.cached > 0) by += by.empty() ? "--exclude-caches" : ", --exclude-caches";
  return fmt::format("{} excluded ({})", n == 1 ? std::string("1 entry") : fmt::format("{} entries", n), by);
}

// The directory an encrypted folder file unpacks into: inside `folder`
// (the container's own folder unless another is given).
Result<std::string> ExtractionDir(const std::string& encrypted, const std::string& stored, const std::string& folder) {
  std::string dir;
  if (!stored.empty()) {
    std::string name = stored;
    if (!TrimSuffix(name, ".gz")) TrimSuffix(name, ".zst");
    TrimSuffix(name, ".tar");
    if (name.empty())
      return Errorf("invalid archive filename in header: {} (cannot determine extraction directory)", Quote(stored));
    dir = path::Join(folder, name);
  } else {
    dir = encrypted;
    TrimSuffix(dir, ".vtn");
    if (!TrimSuffix(dir, ".tar.gz")) TrimSuffix(dir, ".tar.zst");
    TrimSuffix(dir, ".tar");
    // A file named only by its suffixes (".vtn", ".tar.vtn") leaves nothing
    // of its own name: extracting into "" would spill into the working
    // directory, so it is treated like a name equal to the file's own.
    if (dir.empty() || dir.ends_with('/')) return path::Join(folder, path::Base(encrypted)) + "_extracted";
    dir = path::Join(folder, path::Base(dir));
  }
  auto absDir = path::Abs(dir);
  auto absFile = path::Abs(encrypted);
  if (absDir && absFile && *absDir == *absFile) return dir + "_extracted";
  return dir;
}

// How much of the front of the plaintext the tar test sees: enough to
// decompress its first bytes through a gzip header.
constexpr size_t kFrontSize = size_t{1} << 20;

// Extracts what the second pass of `reader` gives, then reads the rest of
// the container, also after a failed extraction: only its tag says whether
// what was written may stay. A failure of the reader (the tag, or a file
// that changed since the first pass) is the container's and goes to
// `opening`; the extraction's own failure is returned.
Status SecondPass(job::ContainerReader& reader, archive::Extraction& extraction, std::optional<Error>& opening) {
  archive::Source source = [&]() -> Result<std::span<const uint8_t>> {
    auto piece = reader.Read();
    if (!piece) opening = piece.error();
    return piece;
  };
  Status run = extraction.Run(source);
  while (!opening) {
    auto piece = reader.Read();
    if (!piece) {
      opening = piece.error();
    } else if (piece->empty()) {
      break;
    }
  }
  return run;
}

// Removes the folder now that its container is written, unless that would
// lose something: entries the archive left out (`packed`), the run's
// keyfile, a mount point inside it, anything changed since `before` was
// recorded, or another folder put in its place. Either way the outcome is
// lines, never an error; entries that could not be read are always named.
void RemoveArchivedFolder(const FolderInput& in, const Result<FolderState>& before,
                          const archive::Packed& packed, bool secureDelete, const job::Keyfile& keyfile) {
  const Name shown(in.clean);
  const std::string changed =
      fmt::format("Failed to delete original folder: {} changed while it was being encrypted (folder kept)", shown);
  const std::string left = NotArchivedNote(packed);
  const std::string excluded = ExcludedNote(packed);
  // The folder stays for another reason first: what was left out is told
  // after it.
  auto alsoLeft = [&] {
    if (!packed.unreadable.empty()) format::Warning(left);
    if (!excluded.empty()) format::Info(excluded);
  };
  if (before && !before->keyfile.empty()) {
    format::Warning(fmt::format("Original folder kept: it holds the keyfile {}", Name(before->keyfile)));
    alsoLeft();
  } else if (before && !before->mountPoint.empty()) {
    format::Warning(fmt::format("Original folder kept: {} is a mount point (nothing under it is removed)",
                                Name(before->mountPoint)));
    alsoLeft();
  } else if (!left.empty()) {
    format::Warning("Original folder kept: " + left);
    if (!excluded.empty()) format::Info(excluded);
  } else if (!excluded.empty()) {
    // Left out as asked: not an error, but the folder is not in the
    // container whole.
    format::Info(excluded + "; original folder kept");
  } else if (auto now = SnapshotFolder(in, &keyfile);
             !before || !now || now->entries != before->entries || !now->keyfile.empty() || !now->mountPoint.empty()) {
    format::Warning(changed);
  } else if (auto s = job::RemoveFolder(in.source, secureDelete, changed, AsArchived(*before)); !s) {
    format::Warning(s.error().message == changed ? changed
                                                 : fmt::format("Failed to delete original folder: {}", s.error().message));
  } else if (s->left > 0) {
    // Changed at the last moment: what the container holds as it is on
    // disk went, what changed since stays.
    for (const std::string& note : s->notOverwritten) format::Warning(note);
    format::Warning(fmt::format(
        "Failed to delete original folder: {} changed while it was being encrypted ({} kept; the rest, as archived, "
        "was removed)",
        shown, s->left == 1 ? std::string("1 changed entry") : fmt::format("{} changed entries", s->left)));
  } else {
    for (const std::string& note : s->notOverwritten) format::Warning(note);
    format::Info(secureDelete && s->Overwritten() ? "Original folder securely deleted" : "Original folder deleted");
  }
}

// Moves every entry at the top of the staging folder into `parent` under
// its own name, each by one move that never replaces anything, once none of
// the names is taken there: a name already in `parent` is refused before
// anything is moved, and set in `taken`. Then flushes `parent`. `dir` names
// `parent` in messages; `names` gets the names moved.
Status SpreadStaged(const fs::Staging& staging, const fs::Dir& parent, const std::string& dir,
                    std::vector<std::string>& names, std::string& taken) {
  // As when the folder itself takes its name: one moved or swapped
  // meanwhile is a failure, never a success.
  if (!staging.At(staging.name()))
    return Errorf("temporary folder for {} was moved, replaced or changed by someone else", Name(dir));
  fs::Dir staged = fs::Dir::Adopt(fs::Fd(::fcntl(staging.fd(), F_DUPFD_CLOEXEC, 0)), dir);
  if (staged.fd() < 0) return Fail(SysError("open", dir, errno));
  VTN_ASSIGN_OR_RETURN(names, staged.Names(/*sorted=*/true));
  for (const std::string& name : names) {
    if (fs::ExistsAt(parent.fd(), name)) {
      taken = path::Join(dir, name);
      return Fail(SysError("rename", taken, EEXIST));
    }
  }
  for (const std::string& name : names) {
    const std::string shown = path::Join(dir, name);
    Status moved = fs::RenameAt(staging.fd(), name, parent.fd(), name, RENAME_NOREPLACE, shown);
    if (!moved && (moved.error().errnum == EINVAL || moved.error().errnum == ENOSYS)) {
      // No no-replace move on this file system: test, then move. The gap
      // between the two is the only window in which something appearing at
      // the name is replaced.
      moved = fs::ExistsAt(parent.fd(), name) ? Fail(SysError("rename", shown, EEXIST))
                                              : fs::RenameAt(staging.fd(), name, parent.fd(), name, 0, shown);
    }
    if (!moved) {
      if (moved.error().errnum == EEXIST) taken = shown;
      return moved;
    }
  }
  return io::SyncFolderFd(parent.fd(), dir);
}

// Extracts what the second pass of `reader` gives into a private staging
// folder in `parent`, written only through its descriptor, which takes the
// name `final` (never replacing anything) once all of the entries are out
// and on the disk and the container's tag has matched again: a run cut
// short by a signal or a crash leaves no part of the archive under the
// final name, and whoever renames entries of `parent` meanwhile can make
// the run fail, never move what it writes. Without a `final` name, the
// entries at the top of the staging folder are moved into `parent` instead,
// each under its own name (SpreadStaged; `spread` gets their names). A
// failed extraction of an intact container still leaves what it wrote in
// place, with the message saying how much. `dir` names the folder in
// messages.
Status ExtractStaged(job::ContainerReader& reader, const fs::Dir& parent, const std::optional<std::string>& final,
                     const std::string& dir, std::optional<archive::Extraction>& extraction,
                     const std::function<void(archive::Extraction&)>& prepare, std::vector<std::string>& spread) {
  std::optional<guard::HoldOff> hold(std::in_place);  // until the new folder is registered for removal
  auto staging = fs::Staging::Make(parent, dir);
  if (!staging) return Fail(Wrap("failed to extract archive", staging.error()));
  // Extraction goes on while a signal's clean-up runs on another thread;
  // the removal repeats until the folder itself is gone, and nothing can
  // be created in a removed folder.
  guard::Cleanup removeStaging([&s = *staging] { (void)s.Remove(); });
  hold.reset();
  testpoint::Stop("staged", staging->name());
  extraction.emplace(fs::Fd(::fcntl(staging->fd(), F_DUPFD_CLOEXEC, 0)), dir, 0755);
  if (prepare) prepare(*extraction);
  std::optional<Error> opening;
  Status run = SecondPass(reader, *extraction, opening);
  // A folder that would hold nothing is not left behind either.
  const bool keepTree = !opening && extraction->Written() > 0;
  Status finished = keepTree ? extraction->Finish() : Ok();
  if (finished && keepTree) finished = extraction->Sync();
  Status placed = Ok();
  std::string taken;
  if (keepTree) {
    // Named only while no clean-up runs: once the process has begun to
    // end, the staging folder is the clean-up's to remove, and a rename
    // now would give the final name to a tree being taken apart.
    guard::HoldOff naming;
    if (guard::Ending()) {
      placed = Fail(Error{"interrupted", Code::kCancelled});
    } else if (final) {
      if (placed = staging->Place(*final); placed) removeStaging.Dismiss();
    } else if (placed = SpreadStaged(*staging, parent, dir, spread, taken); placed) {
      // Its entries are out: the empty staging folder goes.
      placed = staging->Remove();
      if (placed) removeStaging.Dismiss();
    }
  } else if (auto removed = staging->Remove(); !removed) {
    placed = Fail(removed.error());
  }
  removeStaging.Dismiss();
  // The tree's top was kept 0700 until it had its name; a tree left
  // part-way under that name gets its own mode as well.
  const Status named = placed && keepTree && final ? extraction->Named() : Ok();
  if (opening) return Fail(Wrap("failed to decrypt", *opening));
  if (!run || !finished) {
    if (!placed && keepTree) (void)staging->Remove();
    return Fail(Wrap("failed to extract archive", run ? finished.error() : run.error()));
  }
  if (!placed) {
    // What was written goes, wherever its folder was moved to (what was
    // already moved out of it stays where it went).
    if (keepTree) (void)staging->Remove();
    if (placed.error().errnum == EEXIST)
      return Fail(job::AlreadyExists(job::Existing::kExtraction, Name(final ? dir : taken)));
    return Fail(Wrap("failed to extract archive", placed.error()));
  }
  if (!named) return Fail(Wrap("failed to extract archive", named.error()));
  return Ok();
}

// What an extraction that went through tells (`done`, the success line),
// and the container removed unless kept (only the file that was opened,
// never one put in its place).
void ReportExtracted(const archive::Extraction& extraction, const std::string& done, const job::Source& container,
                     bool keep, bool secureDelete) {
  if (extraction.Skipped() > 0)
    format::Warning(fmt::format(
        "{} entries were skipped during extraction (devices, FIFOs and sockets are not extracted)",
        extraction.Skipped()));
  if (extraction.Written() == 0) {
    format::Warning("Nothing was extracted: the archive holds no files or folders (encrypted file kept)");
    return;
  }
  format::Success(done);
  if (keep) {
    format::Info("Encrypted file kept");
  } else if (auto removed = RemoveEncrypted(container, secureDelete); removed != Removed::kNo) {
    format::Info(removed == Removed::kOverwritten ? "Encrypted file securely deleted" : "Encrypted file deleted");
  }
}

// What -C placed in its folder: the names at the top, or how many there
// are when they are many.
std::string SpreadLine(const std::string& into, const std::vector<std::string>& names) {
  constexpr size_t kNamed = 5;
  std::string what;
  if (names.size() > kNamed) {
    what = fmt::format("{} entries", names.size());
  } else {
    for (const std::string& n : names) what += fmt::format("{}{}", what.empty() ? "" : ", ", Name(n));
  }
  return fmt::format("Extracted archive into: {} ({})", Name(into), what);
}


Result<FolderInput> OpenFolderInput(const std::string& folder) {
  const std::string clean = path::Clean(folder);
  // Opened first, never through a link; only a refusal looks at the name
  // again, to say what is there.
  auto opened = fs::Dir::Open(clean);
  if (!opened) {
    auto st = fs::Lstat(clean);
    if (!st) return Fail(Wrap("failed to access folder", st.error()));
    if (S_ISLNK(st->st_mode)) return Errorf("cannot encrypt symbolic link: {} (resolve it first)", Name(clean));
    if (!S_ISDIR(st->st_mode)) return Errorf("not a directory: {}", Name(clean));
    return Fail(Wrap("failed to access folder", opened.error()));
  }
  // Also for "." and "..", the real name and the real parent.
  auto abs = path::Abs(clean);
  if (!abs) return Fail(Wrap("failed to access folder", abs.error()));
  if (*abs == "/") return Errorf("cannot encrypt the root folder: {}", Name(clean));
  struct stat st;
  if (::fstat(opened->fd(), &st) != 0) return Fail(Wrap("failed to access folder", SysError("stat", clean, errno)));
  const std::string base = path::Base(clean);
  const bool dots = base == "." || base == "..";
  // "." and ".." cannot be moved aside under those names; their real path can.
  return FolderInput{clean, std::move(*opened), job::Source(dots ? *abs : clean, st), path::Base(*abs),
                     dots ? path::Join(clean, "..") : path::Dir(clean)};
}

// The lines of a run whose standard output carries the container go to
// standard error instead, coloured as that stream is.
struct Lines {
  bool toError = false;
  void Info(std::string_view message) const {
    if (!toError) return format::Info(message);
    (void)io::WriteAll(STDERR_FILENO, format::InfoLine(message, format::Current().colourErr), "standard error");
  }
  void Success(std::string_view message) const {
    if (!toError) return format::Success(message);
    (void)io::WriteAll(STDERR_FILENO, format::SuccessLine(message, format::Current().colourErr), "standard error");
  }
};

// Standard output as the sink of a sealed folder: its first failure is
// kept, to be told as the output's.
struct StdoutFailure {
  std::optional<Error> error;
  job::ByteSink Sink() {
    return [this](std::span<const uint8_t> bytes) -> Status {
      if (auto st = io::WriteAll(STDOUT_FILENO, bytes, "standard output"); !st) {
        error = st.error();
        return st;
      }
      return Ok();
    };
  }
};

// Hides the sealed folder's container as asked and says where it went; the
// error when hiding failed (the original folder is then kept).
Status HideAndAnnounce(std::string output, const FolderOptions& options, kdf::Algorithm algorithm) {
  const bool stealth = options.HideName && options.HideFile;
  bool hideFailed = false;
  if (options.HideFile) {
    HideResult hidden = hideOutputFile(output);
    if (!hidden.status) {
      if (stealth)
        return Errorf("stealth mode failed: {} (original folder kept, encrypted file visible at {})",
                      hidden.status.error().message, Name(output));
      format::Warning(fmt::format("Failed to hide file: {} (original folder kept)", hidden.status.error().message));
      hideFailed = true;
    } else {
      output = hidden.path;
    }
  }

  const std::string_view alg = kdf::String(algorithm);
  if (stealth) {
    format::Success(fmt::format("Encrypted to {} [{}] (stealth mode)", Name(output), alg));
  } else {
    std::string line = fmt::format("Encrypted folder to: {} [{}]", Name(output), alg);
    if (options.HideName) line += " (filename hidden)";
    if (options.HideFile && !hideFailed) line += " (file hidden)";
    format::Success(line);
  }
  if (!hideFailed) return Ok();
  format::Info("Original folder kept (file hiding failed)");
  return Errorf("encryption succeeded but --hide-file failed (encrypted file visible at {})", Name(output));
}

// Where the container of a sealed folder goes: standard output, the path
// given with -o, or beside the folder under its own or a random name.
struct FolderOutput {
  bool toStdout = false;
  bool hideName = false;
  std::string given;           // the path given with -o, if one was
  std::string parent;          // the folder's real parent
  std::string own;             // the container's name beside the folder
  std::string stored;          // with --hide-name, the name the container keeps inside
  Result<std::string> random;  // with --hide-name, the name it takes instead
  job::Existing existing = job::Existing::kEncrypted;  // what a name already taken is told as
  // The folder the container goes to, opened once: the temporary file, both
  // looks at the name and the commit go through it. Beside the folder it is
  // the parent of the folder as opened.
  std::optional<fs::Dir> dir;

  // Whether there is a name to write to (none when drawing one failed).
  bool Named() const { return !hideName || random.has_value(); }
  std::string Path() const {
    if (!given.empty()) return given;
    return path::Join(parent, hideName ? *random : own);
  }
  bool Taken(const std::string& output) const { return dir ? Exists(*dir, path::Base(output)) : Exists(output); }
};

// Where the container goes, and whether that name is free: asked before the
// archive is built (an output that is there already would otherwise be
// found only once all of the folder has been read), and again at the end,
// where the name is given without ever replacing anything.
Result<FolderOutput> PlanFolderOutput(const FolderInput& in, const FolderOptions& options) {
  FolderOutput out;
  out.toStdout = options.Output == "-";
  out.hideName = options.HideName;
  out.given = options.Output;
  out.parent = in.parent;
  const std::string suffix = options.Compress.method == archive::Method::kGzip   ? ".tar.gz"
                             : options.Compress.method == archive::Method::kZstd ? ".tar.zst"
                                                                                 : ".tar";
  out.own = in.name + suffix + ".vtn";
  if (options.HideName) {
    // Drawn before the container's own randomness, as it always was.
    out.random = generateRandomFilename();
    out.stored = in.name + suffix;
  }
  out.existing = !options.Output.empty() ? job::Existing::kOutputFlag
                 : options.HideName      ? job::Existing::kRandomName
                                         : job::Existing::kEncrypted;
  if (!out.toStdout && !options.Output.empty()) {
    auto opened = fs::Dir::OpenGiven(path::Dir(options.Output));
    if (!opened) return Fail(Wrap("failed to write encrypted file", opened.error()));
    out.dir.emplace(std::move(*opened));
  } else if (!out.toStdout) {
    // Whatever its name names meanwhile. A parent that may be searched and
    // written but not read cannot be opened so: it is then reached by its
    // name, as it always was.
    if (auto up = fs::Dir::OpenAt(in.dir.fd(), "..", in.parent)) out.dir.emplace(std::move(*up));
  }
  if (!out.toStdout && out.Named() && out.Taken(out.Path())) {
    return Fail(job::AlreadyExists(out.existing, Name(out.Path())));
  }
  return out;
}

// The archive streams through the cipher into the container's temporary
// file in the output's folder, so memory does not grow with the folder; the
// keys are derived before it starts. What fails on the way is reported only
// where it always was, after the archive has been built and the output path
// tested. Written to standard output, the container goes out as it is
// sealed, and a failure there ends the archiving. Stays where it was made:
// the sink of standard output points into it.
struct SealingStream {
  std::optional<job::ContainerWriter> writer;
  std::optional<container::ContainerSealer> piped;
  StdoutFailure stdoutFailed;
  uint64_t archived = 0;

  Status Start(std::span<const uint8_t> keyMaterial, kdf::Algorithm algorithm, const FolderOutput& out) {
    if (out.toStdout) {
      auto sealer = container::ContainerSealer::Start(keyMaterial, algorithm, out.stored, stdoutFailed.Sink());
      if (!sealer) return Fail(Wrap("failed to encrypt archive", sealer.error()));
      piped.emplace(std::move(*sealer));
    } else if (out.dir) {
      writer.emplace(job::ContainerWriter::Start(keyMaterial, algorithm, out.stored, *out.dir));
    } else if (out.Named()) {
      writer.emplace(job::ContainerWriter::Start(keyMaterial, algorithm, out.stored, out.parent));
    }
    return Ok();
  }
  Status Write(std::span<const uint8_t> chunk) {
    archived += chunk.size();
    if (piped) return piped->Write(chunk);
    if (writer) writer->Write(chunk);
    return Ok();
  }
  // `cause` under `what`, unless standard output failed: that is the
  // failure then.
  Error Failure(std::string_view what, const Error& cause) const {
    if (stdoutFailed.error) return Wrap("failed to write encrypted file", *stdoutFailed.error);
    return Wrap(what, cause);
  }
};

// Builds the folder's tar archive into `stream`, leaving out what
// --exclude and --exclude-caches ask; `packed` gets what was left out.
Status ArchiveFolder(const FolderInput& in, const FolderOptions& options, SealingStream& stream,
                     archive::Packed& packed) {
  archive::Sink sink = [&stream](std::span<const uint8_t> chunk) { return stream.Write(chunk); };
  archive::PackOptions pack;
  if (!options.Exclude.empty()) {
    pack.excluded = [&patterns = options.Exclude](std::string_view rel, bool isFolder) {
      return fileglob::MatchesAny(patterns, rel, isFolder);
    };
  }
  pack.exclude_caches = options.ExcludeCaches;
  // The total the progress line counts against, where a line is drawn: one
  // more walk of the tree, which reads no file.
  const uint64_t total =
      format::Current().liveErr ? archive::MeasureTar(in.dir, in.name, pack).value_or(0) : 0;
  if (auto s = progress::Shown(total, [&] { return archive::CreateTarTo(in.dir, in.name, options.Compress, sink, pack, &packed); });
      !s) {
    return Fail(stream.Failure("failed to create tar archive", s.error()));
  }
  return Ok();
}

// Ends the container on standard output and tells what it holds; the
// folder stays.
Result<Sealed> FinishPiped(SealingStream& stream, const archive::Packed& packed, kdf::Algorithm algorithm,
                           const Lines& say) {
  if (auto s = stream.piped->Finish(); !s) return Fail(stream.Failure("failed to encrypt archive", s.error()));
  say.Success(fmt::format("Encrypted folder to standard output [{}]", kdf::String(algorithm)));
  if (const std::string left = NotArchivedNote(packed); !left.empty()) format::Warning(left);
  if (const std::string excluded = ExcludedNote(packed); !excluded.empty()) say.Info(excluded);
  say.Info("Original folder kept (the container went to standard output)");
  return packed.unreadable.empty() ? Sealed::kWhole : Sealed::kIncomplete;
}

// Gives the written container its name, never replacing anything; the
// name it took.
Result<std::string> CommitContainer(SealingStream& stream, const FolderOutput& out) {
  // Its message already reads "failed to generate random filename: ...".
  if (out.hideName && !out.random) return Fail(out.random.error());
  const std::string output = out.Path();
  if (out.Taken(output)) return Fail(job::AlreadyExists(out.existing, Name(output)));

  job::ContainerWriter::Outcome done = stream.writer->Commit(output);
  if (!done.sealed) return Fail(Wrap("failed to encrypt archive", done.sealed.error()));
  if (!done.written) return Fail(Wrap("failed to write encrypted file", done.written.error()));
  return output;
}

// Once the container is in place: hides it as asked, then keeps or removes
// the folder, telling what the container lacks either way.
Result<Sealed> SettleFolder(const std::string& output, const FolderInput& in, const FolderOptions& options,
                            kdf::Algorithm algorithm, const archive::Packed& packed,
                            const Result<FolderState>& before) {
  const Sealed sealed = packed.unreadable.empty() ? Sealed::kWhole : Sealed::kIncomplete;
  if (auto hidden = HideAndAnnounce(output, options, algorithm); !hidden) {
    // The folder is kept; what the container lacks is still told.
    if (sealed == Sealed::kIncomplete) format::Warning(NotArchivedNote(packed));
    return Fail(hidden.error());
  }
  if (options.Keep) {
    if (const std::string left = NotArchivedNote(packed); !left.empty()) format::Warning(left);
    if (const std::string excluded = ExcludedNote(packed); !excluded.empty()) format::Info(excluded);
    format::Info("Original folder kept");
  } else {
    RemoveArchivedFolder(in, before, packed, options.SecureDelete, options.Keyfile);
  }
  return sealed;
}

// One decrypt --extract, in two passes over the container, in constant
// memory: the first checks its tag and keeps only the front of the
// plaintext, for the tar test; the second opens it again, straight into the
// extraction. What the second pass extracts takes its final name only once
// its own tag has matched too. The front wipes itself with the run. With
// --include the first pass also reads the archive through, for what the
// selection needs.
class FolderExtraction {
 public:
  FolderExtraction(const std::string& path, const std::string& into, const std::optional<fs::Dir>& intoDir,
                   const std::vector<fileglob::PathPattern>& include)
      : path_(path), into_(into), intoDir_(intoDir), include_(include) {
    if (!include.empty()) scan_.emplace(include);
  }

  // A piece of pass one.
  Status Verify(std::span<const uint8_t> piece) {
    const size_t take = std::min(piece.size(), kFrontSize - front_.size());
    front_.insert(front_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(take));
    if (scan_) return scan_->Feed(piece);
    return Ok();
  }

  // Pass two, from `reader` over the container as it was `opened`.
  Status Extract(job::ContainerReader& reader, const job::Source& opened) {
    verified_ = true;
    container_.emplace(opened);
    if (!archive::IsTarArchive(front_))
      return Errorf("decrypted data is not a tar archive. Use regular decrypt without --extract");
    Release(front_);
    std::function<void(archive::Extraction&)> prepare;
    if (scan_) {
      // An archive that did not read through is left to the extraction,
      // which meets the same damage and says where.
      if (scan_->End() && scan_->matched() == 0) return Fail(Error{nothingMatched_});
      prepare = [&include = include_, needed = scan_->needed()](archive::Extraction& x) {
        x.Select([&](const std::string& name, bool folder) { return fileglob::MatchesWithin(include, name, folder); }, needed);
      };
    }
    if (intoDir_) return ExtractInto(reader, prepare);
    return ExtractBeside(reader, opened, prepare);
  }

  // Pass one is through: its failures are the container's.
  bool verified() const { return verified_; }
  // With --include, the failure of a selection that took nothing.
  const std::string& nothingMatched() const { return nothingMatched_; }
  // What pass two extracted and its success line; the container as it was
  // opened: only that file is removed at the end, never one put in its
  // place meanwhile.
  const archive::Extraction& extraction() const { return *extraction_; }
  const std::string& done() const { return done_; }
  const job::Source& container() const { return *container_; }

 private:
  // -C: the archive's entries go into that folder, each under its own name.
  Status ExtractInto(job::ContainerReader& reader, const std::function<void(archive::Extraction&)>& prepare) {
    progress::ClearLine();
    format::Info(fmt::format("Extracting into: {}", Name(into_)));
    VTN_TRY(ExtractStaged(reader, *intoDir_, std::nullopt, into_, extraction_, prepare, spread_));
    done_ = SpreadLine(into_, spread_);
    return Ok();
  }

  // The archive as one folder beside the container, named after it.
  Status ExtractBeside(job::ContainerReader& reader, const job::Source& opened,
                       const std::function<void(archive::Extraction&)>& prepare) {
    std::string dir;
    VTN_ASSIGN_OR_RETURN(dir, ExtractionDir(path_, reader.Filename(), path::Dir(path_)));
    // The folder that receives it, as opened: the container's own.
    const fs::Dir& parent = *opened.folder();
    const std::string final = path::Base(dir);
    if (Exists(parent, final)) return Fail(job::AlreadyExists(job::Existing::kExtraction, Name(dir)));
    progress::ClearLine();
    format::Info(fmt::format("Extracting to: {}", Name(dir)));
    VTN_TRY(ExtractStaged(reader, parent, final, dir, extraction_, prepare, spread_));
    done_ = fmt::format("Extracted archive to: {}", Name(dir));
    return Ok();
  }

  const std::string& path_;
  const std::string& into_;
  const std::optional<fs::Dir>& intoDir_;
  const std::vector<fileglob::PathPattern>& include_;
  const std::string nothingMatched_ = fmt::format("no entry matched --include {}", PatternList(include_));
  memzero::SecretBytes front_;
  std::optional<SelectionScan> scan_;
  bool verified_ = false;
  std::string done_;
  std::vector<std::string> spread_;
  std::optional<job::Source> container_;
  std::optional<archive::Extraction> extraction_;
};

}  // namespace

Result<Sealed> encryptFolder(const std::string& folder, std::span<const uint8_t> keyMaterial, kdf::Algorithm algorithm,
                             FolderOptions options) {
  VTN_ASSIGN_OR_RETURN(FolderInput in, OpenFolderInput(folder));
  // Tests hold the run here: the folder is open, nothing else yet.
  testpoint::Stop("folder-opened", in.clean);
  if (options.Output == "-") options.Keep = true;  // standard output keeps nothing to remove the folder for
  VTN_ASSIGN_OR_RETURN(FolderOutput out, PlanFolderOutput(in, options));

  const Lines say{out.toStdout};
  say.Info(fmt::format("Creating tar archive from folder: {}", Name(in.clean)));
  // The folder as it was before archiving: it is removed afterwards only if
  // it is still exactly that, so nothing written to it meanwhile is lost.
  Result<FolderState> before = options.Keep ? FolderState{} : SnapshotFolder(in, &options.Keyfile);

  SealingStream stream;
  VTN_TRY(stream.Start(keyMaterial, algorithm, out));
  // The keys are derived: the compressor's tables take the pages the
  // derivation leaves, so the two never add up.
  if (options.Compress.method != archive::Method::kNone) kdf::ReleaseMemory();
  // The archive is sealed as it is written: encryption starts now.
  if (!stream.piped) format::Info("Encrypting archive...");
  archive::Packed packed;
  VTN_TRY(ArchiveFolder(in, options, stream, packed));
  say.Info(fmt::format("Archive created: {} bytes{}", stream.archived,
                       options.Compress.method != archive::Method::kNone ? " (compressed)" : ""));
  if (stream.piped) return FinishPiped(stream, packed, algorithm, say);

  VTN_ASSIGN_OR_RETURN(const std::string output, CommitContainer(stream, out));
  return SettleFolder(output, in, options, algorithm, packed, before);
}

Status decryptAndExtract(const job::Named& input, std::span<const uint8_t> keyMaterial, bool keep,
                         bool secureDelete, const std::string& into,
                         const std::vector<fileglob::PathPattern>& include) {
  const std::string& path = input.path();
  // A folder to extract into is opened once (a link to a folder is
  // followed: the path is the user's); every step inside it then goes
  // through that descriptor, so a folder swapped in at its name meanwhile is
  // never written to.
  std::optional<fs::Dir> intoDir;
  if (!into.empty()) {
    auto opened = fs::Dir::OpenGiven(into);
    if (!opened) return Fail(Wrap("failed to extract archive", opened.error()));
    intoDir.emplace(std::move(*opened));
  }

  format::Info(fmt::format("Decrypting archive: {}", Name(path)));
  FolderExtraction run(path, into, intoDir, include);
  Status result = progress::Shown(0, [&]() -> Status {
    VTN_ASSIGN_OR_RETURN(job::Input in, job::Input::File(input, job::Holds::kContainer));
    // The container is read twice: the line names each pass and counts it
    // alone.
    const uint64_t size = in.Size().value_or(0);
    progress::Pass("checking", size);
    return job::OpenTwice(
        in, keyMaterial, [&run](std::span<const uint8_t> piece) { return run.Verify(piece); },
        [&run, size](job::ContainerReader& reader, const job::Source& opened) {
          progress::Pass("extracting", size);
          return run.Extract(reader, opened);
        });
  });
  if (!run.verified()) return Fail(Wrap("failed to decrypt", result.error()));
  VTN_TRY(result);
  if (!include.empty() && run.extraction().Selected() == 0) return Fail(Error{run.nothingMatched()});
  // Only the selected entries came out: the container stays, whatever -k says.
  ReportExtracted(run.extraction(), run.done(), run.container(), keep || !include.empty(), secureDelete);
  return Ok();
}

}  // namespace vaulton::cli
