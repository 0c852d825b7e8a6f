// A RAM-backed, size-limited directory that lives for one run: decrypted
// files are written only there, and unmounting erases them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vaulton::tmpfs {

// The error of a platform that offers no RAM-backed mount. Callers recognise
// it by its code, Code::kNotSupported, never by its text.
inline constexpr std::string_view kNotSupportedMessage = "tmpfs is not supported on this platform";
Error NotSupported();

// The handle of one mount.
struct SecureMount {
  std::string Path;  // the mount directory
  // Unmounts the mount and erases its contents; may be empty.
  std::function<Status()> unmount;

  // Writes `data` to the relative file name `name` inside the mount (0600;
  // missing directories 0700) and returns the full path. Empty names, ".",
  // absolute names and names that climb out are refused.
  [[nodiscard]] Result<std::string> WriteFile(std::string_view name, std::span<const uint8_t> data) const;

  // Runs the unmount operation once; later calls, and a mount without one,
  // do nothing.
  [[nodiscard]] Status Unmount();
};

// Creates a mounted, empty, private (0700) directory in RAM of at least
// `sizeMB` megabytes (1 MB = 1,048,576 bytes). As root it is a tmpfs of its
// own (nosuid, nodev, noexec) on a fresh directory under $XDG_RUNTIME_DIR or
// /tmp; where mounting is not permitted, a fresh private directory inside a
// tmpfs or ramfs the user already has ($XDG_RUNTIME_DIR, then /dev/shm) with
// enough free space. The unmount operation overwrites every file with zeros,
// removes it, unmounts and removes the directory.
[[nodiscard]] Result<SecureMount> Mount(int sizeMB);

}  // namespace vaulton::tmpfs
