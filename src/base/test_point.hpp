// The test seams: the few settings through which the tests reach into the
// running binary, each read from one VAULTON_TEST_* variable, all of them
// here and nowhere else.
//
// They exist only in a build configured with -DVAULTON_TEST_SEAMS=ON (the
// builds `make test` runs). Anywhere else every function below does nothing
// (Stop returns at once, Value gives nullopt) and no VAULTON_TEST_ name is in
// the binary; what `make install` and `make package` ship is built so. Even
// where they are compiled in, they are taken only in a run that has no
// privileges beyond its user's (not set-user-ID, set-group-ID or raised by
// file capabilities, real and effective IDs alike).
//
// VAULTON_TEST_STOP="<point>:<fifo>" makes the process, the first time it
// reaches `point`, open the FIFO for writing, write `detail` and a line end,
// close it, then open it for reading and wait for its end of file. Without
// the variable (or at any other point, or a second time) it does nothing.
// Each open refuses a link (O_NOFOLLOW) and keeps the descriptor only when
// it is a FIFO that belongs to the running user; anything else is closed
// again at once, never written or read, and the stop is given up. Nothing
// else is read from the environment, and nothing is run.
//
// Points:
//   "created"       RAM mode: the mount folder exists, nothing is open on it
//   "opened"        RAM mode: its descriptor is held, nothing is mounted yet
//   "guarded"       RAM mode: the guardian runs (`detail`: its process ID)
//   "read"          a file being encrypted: its first block has been read
//                   and more follow
//   "staged"        an extraction: its private staging folder is made and
//                   open, nothing is in it yet (`detail`: its name)
//   "extract-entry" an extraction: its first entry is about to be written
//   "archive-file"  a folder being archived: the header of its first file
//                   is written, its data not yet read (`detail`: its name
//                   in the archive)
//   "before-remove" a source is about to be checked and removed
//   "before-replace" a finished file is about to be compared with the one
//                   it replaces
//
// The settings read through Value(name), name without the prefix:
//   "CLONE"             job/files: "fail" refuses every clone, "ok" stands a
//                       plain copy in for a clone the file system refused
//   "PROGRESS_DELAY_MS" progress: how long work runs before its bytes show
//   "PROC_CGROUP"       kdf: the file read in place of /proc/self/cgroup
//   "CGROUP_ROOT"       kdf: the folder read in place of /sys/fs/cgroup
//   "HOLDING"           job: "named" makes every new output a
//                       ".vaulton-tmp-*" file, as where no unnamed file can be
//                       made
//   "MOVE"              job: "link" starts a no-replace move at its
//                       link-then-remove fallback
//   "FAIL_ALLOC"        "reader": the tar reader's thread (archive::Reading)
//                       fails an allocation as it starts; "progress": so does
//                       the progress line's thread, which lets it out
// The two cgroup ones name files; they are opened as any other file the
// user names (the privilege rule above), the last element never through a
// link.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vaulton::testpoint {

void Stop(std::string_view point, std::string_view detail = {});

// The value of VAULTON_TEST_<name>; nullopt when it is not set, in a build
// without the seams, or in a run with privileges beyond its user's.
std::optional<std::string> Value(std::string_view name);

// In-process seams, for the test programs, which link the seams. In a build
// without them a hook is never called and nothing replaces the random
// source.
//
// Pass(point, detail) calls the hook set for `point`, if any. Points:
//   "reenter"  fs walker: a folder is opened again by name to go on below
//              it (`detail`: the folder as shown)
void Pass(std::string_view point, std::string_view detail);
// Sets (or, with nullptr, clears) the hook of `point`.
void OnPass(std::string_view point, std::function<void(std::string_view)> hook);

// Every random byte is drawn through random::Fill; a test may put a source
// of its own in place of the strong one (nullptr puts it back).
using RandomSource = std::function<Status(std::span<uint8_t>)>;
void SetRandomSource(RandomSource source);
// The replacement, or nullptr.
const RandomSource* Random();

}  // namespace vaulton::testpoint
