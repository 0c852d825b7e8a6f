// Containers as files on disk by path: each function here is one run of
// run.hpp (an Input::File, an Output, and Seal or Open) with what a file
// mode adds around it; and ContainerWriter, for content pushed in pieces
// (a folder's archive) into a file named afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "container/container.hpp"
#include "job/atomic_file.hpp"
#include "job/job.hpp"
#include "kdf/kdf.hpp"
#include "secure/secure.hpp"

namespace vaulton::job {

using container::ByteSink;
using container::ByteSource;
using container::ContainerReader;
using container::DecryptResult;
using memzero::SecretBytes;

// The outcome of one file operation: the output path is set on success,
// and also next to the error when only the removal of the input failed.
struct FileResult {
  FileResult(std::string output, Status st, std::optional<Source> opened = std::nullopt)
      : outputPath(std::move(output)), status(std::move(st)), source(std::move(opened)) {}

  std::string outputPath;
  Status status;
  // The input as it was opened, once it was: what may be removed later.
  std::optional<Source> source;
};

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
  // The same in the open folder `folder` (AtomicFile::CreateIn of a
  // folder): Commit(target) then names it in that folder, after the last
  // element of `target`.
  static ContainerWriter Start(std::span<const uint8_t> key_material, kdf::Algorithm algorithm,
                               std::string_view name, const fs::Dir& folder);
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
  static ContainerWriter StartWith(std::span<const uint8_t> key_material, kdf::Algorithm algorithm,
                                   std::string_view name, const std::function<Result<AtomicFile>()>& create);
  std::unique_ptr<State> state_;
};

// Writes `data` to a new file at `path` through an unnamed file (or, where
// the file system has none, an exclusive ".vaulton-tmp-*" file) in the same
// folder: sync, no-replace link or rename, folder sync. Never replaces an
// existing file.
[[nodiscard]] Status WriteFileAtomic(const std::string& path, std::span<const uint8_t> data,
                                     unsigned mode);

// Removes a file, plainly or by secure deletion; the outcome names what
// secure deletion removed without overwriting.
[[nodiscard]] Result<secure::Outcome> deleteFile(const std::string& path, bool secure);

std::string getBasenameWithoutExtension(std::string_view path);

}  // namespace vaulton::job
