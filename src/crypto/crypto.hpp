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
#include "secure/secure.hpp"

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

// ---- containers as streams ----

// Gives the next bytes of a stream into `out` (up to its size) and their
// count; 0 only at the end. A short count is no end: the caller asks again.
using ByteSource = std::function<Result<size_t>(std::span<uint8_t> out)>;
// Takes the next bytes of a stream, all of them, or fails.
using ByteSink = std::function<Status(std::span<const uint8_t>)>;

// Content is streamed in pieces of this size (a multiple of the AES block).
inline constexpr size_t kStreamPieceSize = size_t{1} << 20;

// Opens a container that a source gives piece by piece, in constant memory.
// Open reads the front (at most 604 bytes), checks the size, opens the
// length block and the header and derives the content key, so a stream that
// is no container fails after its first bytes. Read then gives the
// plaintext in order; the final piece only once the tag has matched, and an
// empty piece at the end. Every piece before the final one is unverified:
// nothing of it may be used or shown before the end has been reached.
class ContainerReader {
 public:
  // Fails with Code::kTooSmall for a stream under 156 bytes and with
  // Code::kDecryptFailed for every other fault of the container; the
  // source's own errors come back unchanged.
  [[nodiscard]] static Result<ContainerReader> Open(ByteSource source, std::span<const uint8_t> key_material);
  ContainerReader(ContainerReader&&) noexcept;
  ContainerReader& operator=(ContainerReader&&) = delete;
  ~ContainerReader();  // wipes the buffer of opened pieces

  // The stored name; empty when the container carries none.
  const std::string& Filename() const;
  // Where the sealed content begins in the container.
  uint64_t ContentOffset() const;

  // The next piece of plaintext, valid until the next call; empty at the
  // end, which is reached only once the tag has matched.
  [[nodiscard]] Result<std::span<const uint8_t>> Read();
  // Hands every remaining piece to `sink`; Ok once the tag has matched. The
  // sink's first failure ends it and is returned unchanged.
  [[nodiscard]] Status ReadAll(const ByteSink& sink);
  // Opens the content once more from `sealed_content`, a source that gives
  // the same container's bytes from ContentOffset() on (a copy of them),
  // without deriving the keys again.
  [[nodiscard]] Status Restart(ByteSource sealed_content);

 private:
  struct State;
  explicit ContainerReader(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// Seals content of a size not known in advance into a sink, byte for byte
// the container encryptV6 makes of the whole content with the same random
// draws, in constant memory. Nothing reaches the sink before the first
// piece is sealed (or Finish), and the tag is the last thing it gets: a
// stream cut short by a failure never opens as a container. The first
// failure is kept; the calls after it return it and write nothing.
class ContainerSealer {
 public:
  // Draws the randomness and derives the keys as encryptV6 does; its errors.
  [[nodiscard]] static Result<ContainerSealer> Start(std::span<const uint8_t> key_material, kdf::Algorithm algorithm,
                                                     std::string_view name, ByteSink sink);
  ContainerSealer(ContainerSealer&&) noexcept;
  ContainerSealer& operator=(ContainerSealer&&) = delete;
  ~ContainerSealer();

  // Takes the next content; a full piece is sealed and handed to the sink
  // once more follows. The content-size limit of one container applies to
  // the running total. The sink's failures come back unchanged.
  [[nodiscard]] Status Write(std::span<const uint8_t> piece);
  // Seals the last piece and hands it on, then the tag.
  [[nodiscard]] Status Finish();
  // The content taken so far.
  uint64_t ContentSize() const;

 private:
  struct State;
  explicit ContainerSealer(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// Opens the container that `source` gives and hands its plaintext to `sink`
// only once its tag has matched, in constant memory, writing no plaintext
// anywhere. Pass one reads the whole container, copying the ciphertext (not
// secret) to a private unnamed file in $TMPDIR (default /tmp), and checks the
// tag; pass two opens that copy, which no other process can change, into the
// sink, checking the tag again. Every failure of pass one (the errors of
// ContainerReader, the source's, "failed to spool ciphertext: %w") comes
// before the sink gets anything. The sink's failure is returned unchanged.
[[nodiscard]] Status DecryptVerified(ByteSource source, std::span<const uint8_t> key_material, const ByteSink& sink);

// A source that reads the descriptor (a pipe, standard input) to its end;
// a failure reads "read <what>: <reason>".
ByteSource FdSource(int fd, std::string what);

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
using PlaintextSink = ByteSink;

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

// Opens the container file `input` (the checks and errors of decryptData)
// and reads its content twice through the same descriptor, deriving the keys
// once: pass one hands the plaintext to `verify` and checks the tag; then
// `use` gets the reader, started again at the content, to pull it once more
// with Read(), whose end checks the tag again (a file rewritten in place
// meanwhile fails there; one renamed or replaced is not read again). Returns
// the first failure of pass one, else `use`'s outcome.
[[nodiscard]] Status DecryptFileTwice(const std::string& input, std::span<const uint8_t> key_material,
                                      const ByteSink& verify, const std::function<Status(ContainerReader&)>& use);

// DecryptVerified over the container file `input`, with the checks and
// errors of decryptData.
[[nodiscard]] Status DecryptFileVerified(const std::string& input, std::span<const uint8_t> key_material,
                                         const ByteSink& sink);

// Reads one container file and opens it in memory, writing nothing.
[[nodiscard]] Result<DecryptResult> decryptData(const std::string& path,
                                                std::span<const uint8_t> key_material);

// Writes `data` to a new file at `path` through an unnamed file (or, where
// the file system has none, an exclusive ".vaulton-tmp-*" file) in the same
// folder: sync, no-replace link or rename, folder sync. Never replaces an
// existing file.
[[nodiscard]] Status WriteFileAtomic(const std::string& path, std::span<const uint8_t> data,
                                     unsigned mode);

// Removes a file or a folder tree, plainly or by secure deletion; the
// outcome names what secure deletion removed without overwriting.
[[nodiscard]] Result<secure::Outcome> deleteFile(const std::string& path, bool secure);
[[nodiscard]] Result<secure::Outcome> deleteFolder(const std::string& path, bool secure);

std::string getBasenameWithoutExtension(std::string_view path);

// ---- hashing ----

// Digest of the file as lower-case hex; the name is matched without regard to case.
[[nodiscard]] Result<std::string> HashFile(const std::string& path, std::string_view algorithm);

// Usable names in ascending byte order.
std::vector<std::string> GetAvailableHashes();

// True for md4, md5 and sha1.
bool IsWeakHash(std::string_view name);

}  // namespace vaulton::crypto
