// The encryption engine: v6 containers in memory, files on disk with atomic
// output, and the hash registry. The container layout is described in
// docs/format.md.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "kdf/kdf.hpp"
#include "memzero/memzero.hpp"

namespace vaulton::crypto {

using memzero::SecretBytes;

// The single failure message of opening, after the size test.
inline constexpr std::string_view kDecryptFailed = "decryption failed (wrong password or tampered file)";
inline constexpr std::string_view kTooSmall = "encrypted file is too small or corrupted";
// The smallest container: empty content, 64-byte header.
inline constexpr size_t kMinContainerSize = 156;

struct DecryptResult {
  SecretBytes Plaintext;
  std::string Filename;
};

struct FileOptions {
  bool DeleteOriginal = false;
  bool SecureDelete = false;
};

// ---- containers in memory ----

// Seals `content` under `name` (may be empty) into a complete v6 container.
[[nodiscard]] Result<SecretBytes> encryptV6(std::span<const uint8_t> content,
                                            std::span<const uint8_t> key_material,
                                            kdf::Algorithm algorithm, std::string_view name);

// Size test, then decryptV6. Errors carry Code::kTooSmall or Code::kDecryptFailed.
[[nodiscard]] Result<DecryptResult> decryptBytes(std::span<const uint8_t> container,
                                                 std::span<const uint8_t> key_material);
[[nodiscard]] Result<DecryptResult> decryptV6(std::span<const uint8_t> container,
                                              std::span<const uint8_t> key_material);
// decryptBytes on a container it may overwrite: the content is opened where
// it lies, so the plaintext costs no second buffer.
[[nodiscard]] Result<DecryptResult> decryptOwned(SecretBytes container, std::span<const uint8_t> key_material);

// The file-name rules of stored names (null byte, separators, "..",
// surrounding white space, empty, reserved device names).
[[nodiscard]] Status validateFilename(std::string_view name);
bool isWindowsReservedFilename(std::string_view name);

void ZeroBytes(std::span<uint8_t> buffer);

// ---- files on disk ----

// The outcome of one file operation: the output path is set on success,
// and also next to the error when only the removal of the input failed.
struct FileResult {
  std::string outputPath;
  Status status;
};

// Encrypts one regular file into a container next to it, streamed, so that
// memory does not grow with the file. An empty output name gives the input's
// stem with ".vtn".

[[nodiscard]] FileResult EncryptFileWithOptions(const std::string& input,
                                                std::span<const uint8_t> key_material,
                                                kdf::Algorithm algorithm, FileOptions options,
                                                const std::string& output_name);

// Decrypts one container file next to itself under its stored name (or the
// name derived from the input path); the tag is verified before the output
// gets its name.
[[nodiscard]] FileResult DecryptFile(const std::string& input, std::span<const uint8_t> key_material,
                                     FileOptions options);

// Reads one container file and opens it in memory, writing nothing.
[[nodiscard]] Result<DecryptResult> decryptData(const std::string& path,
                                                std::span<const uint8_t> key_material);

// Writes `data` to a new file at `path` through an exclusive ".vaulton-tmp-*"
// file in the same folder: sync, no-replace rename, folder sync. Never
// replaces an existing file.
[[nodiscard]] Status WriteFileAtomic(const std::string& path, std::span<const uint8_t> data,
                                     unsigned mode);

[[nodiscard]] Status deleteFile(const std::string& path, bool secure);
[[nodiscard]] Status deleteFolder(const std::string& path, bool secure);

std::string getBasenameWithoutExtension(std::string_view path);

// ---- hashing ----

// Digest of the file as lower-case hex; the name is matched without regard to case.
[[nodiscard]] Result<std::string> HashFile(const std::string& path, std::string_view algorithm);

// Usable names in ascending byte order.
std::vector<std::string> GetAvailableHashes();

// True for md4, md5 and sha1.
bool IsWeakHash(std::string_view name);

}  // namespace vaulton::crypto
