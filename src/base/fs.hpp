// Folder trees on descriptors. A folder, once open, is only ever reached
// again through its descriptor: every entry below it is examined, opened and
// removed as (descriptor of its folder, name), never through a path string
// that could be resolved anew. A symbolic link or a different folder swapped
// in for a subfolder while a tree is walked is refused rather than entered.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace vaulton::fs {

// A file descriptor closed on every way out; Close() reports the close itself.
// The one owner of descriptors in the program: anything that holds one open
// beyond a single call holds it in an Fd.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now; the errno of a failed close(2), or 0.
  int Close();
  // Gives the descriptor up without closing it; the Fd is empty after.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// An open folder: its descriptor and the path it is shown as in messages.
class Dir {
 public:
  // Opens the folder `path`. A symbolic link as its last element is refused
  // (the elements before it are the caller's to trust).
  [[nodiscard]] static Result<Dir> Open(const std::string& path);
  // Opens the folder `name` inside the open folder `parent` without following
  // a link; `shown` names it in messages.
  [[nodiscard]] static Result<Dir> OpenAt(int parent, const std::string& name, std::string shown);
  // A folder the user named: the path is opened as given, links followed,
  // once; from then on only the descriptor is used.
  [[nodiscard]] static Result<Dir> OpenGiven(const std::string& path);
  // A folder already open through `fd`, which it now owns.
  static Dir Adopt(Fd fd, std::string shown) { return Dir(std::move(fd), std::move(shown)); }

  int fd() const { return fd_.get(); }
  const std::string& shown() const { return shown_; }

  // The names in the folder without "." and ".."; byte-wise sorted when
  // asked, otherwise in the order the file system gives them.
  [[nodiscard]] Result<std::vector<std::string>> Names(bool sorted) const;

 private:
  Dir(Fd fd, std::string shown) : fd_(std::move(fd)), shown_(std::move(shown)) {}
  Fd fd_;
  std::string shown_;
};

// One entry met by a walk. `parent` and `name` are what every operation on
// the entry uses; `shown` is for messages only.
struct Entry {
  int parent = -1;       // descriptor of the folder holding the entry
  std::string name;      // its name in that folder
  struct stat st {};     // fstatat(parent, name, AT_SYMLINK_NOFOLLOW) when met
  std::string shown;     // display path
  // Its path within the walk, for naming it only (never opened): "a/x" for
  // a/x inside the walked folder; for WalkPath it begins with the starting
  // path's own name ("d/a/x").
  std::string rel;
  int depth = 0;         // 0 for the starting path of WalkPath, 1 for what is directly in the walked folder
  // The root of another mount (a mount point, or a file bind-mounted over
  // another): what is below or behind it belongs to another tree, even on
  // the same device.
  bool mount_root = false;

  bool IsDir() const { return S_ISDIR(st.st_mode); }
  bool IsRegular() const { return S_ISREG(st.st_mode); }
  bool IsLink() const { return S_ISLNK(st.st_mode); }
};

// What the walk does after Enter.
enum class Next {
  kDescend,  // enter the folder (a non-folder: go on to its Leave)
  kSkip,     // neither its contents nor its Leave
  kStop,     // end the whole walk now, successfully; nothing more is called
};

enum class OnError {
  kStop,      // the first error ends the walk and is returned
  kContinue,  // the walk goes on past failures; the first is returned at the end
};

struct WalkOptions {
  bool sorted = false;  // entries of each folder in byte order of their names
  OnError on_error = OnError::kStop;
  bool missing_start_ok = false;  // WalkPath of a path that does not exist visits nothing
  // For a tree the program made itself: a folder lacking any of the owner's
  // rights (archived modes applied to it) gets them back before it is
  // entered, so everything in it can be removed.
  bool restore_owner_rights = false;
};

class Visitor {
 public:
  virtual ~Visitor() = default;
  // Called for every entry before anything below it.
  [[nodiscard]] virtual Result<Next> Enter(const Entry& e) = 0;
  // Called after Enter said kDescend: for a folder after its contents (the
  // folder is closed again by then), for anything else right after Enter.
  // Called even when something below failed under OnError::kContinue.
  [[nodiscard]] virtual Status Leave(const Entry&) { return Ok(); }
};

