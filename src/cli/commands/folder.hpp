// Folder flows around the engine (encrypt --folder, decrypt --extract) and
// the RAM-backed decryption mode (decrypt --tmpfs).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "fileglob/fileglob.hpp"
#include "job/job.hpp"
#include "job/run.hpp"
#include "kdf/kdf.hpp"

namespace vaulton::cli {

struct FolderOptions {
  bool Compress = false;
  bool Keep = false;
  bool SecureDelete = false;
  bool HideName = false;
  bool HideFile = false;
  job::Keyfile Keyfile;  // a folder holding it is archived but kept
  // What to leave out: paths inside the folder matching any of these, and
  // the contents of folders tagged as caches. A folder with anything left
  // out is kept.
  std::vector<fileglob::PathPattern> Exclude;
  bool ExcludeCaches = false;
};

// How a sealed folder's run ends: kIncomplete when entries that could not
// be read were left out (the container holds the rest; the run fails).
enum class Sealed { kWhole, kIncomplete };

[[nodiscard]] Result<Sealed> encryptFolder(const std::string& folder, std::span<const uint8_t> keyMaterial,
                                   kdf::Algorithm algorithm, FolderOptions options);
// `into`, when given, is the existing folder the extracted folder is made in
// (otherwise the container's own).
[[nodiscard]] Status decryptAndExtract(const job::Named& path, std::span<const uint8_t> keyMaterial, bool keep,
                                       bool secureDelete, const std::string& into = "");
// The RAM-backed mount's size in MB for these encrypted files: 120% of their
// total, at least 10; an error above 512.
[[nodiscard]] Result<int> calculateTmpfsSizeMB(const std::vector<job::Named>& files);
[[nodiscard]] Status decryptToTmpfs(const std::vector<job::Named>& files, std::span<const uint8_t> keyMaterial);

}  // namespace vaulton::cli
