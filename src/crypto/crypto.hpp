// The encryption engine: v6 containers in memory, files on disk with atomic
// output, and the hash registry. The container layout is described in
// docs/format.md.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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

// Receives a container's plaintext piece by piece, in order, before the tag
// has been checked.
using PlaintextSink = std::function<Status(std::span<const uint8_t>)>;

// Opens the container file `input` piece by piece (memory does not grow with
// it), handing each piece of plaintext to `sink`, and returns the stored name
// (possibly empty) once the tag has matched. What the sink got must not be
// used or shown before this has succeeded. The errors of opening are those of
// decryptData; the first failure of the sink ends the run and is returned
// unchanged.
[[nodiscard]] Result<std::string> DecryptFileToSink(const std::string& input,
                                                    std::span<const uint8_t> key_material,
                                                    const PlaintextSink& sink);

// Decrypts the container file `input`, streamed, into a new file at `output`
// (mode 0600) written as WriteFileAtomic writes, which gets its name only
// after the tag has matched. The errors of opening are those of decryptData
// and come first: a failure to write is reported only for an intact
// container, as "<write_failed>: %w" with the error WriteFileAtomic would give.
[[nodiscard]] Status DecryptFileTo(const std::string& input, std::span<const uint8_t> key_material,
                                   const std::string& output, std::string_view write_failed);

// Seals content that arrives in pieces, of a size not known in advance (a
// folder archive as it is built), into a new container file, byte for byte
// the container encryptV6 makes of the whole content with the same random
// draws. Memory does not grow with the content. The first failure is kept:
// the pieces after it are only counted, and Commit reports it.
class ContainerWriter {
 public:
  // Draws the randomness and derives the keys as encryptV6 does, then
  // creates the temporary file (mode 0600) in `folder` and writes the front
  // of the container into it.
  static ContainerWriter Start(std::span<const uint8_t> key_material, kdf::Algorithm algorithm,
                               std::string_view name, const std::string& folder);
  ContainerWriter(ContainerWriter&&) noexcept;
  ContainerWriter& operator=(ContainerWriter&&) = delete;
  ~ContainerWriter();  // removes the temporary file unless Commit() succeeded

  // Seals and writes the next piece. The content-size limit of one
  // container is enforced on the running total.
  void Write(std::span<const uint8_t> piece);

  // The two ways a container can fail: sealing (the errors of encryptV6)
  // and writing (those of WriteFileAtomic). At most one of them fails.
  struct Outcome {
    Status sealed;
    Status written;
  };
  // Seals the end, writes the tag and gives the file the name `target`
  // (never replacing an existing file), then flushes the folder.
  [[nodiscard]] Outcome Commit(const std::string& target);

 private:
  struct State;
  explicit ContainerWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Reads one container file and opens it in memory, writing nothing.
[[nodiscard]] Result<DecryptResult> decryptData(const std::string& path,
                                                std::span<const uint8_t> key_material);

// Writes `data` to a new file at `path` through an unnamed file (or, where
// the file system has none, an exclusive ".vaulton-tmp-*" file) in the same
// folder: sync, no-replace link or rename, folder sync. Never replaces an
// existing file.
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
