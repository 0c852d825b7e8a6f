/*
 * Maps IDs to names and back through the reentrant passwd and group lookups; a missing entry
 * returns zero with a null result, so both are tested, and a failed lookup ends in nullopt just as
 * a missing entry does.
 */
#include "base/owner.hpp"

#include <grp.h>
#include <pwd.h>

#include <vector>

namespace vaulton::owner {

std::optional<std::string> UserName(uid_t uid) {
  struct passwd pw, *found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  // pw_name points into buf, so the name is copied out before the buffer goes.
  return std::string(pw.pw_name);
}

std::optional<std::string> GroupName(gid_t gid) {
  struct group gr, *found = nullptr;
  std::vector<char> buf(16384);
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return std::string(gr.gr_name);
}

std::optional<uid_t> UserId(const std::string& user) {
  struct passwd pw, *found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return pw.pw_uid;
}

std::optional<gid_t> GroupId(const std::string& group) {
  struct group gr, *found = nullptr;
  std::vector<char> buf(16384);
  if (::getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return gr.gr_gid;
}

}  // namespace vaulton::owner
