// A new file that appears under its name only once it is complete: it is
// written as an exclusive ".vaulton-tmp-*" file in the target's folder,
// flushed, and moved into place by a rename that never replaces an existing
// file. The temporary file is removed on every way out but a commit.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.hpp"
#include "base/guard.hpp"

namespace vaulton::crypto {

class AtomicFile {
 public:
  // Creates the temporary file (mode 0600) in the folder of `target`.
  // Failure: "failed to create temp file: %w".
  [[nodiscard]] static Result<AtomicFile> Create(const std::string& target);
  // The same in `folder`, for a file whose name is known only once it is
  // complete: it is given at Commit(target).
  [[nodiscard]] static Result<AtomicFile> CreateIn(const std::string& folder);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  // Closes and removes the temporary file unless Commit() succeeded.
  ~AtomicFile();

  const std::string& TempPath() const { return temp_path_; }

  // "failed to set temp file permissions: %w"
  [[nodiscard]] Status SetMode(unsigned mode);
  // "failed to write to temp file: %w"
  [[nodiscard]] Status Write(std::span<const uint8_t> data);
  // Flushes and closes the file, moves it to the target unless something
  // exists there ("output file appeared during write: %s"), then flushes the
  // folder so that the new name survives a crash.
  [[nodiscard]] Status Commit();
  // Commit() under `target`, which must lie in the folder of the file.
  [[nodiscard]] Status Commit(const std::string& target);

 private:
  AtomicFile(std::string target, std::string temp_path, int fd)
      : target_(std::move(target)), temp_path_(std::move(temp_path)), fd_(fd), temp_name_(temp_path_) {}
  void CloseQuietly();
  void StartWriteback();

  std::string target_;
  std::string temp_path_;
  int fd_ = -1;
  bool committed_ = false;
  uint64_t written_ = 0;    // bytes written so far
  uint64_t writeback_ = 0;  // bytes handed to the disk ahead of the final flush
  guard::TempName temp_name_;  // removed by the guard if the process ends early
};

// How moveNoReplace moves a file.
enum class MoveMethod { kRename, kLink };

// Gives the file at `from` the name `to` unless something exists at `to`
// (an error with errnum EEXIST then). kRename uses renameat2 with
// RENAME_NOREPLACE and falls back to link and unlink where the file system
// does not support it; kLink goes straight to the fallback.
[[nodiscard]] Status moveNoReplace(const std::string& from, const std::string& to,
                                   MoveMethod method = MoveMethod::kRename);

}  // namespace vaulton::crypto
