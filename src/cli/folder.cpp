// encrypt --folder and decrypt --extract: a folder travels as one tar
// archive sealed into one container.
#include "cli/folder.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <tuple>

#include "archive/archive.hpp"
#include "base/fs.hpp"
#include "base/io.hpp"
#include "base/random.hpp"
#include "base/path.hpp"
#include "cli/cancel.hpp"
#include "cli/conceal.hpp"
#include "crypto/crypto.hpp"
#include "format/format.hpp"
#include "progress/progress.hpp"

namespace vaulton::cli {
namespace {

bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Gives the buffer's storage back now; the allocator wipes it on the way.
void Release(memzero::SecretBytes& b) { memzero::SecretBytes().swap(b); }

void TrimSuffix(std::string& s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.resize(s.size() - suffix.size());
}

// What a folder holds, as far as a change to it would show: every entry
// below it (links not followed) with its type, identity, size and times.
using EntryState = std::tuple<dev_t, ino_t, mode_t, off_t, time_t, long, time_t, long>;
using FolderState = std::map<std::string, EntryState>;

// Records every entry of a folder tree by its path within the walk.
class FolderRecord : public fs::Visitor {
 public:
  Result<fs::Next> Enter(const fs::Entry& e) override {
    const struct stat& st = e.st;
    state_[e.rel] = {st.st_dev, st.st_ino, st.st_mode, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                     st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    return fs::Next::kDescend;
  }
  FolderState Take() { return std::move(state_); }

 private:
  FolderState state_;
};

Result<FolderState> SnapshotFolder(const std::string& dir) {
  FolderRecord record;
  VTN_TRY(fs::WalkPath(dir, record));
  return record.Take();
}

// What the archive left out of the folder (FIFOs, sockets, devices).
std::string NotArchivedNote(size_t left) {
  return fmt::format("{} not archived (FIFOs, sockets and devices are left out)",
                     left == 1 ? std::string("1 entry was") : fmt::format("{} entries were", left));
}

// A fresh ".vaulton-tmp-*" folder in `parent` (mode 0755 less the umask, as
// the extraction directory itself would get).
Result<std::string> MakeStagingDir(const std::string& parent) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint8_t r[6];
    VTN_TRY(random::Fill(r));
    const std::string p =
        path::Join(parent, fmt::format(".vaulton-tmp-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", r[0], r[1], r[2], r[3], r[4], r[5]));
    if (::mkdir(p.c_str(), 0755) == 0) return p;
    if (errno != EEXIST) return Fail(SysError("mkdir", p, errno));
  }
  return Errorf("no free temporary folder name in {}", parent);
}

// Gives the folder `from` the name `to` unless something exists there
// (errnum EEXIST then).
Status MoveFolderNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Ok();
  if (errno != EINVAL && errno != ENOSYS) return Fail(SysError("rename", from + " " + to, errno));
  // A file system without the no-replace rename: test, then rename.
  if (Exists(to)) return Fail(SysError("rename", from + " " + to, EEXIST));
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(SysError("rename", from + " " + to, errno));
  return Ok();
}

// Every mention of `from` in the message of `e` reads `to`.
Error Renamed(Error e, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = e.message.find(from, at)) != std::string::npos; at += to.size()) {
    e.message.replace(at, from.size(), to);
  }
  return e;
}

