// User and group IDs and the names this machine gives them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace vaulton::owner {

// The user's name, or nullopt where this machine has none for `uid`.
std::optional<std::string> UserName(uid_t uid);
// The group's name, or nullopt where this machine has none for `gid`.
std::optional<std::string> GroupName(gid_t gid);

// The user ID of the name `user`, or nullopt where this machine has none.
std::optional<uid_t> UserId(const std::string& user);
// The group ID of the name `group`, or nullopt where this machine has none.
std::optional<gid_t> GroupId(const std::string& group);

}  // namespace vaulton::owner
