// A RAM-backed, size-limited directory that lives for one run: decrypted
// files are written only there, and unmounting erases them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vaulton::tmpfs {

// The error of a platform that offers no RAM-backed mount. Callers recognise
// it by its code, Code::kNotSupported, never by its text.
inline constexpr std::string_view kNotSupportedMessage = "tmpfs is not supported on this platform";
Error NotSupported();

// The sizes of a mount, in megabytes of 1,048,576 bytes.
inline constexpr int kMinSizeMB = 10;
inline constexpr int kMaxSizeMB = 512;

// The size a mount needs for containers of `encryptedBytes` bytes in all:
// 120 percent of it in whole megabytes, plus one, at least kMinSizeMB. Exact
// for every input (nothing overflows), so anything too large to hold compares
// above kMaxSizeMB.
uint64_t MountSizeMB(uint64_t encryptedBytes);

// What a mount directory is: a tmpfs of its own mounted on it, or a private
// folder inside a RAM-backed file system that was already there.
enum class Kind { kMount, kDirectory };

// Told of every mount directory before it is created, so that no end of the
// process between its creation and anything else can leave it behind: `watch`
// with its path (an error stops the mount), and `forget` when it was not
// created after all (the name was taken, or creating it failed).
struct Announce {
  std::function<Status(const std::string& dir, Kind kind)> watch;
  std::function<void(const std::string& dir)> forget;
};

// The top of a mount and the folder that holds it, shared by the mount's
// handle and the files being written into it.
struct Top;

// A file being written into a mount under a temporary name, which receives
// its real name only at Place(). Until then (and on every way out without
// Place) it is overwritten with zeros and removed, so content whose
// authenticity is not yet known never shows under a name.
class PendingFile {
 public:
  PendingFile(PendingFile&&) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile();

  // Appends `data`. Failure: "failed to write file: %w".
  [[nodiscard]] Status Write(std::span<const uint8_t> data);
  // Gives the file the relative name `name` inside the mount (missing
  // folders are made 0700) and returns the full path. Empty names, ".",
  // absolute names and names that climb out are refused, and so is a
  // symbolic link on the way. A name that is already taken is refused ("output
  // file already exists: %s"); nothing in the mount is ever replaced.
  [[nodiscard]] Result<std::string> Place(std::string_view name);

 private:
  friend struct SecureMount;
  struct State;
  explicit PendingFile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The handle of one mount. Every file goes in through the descriptor of the
// mount's own top folder, never through its path, which is for showing.
struct SecureMount {
  std::string Path;  // the mount directory
  // Unmounts the mount and erases its contents; may be empty.
  std::function<Status()> unmount;
  std::shared_ptr<Top> top;

  // A new, empty file (0600) at the top of the mount under a temporary
  // name, for content that gets its name only once it is complete.
  // Failure: "failed to write file: %w".
  [[nodiscard]] Result<PendingFile> CreatePending() const;

  // Runs the unmount operation once; later calls, and a mount without one,
  // do nothing.
  [[nodiscard]] Status Unmount();
};

// Creates a mounted, empty, private (0700) directory in RAM of at least
// `sizeMB` megabytes (1 MB = 1,048,576 bytes). As root it is a tmpfs of its
// own (nosuid, nodev, noexec) on a fresh directory under $XDG_RUNTIME_DIR,
// when that folder belongs to this user or to root, else under /tmp; where
// mounting is not permitted, a fresh private directory inside a tmpfs or
// ramfs the user already has ($XDG_RUNTIME_DIR on the same terms, then
// /dev/shm) with enough free space. The mount is made on the descriptor of
// the directory that was created, and the name is checked to lead to it
// afterwards, so a directory swapped for a link or another folder meanwhile
// fails the mount rather than redirecting it. The unmount operation
// overwrites every file with zeros, removes it, unmounts and removes the
// directory; it fails, and says what is left, when any of that did not happen.
[[nodiscard]] Result<SecureMount> Mount(int sizeMB, const Announce& announce = {});

}  // namespace vaulton::tmpfs
