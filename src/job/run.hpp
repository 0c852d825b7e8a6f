// Every mode is one run: an Input (a file opened once, or a stream) and an
// Output (beside the input, at a path, in place of the input, or a sink),
// joined by Seal, Open or Reseal. The container is opened only through a
// ContainerReader over the input and sealed only through a ContainerSealer
// into the output; the file rules (identity from the open descriptor,
// no-replace commit through the folder, verify-first) live here once.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"
#include "container/container.hpp"
#include "job/atomic_file.hpp"
#include "job/job.hpp"
#include "kdf/kdf.hpp"

namespace vaulton::job {

using container::ByteSink;
using container::ByteSource;
using container::ContainerReader;
using container::FdSource;
using container::SpanSource;

// What an input holds, for the words of its messages.
enum class Holds { kPlain, kContainer };

// A file the user named (on the command line, or matched by a pattern),
// looked up once. The collection of a batch opens it, and the run that
// works on it later reads that very descriptor: what it is comes from the
// open, never from a second look at the name. One not opened then (a path
// handed straight to a mode, or a batch beyond the descriptors it may hold)
// is opened when its Input is made. Copies share the one descriptor, which
// the first Input made from them takes.
class Named {
 public:
  explicit Named(std::string path);
  // Opens `path` once through its folder, never following a link and never
  // blocking on a FIFO, and takes its status from the descriptor. A file
  // that is there but cannot be opened (no right to read it) is examined
  // through its folder instead, and its Input will tell why it cannot be
  // read. Errors: the lookup's, worded "lstat <path>: <reason>"; a
  // symbolic link is one with errnum ELOOP.
  [[nodiscard]] static Result<Named> Open(std::string path);

  const std::string& path() const { return path_; }
  // Its status when it was looked up; none before.
  const struct stat* status() const;
  // Whether it keeps an open descriptor.
  bool HoldsDescriptor() const;
  // Lets the descriptor go: the file is opened again when it is used.
  void Release();

 private:
  friend class Input;
  struct Held;
  std::string path_;
  std::shared_ptr<Held> held_;
};

// One input. A file is looked up once, opened once through its folder
// (never following a link, never blocking on a FIFO), must be a regular
// file, and its status comes from the descriptor; it is then read only
// through that descriptor, exactly as many bytes as it had when opened.
// A stream (standard input, a pipe) is read to its end.
class Input {
 public:
  // The errors of opening an input file ("failed to access input file: …",
  // "refusing to decrypt symbolic link: …", …).
  [[nodiscard]] static Result<Input> File(const Named& file, Holds holds);
  [[nodiscard]] static Result<Input> File(const std::string& path, Holds holds) { return File(Named(path), holds); }
  static Input Stream(ByteSource source, std::optional<uint64_t> size = std::nullopt);
  Input(Input&&) noexcept;
  Input& operator=(Input&&) noexcept;
  ~Input();

  bool IsFile() const;
  const std::string& Path() const;  // as given; empty for a stream
  std::optional<uint64_t> Size() const;
  // The file as it was opened, in its folder.
  Source Opened() const;

  // The bytes from `offset` on; for a file, one that ends sooner or goes on
  // longer than its size said changed meanwhile.
  ByteSource From(uint64_t offset);
  // Fills `piece` with the next bytes of the input: a whole
  // container::kStreamPieceSize unless the input ends within it. The piece
  // that ends the input is marked `last` only once, for a file, the file
  // has been found neither longer than its size said nor written to while
  // it was read. Called until the last piece.
  [[nodiscard]] Status Next(container::Piece& piece);
  // Reads on from a private copy of the file where one costs no room (a
  // clone); false, and the file itself kept, where none can be made.
  bool UsePrivateCopy();

 private:
  struct State;
  explicit Input(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// The key a container is sealed with.
struct SealKey {
  std::span<const uint8_t> material;
  kdf::Algorithm algorithm;
};

// One output. Beside: a new file next to the input, named `name`, else
// after the input (sealing: its stem with ".vtn"; opening: the stored name,
// else the input's without ".vtn"). At: a new file at `path`, whose write
// failures are told after the opening's as "<write_failed>: %w". Replacing:
// the input's own name, once the input is still what was read. Sink: the
// bytes handed on; opening hands on plaintext only once the tag has matched
// (the private copy by clone or spool). Unverified: the plaintext as it is
// opened; nothing of it may be used before Open has succeeded.
// Every new file is written as an unnamed file (mode 0600) in its folder
// and named, never replacing anything, only once complete.
class Output {
 public:
  enum class Kind { kBeside, kAt, kReplacing, kSink, kUnverified };
  static Output Beside(std::string name = "") { return Output(Kind::kBeside, std::move(name)); }
  static Output At(std::string path, std::string write_failed) {
    Output o(Kind::kAt, std::move(path));
    o.write_failed_ = std::move(write_failed);
    return o;
  }
  static Output Replacing() { return Output(Kind::kReplacing, ""); }
  // `first`, when given, gets the plaintext of the first pass, before the
  // tag has been checked: for a check of its own that must pass before
  // `sink` gets anything (its failure ends the opening there).
  static Output Sink(ByteSink sink, ByteSink first = {}) {
    Output o(Kind::kSink, "");
    o.sink_ = std::move(sink);
    o.first_ = std::move(first);
    return o;
  }
  static Output Unverified(ByteSink sink) {
    Output o(Kind::kUnverified, "");
    o.sink_ = std::move(sink);
    return o;
  }

  Kind kind() const { return kind_; }
  // After a run: the path of the new file.
  const std::string& path() const { return path_; }
  // After Reseal: what of the old file's owner, group and mode was kept.
  const AtomicFile::Replaced& replaced() const { return replaced_; }

 private:
  friend Status Seal(Input&, SealKey, Output&);
  friend Result<std::string> Open(Input&, std::span<const uint8_t>, Output&);
  friend Status Reseal(Input&, std::span<const uint8_t>, SealKey, Output&, const std::function<bool()>&);
  Output(Kind kind, std::string path) : kind_(kind), path_(std::move(path)) {}
  Kind kind_;
  std::string path_;
  std::string write_failed_;
  ByteSink sink_;
  ByteSink first_;
  AtomicFile::Replaced replaced_{};
};

// Seals the input into the output (Beside, Sink). The stored name is the
// input file's own (none for a stream). Errors as the modes tell them:
// "failed to write encrypted file: %w" for the output's, the sealing's and
// the input's own unwrapped.
[[nodiscard]] Status Seal(Input& in, SealKey key, Output& out);

// Opens the container the input holds into the output (Beside, At, Sink,
// Unverified) and gives its stored name (possibly empty). A file output
// gets its name only after the tag has matched.
[[nodiscard]] Result<std::string> Open(Input& in, std::span<const uint8_t> key, Output& out);

// Opens the container and seals its content again under `next`, with the
// same stored name, into the output (Replacing), in one stream: only sealed
// bytes are written. `cancelled` is asked before every piece.
[[nodiscard]] Status Reseal(Input& in, std::span<const uint8_t> key, SealKey next, Output& out,
                            const std::function<bool()>& cancelled = {});

// Opens the container file once and reads its content twice through the
// same descriptor, deriving the keys once: pass one hands the plaintext to
// `verify` and checks the tag; then `use` gets the reader, started again at
// the content, to pull it once more (its end checks the tag again).
[[nodiscard]] Status OpenTwice(Input& in, std::span<const uint8_t> key, const ByteSink& verify,
                               const std::function<Status(ContainerReader&, const Source&)>& use);

}  // namespace vaulton::job
