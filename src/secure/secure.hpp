// Secure deletion: files are overwritten (rotating disks) or re-encrypted in
// place under a throw-away key (everything else) before they are removed.
#pragma once

#include <string>

#include "base/error.hpp"

namespace vaulton::secure {

[[nodiscard]] Status DeleteFile(const std::string& path);
[[nodiscard]] Status DeleteFolder(const std::string& path);
// Whether the device holding `path` is a rotating disk; an error when unknown.
[[nodiscard]] Result<bool> IsRotational(const std::string& path);

}  // namespace vaulton::secure