// The directory an encrypted folder file unpacks into.
Result<std::string> ExtractionDir(const std::string& encrypted, const std::string& stored) {
  std::string dir;
  if (!stored.empty()) {
    std::string name = stored;
    TrimSuffix(name, ".gz");
    TrimSuffix(name, ".tar");
    if (name.empty())
      return Errorf("invalid archive filename in header: {} (cannot determine extraction directory)", Quote(stored));
    dir = path::Join(path::Dir(encrypted), name);
  } else {
    dir = encrypted;
    TrimSuffix(dir, ".vtn");
    TrimSuffix(dir, ".tar.gz");
    TrimSuffix(dir, ".tar");
    // A file named only by its suffixes (".vtn", ".tar.vtn") leaves nothing
    // of its own name: extracting into "" would spill into the working
    // directory, so it is treated like a name equal to the file's own.
    if (dir.empty() || dir.ends_with('/')) return encrypted + "_extracted";
  }
  auto absDir = path::Abs(dir);
  auto absFile = path::Abs(encrypted);
  if (absDir && absFile && *absDir == *absFile) return encrypted + "_extracted";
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
Status SecondPass(crypto::ContainerReader& reader, archive::Extraction& extraction, std::optional<Error>& opening) {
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
// lose something: `left` entries the archive left out, or anything changed
// since `before` was recorded. Either way the outcome is a line, never an error.
void RemoveArchivedFolder(const std::string& clean, const Result<FolderState>& before, size_t left,
                          bool secureDelete) {
  if (left > 0) {
    format::Warning("Original folder kept: " + NotArchivedNote(left));
  } else if (auto now = SnapshotFolder(clean); !before || !now || *now != *before) {
    format::Warning(fmt::format("Failed to delete original folder: {} changed while it was being encrypted (folder kept)",
                                clean));
  } else if (auto s = crypto::deleteFolder(clean, secureDelete); !s) {
    format::Warning(fmt::format("Failed to delete original folder: {}", s.error().message));
  } else {
    for (const std::string& note : s->notOverwritten) format::Warning(note);
    format::Info(secureDelete && s->Overwritten() ? "Original folder securely deleted" : "Original folder deleted");
  }
}

}  // namespace

Status encryptFolder(const std::string& folder, std::span<const uint8_t> keyMaterial, kdf::Algorithm algorithm,
                     FolderOptions options) {
  const std::string clean = path::Clean(folder);
  struct stat st;
  if (::lstat(clean.c_str(), &st) != 0) return Fail(Wrap("failed to access folder", SysError("lstat", clean, errno)));
  if (S_ISLNK(st.st_mode)) return Errorf("cannot encrypt symbolic link: {} (resolve it first)", clean);
  if (!S_ISDIR(st.st_mode)) return Errorf("not a directory: {}", clean);

  // The archive and its entries are named after the folder's real name,
  // also for "." and "..", and the output lies in the folder's real parent.
  auto abs = path::Abs(clean);
  if (!abs) return Fail(Wrap("failed to access folder", abs.error()));
  if (*abs == "/") return Errorf("cannot encrypt the root folder: {}", clean);
  const std::string name = path::Base(*abs);
  const std::string base = path::Base(clean);
  const std::string parent = base == "." || base == ".." ? path::Join(clean, "..") : path::Dir(clean);

  format::Info(fmt::format("Creating tar archive from folder: {}", ShowName(clean)));
  // The folder as it was before archiving: it is removed afterwards only if
  // it is still exactly that, so nothing written to it meanwhile is lost.
  Result<FolderState> before = options.Keep ? FolderState{} : SnapshotFolder(clean);
  const std::string suffix = options.Compress ? ".tar.gz" : ".tar";
  std::string stored;
  Result<std::string> random;
  if (options.HideName) {
    // Drawn before the container's own randomness, as it always was.
    random = generateRandomFilename();
    stored = name + suffix;
  }

  // The archive streams through the cipher into the container's temporary
  // file in the folder's parent, so memory does not grow with the folder;
  // the keys are derived before it starts. What fails on the way is reported
  // only where it always was, after the archive has been built and the output
  // path tested.
  std::optional<crypto::ContainerWriter> writer;
  if (!options.HideName || random) writer.emplace(crypto::ContainerWriter::Start(keyMaterial, algorithm, stored, parent));
  uint64_t archived = 0;
  archive::Sink sink = [&](std::span<const uint8_t> chunk) -> Status {
    archived += chunk.size();
    if (writer) writer->Write(chunk);
    return Ok();
  };
  size_t leftOut = 0;
  if (auto s = progress::Shown(0, [&] { return archive::CreateTarTo(clean, options.Compress, sink, &leftOut); }); !s)
    return Fail(Wrap("failed to create tar archive", s.error()));
  format::Info(fmt::format("Archive created: {} bytes{}", archived, options.Compress ? " (compressed)" : ""));

  std::string output;
  if (!options.HideName) {
    output = path::Join(parent, name + suffix + ".vtn");
    if (Exists(output)) return Errorf("output file already exists: {} (rename or move it before encrypting)", output);
  } else {
    // Its message already reads "failed to generate random filename: ...".
    if (!random) return Fail(random.error());
    output = path::Join(parent, *random);
    if (Exists(output)) return Errorf("output file already exists: {}", output);
  }

  format::Info("Encrypting archive...");
  crypto::ContainerWriter::Outcome done = writer->Commit(output);
  if (!done.sealed) return Fail(Wrap("failed to encrypt archive", done.sealed.error()));
  if (!done.written) return Fail(Wrap("failed to write encrypted file", done.written.error()));

  const bool stealth = options.HideName && options.HideFile;
  bool hideFailed = false;
  if (options.HideFile) {
    HideResult hidden = hideOutputFile(output);
    if (!hidden.status) {
      if (stealth)
        return Errorf("stealth mode failed: {} (original folder kept, encrypted file visible at {})",
                      hidden.status.error().message, output);
      format::Warning(fmt::format("Failed to hide file: {} (original folder kept)", hidden.status.error().message));
      hideFailed = true;
    } else {
      output = hidden.path;
    }
  }

  const std::string_view alg = kdf::String(algorithm);
  if (stealth) {
    format::Success(fmt::format("Encrypted to {} [{}] (stealth mode)", ShowName(output), alg));
  } else {
    std::string line = fmt::format("Encrypted folder to: {} [{}]", ShowName(output), alg);
    if (options.HideName) line += " (filename hidden)";
    if (options.HideFile && !hideFailed) line += " (file hidden)";
    format::Success(line);
  }

  if (hideFailed) {
    format::Info("Original folder kept (file hiding failed)");
    return Errorf("encryption succeeded but --hide-file failed (encrypted file visible at {})", output);
  }
  if (options.Keep) {
    if (leftOut > 0) format::Warning(NotArchivedNote(leftOut));
    format::Info("Original folder kept");
  } else {
    RemoveArchivedFolder(clean, before, leftOut, options.SecureDelete);
  }
  return Ok();
}

Status decryptAndExtract(const std::string& path, std::span<const uint8_t> keyMaterial, bool keep,
                         bool secureDelete) {
  // The container as it was before it was opened: only that file is
  // removed at the end, never one put in its place meanwhile.
  struct stat before;
  if (::lstat(path.c_str(), &before) != 0)
    return Fail(Wrap("failed to access file", SysError("lstat", path, errno)));

  format::Info(fmt::format("Decrypting archive: {}", ShowName(path)));
  // Two passes over the container, in constant memory: the first checks its
  // tag and keeps only the front of the plaintext, for the tar test; the
  // second opens it again, straight into the extraction. What the second
  // pass extracts takes its final name only once its own tag has matched
  // too. The front wipes itself on every return.
  memzero::SecretBytes front;
  crypto::ByteSink verify = [&](std::span<const uint8_t> piece) -> Status {
    const size_t take = std::min(piece.size(), kFrontSize - front.size());
    front.insert(front.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(take));
    return Ok();
  };
  bool verified = false;  // pass one is through: its failures are the container's
  std::string dir;
  std::optional<archive::Extraction> extraction;
  auto extract = [&](crypto::ContainerReader& reader) -> Status {
    verified = true;
    if (!archive::IsTarArchive(front))
      return Errorf("decrypted data is not a tar archive. Use regular decrypt without --extract");
    Release(front);
    VTN_ASSIGN_OR_RETURN(dir, ExtractionDir(path, reader.Filename()));
    if (Exists(dir)) return Errorf("extraction path already exists: {} (rename or move it before extracting)", ShowName(dir));
    progress::ClearLine();
    format::Info(fmt::format("Extracting to: {}", ShowName(dir)));
    // The entries go into a staging folder beside the directory, which
    // takes the directory's name (never replacing anything) once all of
    // them are out and on the disk: a run cut short by a signal or a crash
    // leaves no part of the archive under the final name. A failed
    // extraction of an intact container still leaves what it wrote at that
    // name, with the message saying how much.
    std::optional<guard::HoldOff> hold(std::in_place);  // until the new folder is registered for removal
    auto staging = MakeStagingDir(path::Dir(dir));
    if (!staging) return Fail(Wrap("failed to extract archive", staging.error()));
    // Extraction goes on while a signal's clean-up runs on another thread,
    // so the removal repeats until the folder itself is gone: nothing can be
    // created in a removed folder.
    guard::Cleanup removeStaging([dir = *staging] {
      for (int pass = 0; pass < 64 && Exists(dir); ++pass) (void)fs::RemoveOwnTree(dir);
    });
    hold.reset();
    extraction.emplace(*staging);
    std::optional<Error> opening;
    Status run = SecondPass(reader, *extraction, opening);
    // A folder that would hold nothing is not left behind either.
    const bool keepTree = !opening && extraction->Written() > 0;
    Status finished = keepTree ? extraction->Finish() : Ok();
    if (finished && keepTree) finished = extraction->Sync();
    Status placed = Ok();
    if (keepTree) {
      placed = MoveFolderNoReplace(*staging, dir);
    } else if (auto removed = fs::RemoveOwnTree(*staging); !removed) {
      placed = Fail(removed.error());
    }
    removeStaging.Dismiss();
    if (opening) return Fail(Wrap("failed to decrypt", *opening));
    if (!run || !finished) {
      Error e = run ? finished.error() : run.error();
      return Fail(Wrap("failed to extract archive", keepTree && placed ? Renamed(e, *staging, dir) : e));
    }
    if (!placed) {
      if (keepTree) (void)fs::RemoveOwnTree(*staging);
      if (placed.error().errnum == EEXIST)
        return Errorf("extraction path already exists: {} (rename or move it before extracting)", ShowName(dir));
      return Fail(Wrap("failed to extract archive", placed.error()));
    }
    // Run by root, the tree's top was kept 0700 until it had its name.
    if (auto named = keepTree ? extraction->Named() : Ok(); !named)
      return Fail(Wrap("failed to extract archive", named.error()));
    // The new name on the disk before the container goes.
    if (auto synced = keepTree ? io::SyncFolder(path::Dir(dir)) : Ok(); !synced)
      return Fail(Wrap("failed to extract archive", synced.error()));
    return Ok();
  };
  Status done = progress::Shown(2 * progress::SizeOf(path), [&] { return crypto::DecryptFileTwice(path, keyMaterial, verify, extract); });
  if (!verified) return Fail(Wrap("failed to decrypt", done.error()));
  VTN_TRY(done);
  if (extraction->Skipped() > 0)
    format::Warning(fmt::format("{} entries were skipped during extraction (hard links or special files not supported)",
                                extraction->Skipped()));
  if (extraction->Written() == 0) {
    format::Warning("Nothing was extracted: the archive holds no files or folders (encrypted file kept)");
    return Ok();
  }
  format::Success(fmt::format("Extracted archive to: {}", ShowName(dir)));

  if (keep) {
    format::Info("Encrypted file kept");
  } else if (auto removed = RemoveEncrypted(path, secureDelete, before); removed != Removed::kNo) {
    format::Info(removed == Removed::kOverwritten ? "Encrypted file securely deleted" : "Encrypted file deleted");
  }
  return Ok();
}

}  // namespace vaulton::cli
