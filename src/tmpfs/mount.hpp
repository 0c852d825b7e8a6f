// Internals of the tmpfs module, reachable by its tests: the two ways Mount
// gets its directory, and the erase step they and the guardian share.
#pragma once

#include <sys/stat.h>

#include <span>
#include <string>

#include "base/fs.hpp"
#include "tmpfs/tmpfs.hpp"

namespace vaulton::tmpfs {

// The top of a mount: the folder that holds the mount directory, the
// directory's name there, and descriptors of the mount's own top folder and
// of the directory it was made on (the same for kDirectory).
struct Top {
  fs::Fd base;
  std::string name;
  std::string path;  // shown and told to the guardian only
  Kind kind = Kind::kDirectory;
  fs::Fd root;             // every file is made through this; closed once erased
  struct stat made {};     // the directory as created, under the mount
};

// A tmpfs of `sizeMB` mounted on a fresh private directory under `base`.
// Fails with errnum EPERM where mounting is not permitted (ENOSYS where the
// kernel lacks the mount calls), before anything is made; `base` must be a
// folder owned by this user or by root.
[[nodiscard]] Result<SecureMount> MountTmpfs(int sizeMB, const std::string& base, const Announce& announce = {});

// A fresh private directory in the first of `candidates` that belongs to
// this user or to root and is a tmpfs or ramfs with at least `sizeMB` free.
[[nodiscard]] Result<SecureMount> MountInRamDirectory(int sizeMB, std::span<const std::string> candidates,
                                                     const Announce& announce = {});

// Overwrites every regular file below `dir` with zeros and removes every
// entry below it (not `dir` itself), following no symbolic link and entering
// no other file system mounted below it (that is an error). Goes on past
// failures and returns the first.
[[nodiscard]] Status EraseContents(const fs::Dir& dir);

// The guardian's unmount step for the mount directory `dir` of `kind`, known
// only by its path: when it is still a folder of this user named as Mount
// names them, EraseContents, then (for kMount) unmount, detaching lazily
// when the mount is busy, then remove the directory. Never follows a symbolic
// link at `dir`. Goes on past failures and returns the first.
[[nodiscard]] Status Erase(const std::string& dir, Kind kind);

}  // namespace vaulton::tmpfs
