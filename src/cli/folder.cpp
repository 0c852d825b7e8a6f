// encrypt --folder and decrypt --extract: a folder travels as one tar
// archive sealed into one container.
#include "cli/folder.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "archive/archive.hpp"
#include "base/path.hpp"
#include "cli/conceal.hpp"
#include "crypto/crypto.hpp"
#include "format/format.hpp"

namespace vaulton::cli {
namespace {

bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Gives the buffer's storage back now; the allocator wipes it on the way.
void Release(memzero::SecretBytes& b) { memzero::SecretBytes().swap(b); }

void TrimSuffix(std::string& s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.resize(s.size() - suffix.size());
}

// The directory an encrypted folder file unpacks into.
Result<std::string> ExtractionDir(const std::string& encrypted, const std::string& stored) {
  std::string dir;
  if (!stored.empty()) {
    std::string name = stored;
    TrimSuffix(name, ".gz");
    TrimSuffix(name, ".tar");
    if (name.empty())
      return Errorf("invalid archive filename in header: {} (cannot determine extraction directory)", Quote(stored));
    dir = path::Join(path::Dir(encrypted), name);
  } else {
    dir = encrypted;
    TrimSuffix(dir, ".vtn");
    TrimSuffix(dir, ".tar.gz");
    TrimSuffix(dir, ".tar");
    // A file named only by its suffixes (".vtn", ".tar.vtn") leaves nothing
    // of its own name: extracting into "" would spill into the working
    // directory, so it is treated like a name equal to the file's own.
    if (dir.empty() || dir.ends_with('/')) return encrypted + "_extracted";
  }
  auto absDir = path::Abs(dir);
  auto absFile = path::Abs(encrypted);
  if (absDir && absFile && *absDir == *absFile) return encrypted + "_extracted";
  return dir;
}

}  // namespace

Status encryptFolder(const std::string& folder, std::span<const uint8_t> keyMaterial, kdf::Algorithm algorithm,
                     FolderOptions options) {
  const std::string clean = path::Clean(folder);
  struct stat st;
  if (::lstat(clean.c_str(), &st) != 0) return Fail(Wrap("failed to access folder", SysError("lstat", clean, errno)));
  if (S_ISLNK(st.st_mode)) return Errorf("cannot encrypt symbolic link: {} (resolve it first)", clean);
  if (!S_ISDIR(st.st_mode)) return Errorf("not a directory: {}", clean);

  format::Info(fmt::format("Creating tar archive from folder: {}", clean));
  auto tar = archive::CreateTar(clean, options.Compress);
  if (!tar) return Fail(Wrap("failed to create tar archive", tar.error()));
  format::Info(fmt::format("Archive created: {} bytes{}", tar->size(), options.Compress ? " (compressed)" : ""));

  const std::string suffix = options.Compress ? ".tar.gz" : ".tar";
  std::string output;
  std::string stored;
  if (!options.HideName) {
    output = clean + suffix + ".vtn";
    if (Exists(output)) return Errorf("output file already exists: {} (rename or move it before encrypting)", output);
  } else {
    // Its message already reads "failed to generate random filename: ...".
    VTN_ASSIGN_OR_RETURN(std::string random, generateRandomFilename());
    output = path::Join(path::Dir(clean), random);
    if (Exists(output)) return Errorf("output file already exists: {}", output);
    stored = path::Base(clean) + suffix;
  }

  format::Info("Encrypting archive...");
  auto sealed = crypto::encryptV6(*tar, keyMaterial, algorithm, stored);
  if (!sealed) return Fail(Wrap("failed to encrypt archive", sealed.error()));
  if (auto s = crypto::WriteFileAtomic(output, *sealed, 0600); !s)
    return Fail(Wrap("failed to write encrypted file", s.error()));
  Release(*tar);
  Release(*sealed);

  const bool stealth = options.HideName && options.HideFile;
  bool hideFailed = false;
  if (options.HideFile) {
    HideResult hidden = hideOutputFile(output);
    if (!hidden.status) {
      if (stealth)
        return Errorf("stealth mode failed: {} (original folder kept, encrypted file visible at {})",
                      hidden.status.error().message, output);
      format::Warning(fmt::format("Failed to hide file: {} (original folder kept)", hidden.status.error().message));
      hideFailed = true;
    } else {
      output = hidden.path;
    }
  }

  const std::string_view name = kdf::String(algorithm);
  if (stealth) {
    format::Success(fmt::format("Encrypted to {} [{}] (stealth mode)", output, name));
  } else {
    std::string line = fmt::format("Encrypted folder to: {} [{}]", output, name);
    if (options.HideName) line += " (filename hidden)";
    if (options.HideFile && !hideFailed) line += " (file hidden)";
    format::Success(line);
  }

  if (hideFailed) {
    format::Info("Original folder kept (file hiding failed)");
    return Errorf("encryption succeeded but --hide-file failed (encrypted file visible at {})", output);
  }
  if (options.Keep) {
    format::Info("Original folder kept");
  } else if (auto s = crypto::deleteFolder(clean, options.SecureDelete); !s) {
    format::Warning(fmt::format("Failed to delete original folder: {}", s.error().message));
  } else {
    format::Info(options.SecureDelete ? "Original folder securely deleted" : "Original folder deleted");
  }
  return Ok();
}

Status decryptAndExtract(const std::string& path, std::span<const uint8_t> keyMaterial, bool keep,
                         bool secureDelete) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(Wrap("failed to access file", SysError("lstat", path, errno)));

  format::Info(fmt::format("Decrypting archive: {}", path));
  auto opened = crypto::decryptData(path, keyMaterial);
  if (!opened) return Fail(Wrap("failed to decrypt", opened.error()));
  // opened->Plaintext wipes itself on every return from here on.
  if (!archive::IsTarArchive(opened->Plaintext))
    return Errorf("decrypted data is not a tar archive. Use regular decrypt without --extract");

  VTN_ASSIGN_OR_RETURN(std::string dir, ExtractionDir(path, opened->Filename));
  if (Exists(dir)) return Errorf("extraction path already exists: {} (rename or move it before extracting)", dir);

  format::Info(fmt::format("Extracting to: {}", dir));
  auto skipped = archive::ExtractTar(opened->Plaintext, dir);
  Release(opened->Plaintext);
  if (!skipped) return Fail(Wrap("failed to extract archive", skipped.error()));
  if (*skipped > 0)
    format::Warning(
        fmt::format("{} entries were skipped during extraction (symlinks or special files not supported)", *skipped));
  format::Success(fmt::format("Extracted archive to: {}", dir));

  if (keep) {
    format::Info("Encrypted file kept");
  } else if (auto s = crypto::deleteFile(path, secureDelete); !s) {
    format::Warning(fmt::format("Failed to delete encrypted file: {}", s.error().message));
  } else {
    format::Info(secureDelete ? "Encrypted file securely deleted" : "Encrypted file deleted");
  }
  return Ok();
}

}  // namespace vaulton::cli
