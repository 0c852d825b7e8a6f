// Small POSIX I/O helpers shared by the modules.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vaulton::io {

// write(2) until everything is written, retrying on EINTR; errno-based error
// ("write <what>: <reason>") on failure. All console output goes through
// unbuffered writes like this one, so nothing is reordered by stdio buffers.
// A closed pipe on standard output or error ends the process by SIGPIPE
// through guard::DieBy, after the clean-ups.
[[nodiscard]] Status WriteAll(int fd, std::span<const uint8_t> data, std::string_view what);
[[nodiscard]] inline Status WriteAll(int fd, std::string_view s, std::string_view what) {
  return WriteAll(fd, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()), what);
}

// Opens on /dev/null each of the standard descriptors 0, 1 and 2 that is
// closed, so that no file the program opens later takes its number (and
// gets data meant for standard output), and remembers which were closed.
// Called first thing in main.
void OpenStandardDescriptors();
// Whether standard output was closed when the program started.
bool StandardOutputWasClosed();
// At the end of a run: what stdio holds for standard output flushed, the
// descriptor closed, and the first failure of any write to standard output
// during the run (one its writer let pass) or of this flush and close.
[[nodiscard]] Status CloseStandardOutput();

// read(2) until `out` is full or end of input; returns the count read.
[[nodiscard]] Result<size_t> ReadFull(int fd, std::span<uint8_t> out, std::string_view what);

// fsync(2) of `fd`, retried on EINTR ("sync <what>: <reason>").
[[nodiscard]] Status SyncFd(int fd, std::string_view what);

// Flushes the entries of `folder` (a new or changed name in it). File systems
// that cannot sync a folder say so with EINVAL; there is nothing more to do
// on them.
[[nodiscard]] Status SyncFolder(const std::string& folder);
// The same for the open folder `fd`, shown as `folder` in messages.
[[nodiscard]] Status SyncFolderFd(int fd, std::string_view folder);

// mkdir -p: creates `dir` and its missing parents with `mode`; an existing
// folder (also one reached through a link the caller named) is fine.
// Once the process has begun to end it creates nothing (ECANCELED).
[[nodiscard]] Status MkdirAll(const std::string& dir, unsigned mode);

}  // namespace vaulton::io
