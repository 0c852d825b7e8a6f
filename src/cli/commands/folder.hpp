// Folder flows around the engine (encrypt --folder, decrypt --extract) and
// the RAM-backed decryption mode (decrypt --tmpfs).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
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
  // The container's path (-o); empty: beside the folder; "-": standard
  // output, and the folder is then kept.
  std::string Output;
};

[[nodiscard]] Status encryptFolder(const std::string& folder, std::span<const uint8_t> keyMaterial,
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
