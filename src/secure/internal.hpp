// Internals of secure deletion, visible to the module's own files and tests.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/fs.hpp"

namespace vaulton::secure {

// Every overwrite, read and write goes through one buffer of this size.
inline constexpr size_t kChunkSize = 65536;

// Opens the file `name` in `dirfd` itself, never a link's target, and never
// blocks on a pipe; `st` gets the opened file's information. Anything but a
// regular file is refused, so no device is ever overwritten. Failure: "failed
// to open file for secure deletion: %w".
[[nodiscard]] Result<fs::Fd> openForDeletion(int dirfd, const std::string& name, const std::string& shown, int mode,
                                             struct stat* st);

// The method for rotating disks, on the file open for writing: three flushed
// passes over its first `size` bytes (0x00, 0xFF, random).
[[nodiscard]] Status overwriteHDD(int fd, uint64_t size, const std::string& path);

// The method for everything else, on the file open for reading and writing:
// its first `size` bytes encrypted in place with AES-256-CTR under a
// throw-away key and counter block, one flush.
[[nodiscard]] Status overwriteSSD(int fd, uint64_t size, const std::string& path);

// Closes the overwritten file; a failure of close(2) is the deletion's failure.
[[nodiscard]] Status closeFile(fs::Fd& fd, const std::string& path);

// Removes the file `name` from the folder `dirfd`.
[[nodiscard]] Status removeAt(int dirfd, const std::string& name, const std::string& shown);

// Writes `size` bytes of `value` from the start of the open file `fd`.
[[nodiscard]] Status overwriteWith(int fd, uint64_t size, uint8_t value, const std::string& path);

// Writes `size` random bytes from the start of the open file `fd`.
[[nodiscard]] Status overwriteWithRandom(int fd, uint64_t size, const std::string& path);

// The rotational test against a sysfs tree rooted at `sysfs` ("/sys" normally)
// for the block device with the given numbers.
[[nodiscard]] Result<bool> isRotationalDevice(const std::string& sysfs, unsigned major_num,
                                              unsigned minor_num);

}  // namespace vaulton::secure