// Visits everything inside `dir` (not `dir` itself), depth first, at any depth:
// the walk holds a bounded number of descriptors of its own, entering a
// folder it closed on the way down again through ".." of its child, and only
// when that is still the folder it left and still holds the child.
[[nodiscard]] Status Walk(const Dir& dir, Visitor& visitor, const WalkOptions& options = {});

// Visits the open folder `dir` itself (depth 0; its `rel` is `name`, its
// `parent` the folder's own descriptor and its `name` "."), then, when the
// visitor descends into it, everything in it, as Walk does. Nothing is
// looked up by path: the folder stays the one that was opened.
[[nodiscard]] Status WalkTree(const Dir& dir, const std::string& name, Visitor& visitor,
                              const WalkOptions& options = {});

// Visits `path` itself (depth 0), then, when the visitor descends into it,
// everything in it. `path` is examined without following a link in its last
// element, through the folder that holds it; that folder is found from the
// absolute, cleaned form of `path`, so "." and ".." name real entries.
[[nodiscard]] Status WalkPath(const std::string& path, Visitor& visitor, const WalkOptions& options = {});

// Hands the walk on to `inner` for the entries `take` accepts. An entry it
// refuses is left where it is with everything under it, and so is every
// folder that holds it (their Leave is not passed on): a removal walked
// through it removes only what was accepted. Left() counts the refused.
class Only : public Visitor {
 public:
  Only(Visitor& inner, std::function<bool(const Entry&)> take) : inner_(inner), take_(std::move(take)) {}
  [[nodiscard]] Result<Next> Enter(const Entry& e) override;
  [[nodiscard]] Status Leave(const Entry& e) override;
  size_t Left() const { return left_; }

 private:
  void Hold(int depth);

  Visitor& inner_;
  std::function<bool(const Entry&)> take_;
  std::vector<bool> holds_;  // by depth: the folder walked there keeps something
  size_t left_ = 0;
};

// A visitor that removes every entry it meets (a folder after its contents)
// by unlinkat on its folder's descriptor. An entry already gone is fine. A
// mount root is neither entered nor removed: it is an error naming it.
// Derived visitors act on an entry in Enter before it is removed.
class Remover : public Visitor {
 public:
  [[nodiscard]] Result<Next> Enter(const Entry& e) override;
  [[nodiscard]] Status Leave(const Entry& e) override;
};

// The error for a mount root met by a removal (naming it); Ok for anything else.
[[nodiscard]] Status RefuseMountRoot(const Entry& e);

// Removes `path` and, for a folder, everything in it, never following a
// link nor crossing into another mount; a path that does not exist is no
// error. It goes on past a failure and gives back the first.
[[nodiscard]] Status RemoveTree(const std::string& path);

// RemoveTree of a tree this program created itself (a staging folder): its
// folders get the owner's rights back as they are met.
[[nodiscard]] Status RemoveOwnTree(const std::string& path);

// The folder that holds `path` (found from its absolute, cleaned form),
// opened for lookups only; `name` gets the path's last element.
[[nodiscard]] Result<Fd> OpenHolder(const std::string& path, std::string* name);

// Opens the file `name` in the folder `dirfd` with `flags`, never following a
// link in `name` and never blocking on a FIFO; errors read "open <shown>: ...".
[[nodiscard]] Result<Fd> OpenAt(int dirfd, const std::string& name, const std::string& shown, int flags);

// ---- Calls that name a file ----
// Every system call that looks a name up lives here. Each names one entry
// `name` in an open folder `dir` (a descriptor; AT_FDCWD only for a path the
// user gave, looked up once), never follows a link in that last element
// unless it says so; the opens, which can wait (a FIFO, a slow file
// system), retry on EINTR. A failure is an Error with
// Code::kSystem and the errno in `errnum`, worded "<op> <shown>: <reason>"
// with the op named below; callers that word it otherwise read `errnum`.

