// A new file that appears under its name only once it is complete: it is
// written as a file without a name in the target's folder, flushed, and then
// linked under its name by a call that never replaces an existing file, so
// a process that dies midway (even by SIGKILL) leaves nothing behind (but
// for CommitReplacing, see there). Where
// the file system has no unnamed files (or /proc is not mounted), it is
// written as an exclusive ".vaulton-tmp-*" file instead and moved into place
// by a rename that never replaces; that temporary file is removed on every
// way out but a commit.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/guard.hpp"
#include "job/job.hpp"

namespace vaulton::job {

class AtomicFile {
 public:
  // Creates the temporary file (mode 0600) in the folder of `target`: an
  // unnamed one, or a ".vaulton-tmp-*" one where the file system or /proc
  // does not allow that.
  // Failure: "failed to create temp file: %w".
  [[nodiscard]] static Result<AtomicFile> Create(const std::string& target);
  // The same in `folder`, for a file whose name is known only once it is
  // complete: it is given at Commit(target).
  [[nodiscard]] static Result<AtomicFile> CreateIn(const std::string& folder);
  // The same in the open folder `folder`, held from then on through a
  // descriptor of its own: the temporary file, its removal and the name
  // Commit(target) gives it (the last element of `target`) all go through
  // it, so the new file ends up in that very folder, by a link or rename
  // within it, whatever is done to its path meanwhile.
  [[nodiscard]] static Result<AtomicFile> CreateIn(const fs::Dir& folder);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  // Closes and removes the temporary file unless Commit() succeeded.
  ~AtomicFile();

  bool Unnamed() const { return unnamed_; }
  // A path at which this process reaches the file until its commit: the
  // temporary file's name, or /proc/self/fd/N for an unnamed file.
  const std::string& TempPath() const { return temp_path_; }

  // "failed to set temp file permissions: %w"
  [[nodiscard]] Status SetMode(unsigned mode);
  // "failed to write to temp file: %w"
  [[nodiscard]] Status Write(std::span<const uint8_t> data);
  // Flushes the file, gives it the target's name unless something exists
  // there ("output file appeared during write: %s"), closes it, then flushes
  // the folder so that the new name survives a crash.
  [[nodiscard]] Status Commit();
  // Commit() under `target`, which must lie in the folder of the file.
  [[nodiscard]] Status Commit(const std::string& target);
  // What the new file could take over from the one it replaced: its owner,
  // group and mode where this process may give them, and otherwise the
  // owner, group and mode it has instead.
  struct Replaced {
    bool owner_kept = true;
    bool group_kept = true;
    bool mode_kept = true;
    uid_t uid = 0;  // the new file's owner, group and permission bits
    gid_t gid = 0;
    mode_t mode = 0;

    bool AllKept() const { return owner_kept && group_kept && mode_kept; }
  };

  // Puts the finished file in place of the file at `target` (in the folder
  // of this file), but only while that name still holds `expected` as it
  // was opened. The new file first takes the owner, group and mode of
  // `expected` (the status of the descriptor it was read from): the owner
  // and group where the process may give them (root; an owner who is in
  // that group), then the mode, less a set-user-ID bit for an owner it
  // could not keep and a set-group-ID bit for a group; what could not be
  // kept is told in the outcome, not as an error. Access control lists and
  // extended attributes are not carried over. Then the file is flushed and
  // given a temporary ".vaulton-tmp-*" name in the folder, the name
  // `target` is compared with `expected` (device and inode, size and times,
  // so a rewrite in place counts as a change too) right before a rename
  // moves the new file over it, and the folder is flushed; the link, the
  // comparison and the rename all go through one descriptor of the folder.
  // A file put at `target` between that comparison and the rename would be
  // replaced: that window is as short as two system calls. On every failure
  // the temporary name is removed and `target` is left as it was; when it
  // holds another file: "%s changed before it could be replaced". Linux
  // offers no call that names an unnamed file over an existing name, so a
  // process killed (SIGKILL) between that link and the rename leaves the
  // complete new file under its temporary name, beside a `target` that
  // still holds the old one whole.
  [[nodiscard]] Result<Replaced> CommitReplacing(const Source& expected);

 private:
  AtomicFile(std::string temp_path, std::string shown, fs::Fd fd, bool unnamed)
      : temp_path_(std::move(temp_path)),
        shown_(std::move(shown)),
        fd_(std::move(fd)),
        unnamed_(unnamed),
        temp_name_(unnamed ? guard::TempName() : guard::TempName(temp_path_)) {}
  void CloseQuietly();
  void StartWriteback();
  [[nodiscard]] Status FlushForName();
  [[nodiscard]] Status LinkUnnamed();
  [[nodiscard]] Status MoveNamed();
  [[nodiscard]] Status NameInFolder();
  [[nodiscard]] Result<Replaced> TakeOwnerAndMode(const struct stat& was);
  [[nodiscard]] Status LinkTemporary(int dirfd, const std::string& folder, std::string& name,
                                     guard::TempName& registered);

  std::string target_;
  std::string temp_path_;
  std::string shown_;  // the file in messages
  fs::Fd fd_;
  bool unnamed_ = false;
  bool committed_ = false;
  uint64_t written_ = 0;    // bytes written so far
  uint64_t writeback_ = 0;  // bytes handed to the disk ahead of the final flush
  guard::TempName temp_name_;  // removed by the guard if the process ends early
  fs::Fd dir_;                 // the folder, when the file was made in an open one
  std::string dir_shown_;
  std::string held_name_;      // the named temporary file's name in dir_
};

}  // namespace vaulton::job
