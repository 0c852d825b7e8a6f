// The rules every mode applies to its files, each written once: what may be
// an input (never the run's keyfile), how an existing output is refused, how
// a finished output takes its name (one no-replace move, one fallback chain,
// its folder synced), and how a source goes afterwards (only while its name
// still holds what was opened, the removal synced). The commands state which
// input and which output a mode has; the container codec below knows neither.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/name.hpp"
#include "secure/secure.hpp"

namespace vaulton::job {

// What a file is, whatever its name: device and inode.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;

  static FileId Of(const struct stat& st) { return {st.st_dev, st.st_ino}; }
  bool operator==(const FileId&) const = default;
};

// The keyfile of a run, recognised by device and inode (so a hard link to
// it, or another spelling of its path, is caught too). It is never taken as
// an input, and a folder holding it is never removed.
class Keyfile {
 public:
  Keyfile() = default;
  // The file `path` names (links followed, as it is read); none when the
  // path is empty or cannot be examined.
  static Keyfile At(const std::string& path);
  // The run's other keyfile too (rekey's new one), taken the same way.
  Keyfile& Also(const std::string& path);

  bool Is(const struct stat& st) const { return Is(FileId::Of(st)); }
  bool Is(FileId id) const { return std::find(ids_.begin(), ids_.end(), id) != ids_.end(); }

 private:
  std::vector<FileId> ids_;
};

// The warning for the keyfile met among the inputs.
std::string KeyfileSkipped(const Name& input);

// What an output refusal is about; each kind has its one wording.
enum class Existing {
  kEncrypted,      // "output file already exists: %s (rename or move it before encrypting)"
  kDecrypted,      // "output file already exists: %s (rename or move it before decrypting)"
  kRandomName,     // "output file already exists: %s"
  kOutputFlag,     // "Output file already exists: %s (refusing to overwrite)"
  kExtraction,     // "extraction path already exists: %s (rename or move it before extracting)"
  kHidden,         // "hidden path already exists: %s"
};

// The refusal of an output that exists.
[[nodiscard]] Error AlreadyExists(Existing kind, const Name& output);

// Whether anything is at `path` (a dangling link counts).
bool Exists(const std::string& path);
// Whether anything is at `name` in the open folder `folder`.
bool Exists(const fs::Dir& folder, const std::string& name);

// Gives the file or folder at `from` the name `to` unless something is at
// `to` (then an error with errnum EEXIST), and flushes the folders involved.
// The chain, by what the file system offers: renameat2 with
// RENAME_NOREPLACE; else a hard link, the folder flushed, then the old name
// removed; else (no hard links, or a folder) a test and a plain rename.
[[nodiscard]] Status MoveNoReplace(const std::string& from, const std::string& to);
// The same chain for two names in the open folder `folder` (shown as
// `folder_shown`), every step through its descriptor; `shown` names the
// move in errors.
[[nodiscard]] Status MoveNoReplaceIn(int folder, const std::string& folder_shown, const std::string& from,
                                     const std::string& to, const std::string& shown);

// A file the user named, reached from then on through the folder that
// holds it: that folder is opened once (the links on the way to it are the
// user's to follow), and the file is one name in it.
struct Located {
  std::shared_ptr<const fs::Dir> folder;
  std::string name;  // one element
  std::string path;  // as given, for messages
};

// Opens the folder holding `path`. An error reads "lstat <path>: <reason>",
// as the file itself would have given.
[[nodiscard]] Result<Located> Locate(const std::string& path);

// A source as it was when it was opened (its status taken from the open
// descriptor), so that only that file goes afterwards, never one put in its
// place or changed meanwhile.
class Source {
 public:
  // The file `at` names, with the status of the descriptor it was opened with.
  Source(Located at, const struct stat& st) : at_(std::move(at)), before_(st) {}
  // A source whose folder is looked up only when it is checked (a folder
  // being archived, reached by its path).
  Source(std::string path, const struct stat& st) : before_(st) { at_.path = std::move(path); }

  const std::string& path() const { return at_.path; }
  // The folder holding it, when it was reached through one.
  const fs::Dir* folder() const { return at_.folder.get(); }
  const std::string& name() const { return at_.name; }
  const struct stat& before() const { return before_; }
  FileId id() const { return FileId::Of(before_); }

  enum class Now { kSame, kChanged, kGone };
  // What its name holds now: the same file with the same size and times,
  // another or a changed one, or nothing. One look, through its folder.
  Now Check() const;
  bool Unchanged() const { return Check() == Now::kSame; }
  // The same test of the entry `name` in the open folder `dirfd` (the
  // folder of path()), so that nothing but that folder is looked up.
  bool UnchangedAt(int dirfd, const std::string& name) const;

 private:
  Now Compare(const struct stat& now) const;

  Located at_;
  struct stat before_ {};
};

// Removes a source file now that its output is safely in place: only while
// it is unchanged (else the error `changed` with Code::kChanged, errnum
// ENOENT when it is gone, nothing removed), plainly (through its folder) or by
// secure deletion, then flushes its folder so the removal is on the disk
// before success is told.
[[nodiscard]] Result<secure::Outcome> RemoveFile(const Source& source, bool secure, std::string_view changed);

// Removes the folder `source` (its status taken from the descriptor the
// archive was made from) only if its name still holds that folder, by
// device and inode: the folder at the name is opened and compared, emptied
// through that descriptor (plainly or by secure deletion), and its name
// removed only while it still names it; then the file
// system is flushed. `changed` is the error when it is another folder.
// Inside it, only what `archived` accepts (each entry as it is met, just
// before it goes) is removed: anything written since the archive was made
// stays, with the folders that hold it, and the outcome counts it in `left`.
[[nodiscard]] Result<secure::Outcome> RemoveFolder(const Source& source, bool secure, std::string_view changed,
                                                   const std::function<bool(const fs::Entry&)>& archived);

}  // namespace vaulton::job
