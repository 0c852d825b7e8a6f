// Secure deletion: files are overwritten (rotating disks) or re-encrypted in
// place under a throw-away key (everything else) before they are removed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"

namespace vaulton::secure {

// What a secure deletion did besides overwriting and removing.
struct Outcome {
  // One line for each file that was removed without being overwritten, and
  // why: other hard links still name it, and its contents are theirs too.
  std::vector<std::string> notOverwritten;
  // Entries DeleteContents left in place because its `take` refused them
  // (the folders holding them stay too).
  size_t left = 0;

  bool Overwritten() const { return notOverwritten.empty(); }
};

// One file: a regular file is overwritten and removed; a symbolic link is
// removed (its target is left alone); anything else is refused.
[[nodiscard]] Result<Outcome> DeleteFile(const std::string& path);
// DeleteFile of the entry `name` in the open folder `folder`, which must
// still be the file `expected` describes (device and inode): it is opened
// once through the folder, overwritten through that descriptor and removed
// through the folder; `shown` names it in messages.
[[nodiscard]] Result<Outcome> DeleteFileAt(const fs::Dir& folder, const std::string& name, const std::string& shown,
                                           const struct stat& expected);
// A folder tree in one pass, never following a link: each regular file is
// overwritten when met and every entry removed after its contents. FIFOs,
// sockets and devices inside are removed without overwriting. Stops at the
// first failure.
[[nodiscard]] Result<Outcome> DeleteFolder(const std::string& path);
// What DeleteFolder does to the contents of the open folder `dir`, for the
// entries `take` accepts (see fs::Only); `dir` itself stays, its name is
// the caller's to remove.
[[nodiscard]] Result<Outcome> DeleteContents(const fs::Dir& dir, const std::function<bool(const fs::Entry&)>& take);
// Whether the device holding `path` is a rotating disk; an error when unknown.
[[nodiscard]] Result<bool> IsRotational(const std::string& path);

}  // namespace vaulton::secure
