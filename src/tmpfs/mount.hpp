// Internals of the tmpfs module, reachable by its tests: the two ways Mount
// gets its directory, and the erase step they share.
#pragma once

#include <span>
#include <string>

#include "tmpfs/tmpfs.hpp"

namespace vaulton::tmpfs {

// A tmpfs of `sizeMB` mounted on a fresh private directory under `base`.
// Fails with errnum EPERM where mounting is not permitted.
[[nodiscard]] Result<SecureMount> MountTmpfs(int sizeMB, const std::string& base);

// A fresh private directory in the first of `candidates` that is a tmpfs or
// ramfs with at least `sizeMB` free.
[[nodiscard]] Result<SecureMount> MountInRamDirectory(int sizeMB, std::span<const std::string> candidates);

// Overwrites every regular file below `dir` with zeros and removes every
// entry below it (not `dir` itself), following no symbolic link. Goes on
// past failures and returns the first.
[[nodiscard]] Status EraseContents(const std::string& dir);

// EraseContents, then removes `dir` itself (which must not be a link). For a
// mount's directory that is still mounted, the last step fails with EBUSY.
[[nodiscard]] Status EraseTree(const std::string& dir);

}  // namespace vaulton::tmpfs
