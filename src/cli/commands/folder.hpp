// Folder flows around the engine (encrypt --folder, decrypt --extract) and
// the RAM-backed decryption mode (decrypt --tmpfs).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "base/error.hpp"
#include "fileglob/fileglob.hpp"
#include "job/job.hpp"
#include "job/run.hpp"
#include "kdf/kdf.hpp"

namespace vaulton::cli {

struct FolderOptions {
  archive::Compression Compress;
  bool Keep = false;
  bool SecureDelete = false;
  bool HideName = false;
  bool HideFile = false;
  job::Keyfile Keyfile;  // a folder holding it is archived but kept
  // The container's path (-o); empty: beside the folder; "-": standard
  // output, and the folder is then kept.
  std::string Output;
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
// `into`, when given, is the existing folder the archive's entries are
// placed in, each under its own name (otherwise they go into a new folder
// beside the container). With `include`, only the entries matching one of
// the patterns (or below a folder that does) are extracted, and the
// container is always kept.
[[nodiscard]] Status decryptAndExtract(const job::Named& path, std::span<const uint8_t> keyMaterial, bool keep,
                                       bool secureDelete, const std::string& into = "",
                                       const std::vector<fileglob::PathPattern>& include = {});
// The RAM-backed mount's size in MB for these encrypted files: 120% of their
// total, at least 10; an error above 512.
[[nodiscard]] Result<int> calculateTmpfsSizeMB(const std::vector<job::Named>& files);
[[nodiscard]] Status decryptToTmpfs(const std::vector<job::Named>& files, std::span<const uint8_t> keyMaterial);

}  // namespace vaulton::cli
