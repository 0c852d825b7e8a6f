// Internals of secure deletion, visible to the module's own files and tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace vaulton::secure {

// Every overwrite, read and write goes through one buffer of this size.
inline constexpr size_t kChunkSize = 65536;

// Three flushed passes over the whole file (0x00, 0xFF, random), then removal.
[[nodiscard]] Status secureDeleteHDD(const std::string& path);

// In-place AES-256-CTR encryption under a throw-away key and counter block,
// one flush, then removal.
[[nodiscard]] Status secureDeleteSSD(const std::string& path);

// Writes `size` bytes of `value` from the start of the open file `fd`.
[[nodiscard]] Status overwriteWith(int fd, uint64_t size, uint8_t value, const std::string& path);

// Writes `size` random bytes from the start of the open file `fd`.
[[nodiscard]] Status overwriteWithRandom(int fd, uint64_t size, const std::string& path);

// The rotational test against a sysfs tree rooted at `sysfs` ("/sys" normally)
// for the block device with the given numbers.
[[nodiscard]] Result<bool> isRotationalDevice(const std::string& sysfs, unsigned major_num,
                                              unsigned minor_num);

}  // namespace vaulton::secure
