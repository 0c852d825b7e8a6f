// Internals of the tmpfs module, reachable by its tests: the two ways Mount
// gets its directory, and the erase step they and the guardian share.
#pragma once

#include <span>
#include <string>

#include "tmpfs/tmpfs.hpp"

namespace vaulton::tmpfs {

// A tmpfs of `sizeMB` mounted on a fresh private directory under `base`.
// Fails with errnum EPERM where mounting is not permitted.
[[nodiscard]] Result<SecureMount> MountTmpfs(int sizeMB, const std::string& base, const Announce& announce = {});

// A fresh private directory in the first of `candidates` that is a tmpfs or
// ramfs with at least `sizeMB` free.
[[nodiscard]] Result<SecureMount> MountInRamDirectory(int sizeMB, std::span<const std::string> candidates,
                                                     const Announce& announce = {});

// Overwrites every regular file below `dir` with zeros and removes every
// entry below it (not `dir` itself), following no symbolic link. Goes on
// past failures and returns the first.
[[nodiscard]] Status EraseContents(const std::string& dir);

// The unmount step of a mount directory of `kind`: EraseContents, then (for
// kMount) unmount, detaching lazily when the mount is busy, then remove the
// directory. Never follows a symbolic link at `dir`. Goes on past failures
// and returns the first.
[[nodiscard]] Status Erase(const std::string& dir, Kind kind);
// EraseContents, then removes `dir` itself (which must not be a link). For a
// mount's directory that is still mounted, the last step fails with EBUSY.
[[nodiscard]] Status EraseTree(const std::string& dir);

}  // namespace vaulton::tmpfs
