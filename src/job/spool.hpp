// The spool: a private copy of a container's bytes, for DecryptVerified to
// read back between its two passes when the container itself could still
// change under it (a pipe, a file another process may write).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "container/container.hpp"

namespace vaulton::job {

// An unnamed file in $TMPDIR (default /tmp): no other process can reach it
// by a name, so the bytes read back are the bytes that were verified. Where
// the file system has no unnamed files, an exclusive ".vaulton-spool-*"
// file, unlinked at once. Failures read "failed to spool ciphertext: %w".
class Spool : public container::CiphertextSpool {
 public:
  // `need`: the size of the whole container, when known; the spool's room
  // is then checked as it is created ("TMPDIR (<dir>) needs N bytes free,
  // M available").
  explicit Spool(std::optional<uint64_t> need = std::nullopt) : need_(need) {}

  [[nodiscard]] Status Create() override;
  // A failure says how much the spool had taken, as a stream of unknown
  // size may simply have been larger than the room.
  [[nodiscard]] Status Append(std::span<const uint8_t> data) override;
  container::ByteSource From(uint64_t offset) override;

 private:
  std::optional<uint64_t> need_;
  std::string dir_;
  fs::Fd fd_;
  uint64_t size_ = 0;
};

}  // namespace vaulton::job
