// The container codec: v6 containers in memory and as streams over a source
// and a sink, and the hash registry; it knows no paths of containers. The container layout is described in
// docs/format.md.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "kdf/kdf.hpp"
#include "memzero/memzero.hpp"
#include "secure/secure.hpp"

namespace vaulton::container {

using memzero::SecretBytes;

// The single failure message of opening, after the size test and until
// the length block and the header have opened: a wrong key and a damaged
// front read alike.
inline constexpr std::string_view kDecryptFailed = "decryption failed (wrong password or tampered file)";
// Once the length block and the header have opened under keys derived from
// the key material, the key is right: a content whose tag then fails was
// damaged or changed.
inline constexpr std::string_view kDamaged =
    "the key is right, but the content fails its check: the file is damaged or was changed";
inline constexpr std::string_view kTooSmall = "encrypted file is too small or corrupted";
// The smallest container: empty content, 64-byte header.
inline constexpr size_t kMinContainerSize = 156;

struct DecryptResult {
  SecretBytes Plaintext;
  std::string Filename;
};

// ---- containers in memory ----
// The reader and the sealer below, run over a span: the same format, the
// same checks and errors.

// Seals `content` under `name` (may be empty) into a complete v6 container.
[[nodiscard]] Result<SecretBytes> encryptV6(std::span<const uint8_t> content,
                                            std::span<const uint8_t> key_material,
                                            kdf::Algorithm algorithm, std::string_view name);

// Opens a complete container. Errors carry Code::kTooSmall, Code::kDecryptFailed
// or Code::kDamaged.
[[nodiscard]] Result<DecryptResult> decryptBytes(std::span<const uint8_t> container,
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

// The bytes of `bytes`, which must outlive the source, as a source.
ByteSource SpanSource(std::span<const uint8_t> bytes);

// Content is streamed in pieces of this size (a multiple of the AES block).
inline constexpr size_t kStreamPieceSize = size_t{1} << 20;

// One piece of a stream in a buffer of its own, for callers that move the
// buffers from stage to stage (a reader, the cipher, a writer, each on a
// thread of its own) rather than copy them: `size` bytes at the front of
// `bytes`; `last` marks the final piece of the stream, which a sealed stream
// follows with its 16-byte tag, kept in `bytes` right after those bytes.
struct Piece {
  // The room a piece needs: a whole piece and a tag.
  static constexpr size_t kTagRoom = 16;
  static constexpr size_t kRoom = kStreamPieceSize + kTagRoom;
  SecretBytes bytes = SecretBytes(kRoom);
  size_t size = 0;
  bool last = false;

  std::span<uint8_t> content() { return std::span(bytes).first(size); }
  std::span<const uint8_t> content() const { return std::span(bytes).first(size); }
  // A sealed piece as it goes out: its bytes, then, after the last one, the tag.
  std::span<const uint8_t> sealed() const { return std::span(bytes).first(size + (last ? kTagRoom : 0)); }
};

// Opens a container that a source gives piece by piece, in constant memory:
// the one way a container is opened.
// Open reads the front (at most 604 bytes), checks the size, opens the
// length block and the header and derives the content key, so a stream that
// is no container fails after its first bytes. Read then gives the
// plaintext in order; the final piece only once the tag has matched, and an
// empty piece at the end. Every piece before the final one is unverified:
// nothing of it may be used or shown before the end has been reached.
class ContainerReader {
 public:
  // Fails with Code::kTooSmall for a stream under 156 bytes and with
  // Code::kDecryptFailed for every other fault of the container's front
  // (a wrong key, a damaged length block or header, a stored parameter that
  // cannot be used, a content key that cannot be derived); the source's own
  // errors come back unchanged.
  [[nodiscard]] static Result<ContainerReader> Open(ByteSource source, std::span<const uint8_t> key_material);
  ContainerReader(ContainerReader&&) noexcept;
  ContainerReader& operator=(ContainerReader&&) = delete;
  ~ContainerReader();  // wipes the buffer of opened pieces

  // The stored name; empty when the container carries none.
  const std::string& Filename() const;
  // Where the sealed content begins in the container.
  uint64_t ContentOffset() const;

  // The next piece of plaintext, valid until the next call; empty at the
  // end, which is reached only once the tag has matched. A tag that does
  // not match fails with Code::kDamaged: the front opened, so the key is
  // right and the content (or its nonce, or its length) is not.
  [[nodiscard]] Result<std::span<const uint8_t>> Read();
  // Hands every remaining piece to `sink`; Ok once the tag has matched. The
  // sink's first failure ends it and is returned unchanged.
  [[nodiscard]] Status ReadAll(const ByteSink& sink);
  // Opens the content once more from `sealed_content`, a source that gives
  // the same container's bytes from ContentOffset() on (a copy of them),
  // without deriving the keys again.
  [[nodiscard]] Status Restart(ByteSource sealed_content);

  // Read in two halves, for a caller that reads on one thread and opens on
  // another. ReadSealed fills `piece` with the next sealed piece from the
  // source (a whole piece, else the last one, its tag after it: `last`);
  // OpenSealed opens it in place, and the last one only once its tag has
  // matched (Code::kDamaged otherwise, the piece wiped). Each half is called
  // for every piece in order, from one thread at a time; the two may run at
  // once. Not to be mixed with Read on the same content.
  [[nodiscard]] Status ReadSealed(Piece& piece);
  [[nodiscard]] Status OpenSealed(Piece& piece);

 private:
  struct State;
  explicit ContainerReader(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// Seals content, of a size known in advance or not, into a sink, in
// constant memory: the one way a container is made. Nothing reaches the sink before the first
// piece is sealed (or Finish), and the tag is the last thing it gets: a
// stream cut short by a failure never opens as a container. The first
// failure is kept; the calls after it return it and write nothing.
class ContainerSealer {
 public:
  // Checks the name, then `size` (the content's size where it is known in
  // advance) against the limit of one container, then draws the randomness
  // and derives the keys; the errors of the sealed prefix.
  [[nodiscard]] static Result<ContainerSealer> Start(std::span<const uint8_t> key_material, kdf::Algorithm algorithm,
                                                     std::string_view name, ByteSink sink,
                                                     std::optional<uint64_t> size = std::nullopt);
  ContainerSealer(ContainerSealer&&) noexcept;
  ContainerSealer& operator=(ContainerSealer&&) = delete;
  ~ContainerSealer();

  // Takes the next content; a full piece is sealed and handed to the sink
  // once more follows. The content-size limit of one container applies to
  // the running total. The sink's failures come back unchanged.
  [[nodiscard]] Status Write(std::span<const uint8_t> piece);
  // Seals the last piece and hands it on, then the tag.
  [[nodiscard]] Status Finish();

  // For a caller that moves its own buffers instead of Write and Finish
  // (not to be mixed with them): the sealed prefix, which goes out first,
  // and the pieces, each sealed in place; the last one (`last`) gets the
  // tag right after its content. Every piece but the last must be a whole
  // multiple of 16 bytes. The size limit and the first-failure rule hold as
  // for Write; the sink is not used.
  std::span<const uint8_t> Prefix() const;
  [[nodiscard]] Status SealPiece(Piece& piece);
  // The content taken so far.
  uint64_t ContentSize() const;

 private:
  struct State;
  explicit ContainerSealer(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// Where DecryptVerified keeps the ciphertext between its two passes: a copy
// that no other process can change. Where that copy lives is the caller's
// choice (the job layer's spool is a private file).
class CiphertextSpool {
 public:
  virtual ~CiphertextSpool() = default;
  // Called once, after the container's front has opened and before
  // anything is appended; its failure ends the decryption.
  [[nodiscard]] virtual Status Create() = 0;
  // Takes the next bytes of the container, all of them, or fails.
  [[nodiscard]] virtual Status Append(std::span<const uint8_t> data) = 0;
  // The bytes appended, from `offset` to the end, valid while the spool lives.
  virtual ByteSource From(uint64_t offset) = 0;
};

// Opens the container that `source` gives and hands its plaintext to `sink`
// only once its tag has matched, in constant memory, writing no plaintext
// anywhere. Pass one reads the whole container, copying the ciphertext (not
// secret) to `spool`, and checks the tag; pass two opens that copy into the
// sink, checking the tag again. Every failure of pass one (the errors of
// ContainerReader, the source's, the spool's) comes before the sink gets
// anything; the spool is created only once the front has opened, so a
// wrong key is told as such whatever the spool. The sink's failure is
// returned unchanged. `first`, when given, gets the plaintext of pass one
// (not yet checked), for a check of the caller's own; its failure ends pass
// one.
[[nodiscard]] Status DecryptVerified(ByteSource source, std::span<const uint8_t> key_material, const ByteSink& sink,
                                     CiphertextSpool& spool, const ByteSink& first = {});

// A source that reads the descriptor (a pipe, standard input) to its end;
// a failure reads "read <what>: <reason>".
ByteSource FdSource(int fd, std::string what);

// ---- hashing ----

// Digest of the file as lower-case hex; the name is matched without regard to case.
[[nodiscard]] Result<std::string> HashFile(const std::string& path, std::string_view algorithm);
// Digest, in the same form, of everything `fd` gives until its end (standard
// input, a pipe, a file the caller opened); a read failure names `shown`.
[[nodiscard]] Result<std::string> HashDescriptor(int fd, std::string_view algorithm, const std::string& shown);
// Digest, in the same form, of `data`.
[[nodiscard]] Result<std::string> HashBytes(std::span<const uint8_t> data, std::string_view algorithm);

// Usable names in ascending byte order.
std::vector<std::string> GetAvailableHashes();

// True for md4, md5 and sha1.
bool IsWeakHash(std::string_view name);

}  // namespace vaulton::container