// fstatat without following ("lstat"), or following a link ("stat").
[[nodiscard]] Result<struct stat> StatAt(int dir, const std::string& name, const std::string& shown);
[[nodiscard]] Result<struct stat> StatFollowing(int dir, const std::string& name, const std::string& shown);
// The same for a path, relative to the working folder.
[[nodiscard]] inline Result<struct stat> Lstat(const std::string& path) { return StatAt(AT_FDCWD, path, path); }
[[nodiscard]] inline Result<struct stat> Stat(const std::string& path) { return StatFollowing(AT_FDCWD, path, path); }
// Whether anything, a dangling link included, is at `name`.
bool ExistsAt(int dir, const std::string& name);

// Opens `name` with `flags` (O_CLOEXEC always added) and `mode` for a file it
// creates, never following a link in `name` ("open"). OpenAt above also
// never blocks on a FIFO; this one leaves blocking to `flags`.
[[nodiscard]] Result<Fd> OpenIn(int dir, const std::string& name, const std::string& shown, int flags,
                                mode_t mode = 0);
// Opens a fixed system path (a device, a file under /proc or /sys) or a
// path the user gave, following links as given unless `flags` hold
// O_NOFOLLOW ("open").
[[nodiscard]] Result<Fd> OpenSystemPath(const std::string& path, int flags, mode_t mode = 0);
// An unnamed file (O_TMPFILE) in the folder `dir`, readable and writable,
// mode `mode` ("create").
[[nodiscard]] Result<Fd> OpenUnnamedIn(int dir, const std::string& shown, mode_t mode = 0600);
// A new file of this process's own (mode 0600, O_EXCL) at `pattern`, whose
// last six characters, "XXXXXX", become the random part of its name; for a
// file system without unnamed files ("createtemp").
[[nodiscard]] Result<Fd> CreateTemp(std::string& pattern);

// unlinkat ("remove"); `folder` removes an empty folder.
[[nodiscard]] Status RemoveAt(int dir, const std::string& name, const std::string& shown, bool folder = false);
// mkdirat ("mkdir"); an existing entry is an error with errnum EEXIST.
[[nodiscard]] Status MakeDirAt(int dir, const std::string& name, mode_t mode, const std::string& shown);
// renameat2 with `flags` (RENAME_NOREPLACE), or renameat(2) for 0, a plain
// rename ("rename").
[[nodiscard]] Status RenameAt(int from_dir, const std::string& from, int to_dir, const std::string& to,
                              unsigned flags, const std::string& shown);
// linkat ("link"); `flags` as linkat takes them (AT_SYMLINK_FOLLOW to link
// what a /proc/self/fd entry stands for).
[[nodiscard]] Status LinkAt(int from_dir, const std::string& from, int to_dir, const std::string& to, int flags,
                            const std::string& shown);
// symlinkat ("symlink") and readlinkat ("readlink").
[[nodiscard]] Status SymlinkAt(const std::string& target, int dir, const std::string& name,
                               const std::string& shown);
[[nodiscard]] Result<std::string> ReadLinkAt(int dir, const std::string& name, const std::string& shown);
// Mode, owner and times of the entry itself, never of what a link points to
// ("chmod", "chown", "utimensat"). A link's mode cannot be set: ChmodAt of a
// link fails with EOPNOTSUPP.
[[nodiscard]] Status ChmodAt(int dir, const std::string& name, mode_t mode, const std::string& shown);
[[nodiscard]] Status ChownAt(int dir, const std::string& name, uid_t uid, gid_t gid, const std::string& shown);
[[nodiscard]] Status SetTimesAt(int dir, const std::string& name, const struct timespec times[2],
                                const std::string& shown);

// Whether the open file `fd`, found in the open folder `folder`, is the
// root of another mount (a file bind-mounted over another). Asked of the two
// descriptors: no name is looked up.
bool MountRootIn(int fd, int folder);

// Whether two stats describe the same file (device and inode).
inline bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The error of a call in `dirfd` that refused `name` (an open, a mkdir); a
// symbolic link in the way is named as such rather than by the errno that
// O_NOFOLLOW, O_EXCL or mkdir gives (ELOOP, ENOTDIR, EEXIST).
[[nodiscard]] Error OpenError(std::string_view op, const std::string& shown, int dirfd, const std::string& name,
                              int err);

}  // namespace vaulton::fs
