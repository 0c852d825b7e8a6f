// The guardian: a small process that erases the RAM mount when vaulton is
// gone, whatever ended it (SIGKILL included).
//
// vaulton starts it (fork and exec of its own binary with kGuardianFlag)
// before the mount exists, with the signal dispositions and mask of a fresh
// process. It runs in a session of its own and holds one end of a socket
// whose other end only vaulton holds. vaulton tells it of each mount
// directory before the directory is created. When the socket reaches its end
// without "done" (vaulton is gone), or when it gets SIGTERM ("erase now"),
// the guardian runs the unmount step's erase on every directory it was told
// of, then exits. After a normal end vaulton erases the mount itself and then
// says "done". vaulton in turn watches the socket: the guardian's end, for
// whatever reason, is its cue to erase and stop.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "tmpfs/tmpfs.hpp"

namespace vaulton::tmpfs {

// The hidden first argument that makes the binary run as the guardian,
// followed by the number of the descriptor it reads from.
inline constexpr std::string_view kGuardianFlag = "--tmpfs-guardian";

// The guardian's whole run; `fd` is the argument after kGuardianFlag.
// Returns the exit status.
int RunGuardian(const char* fd);

class Guardian {
 public:
  // Starts the guardian by running `exe` (this binary by default) with
  // kGuardianFlag. Failure: "failed to start guardian: %w".
  [[nodiscard]] static Result<Guardian> Start(const std::string& exe = "/proc/self/exe");

  Guardian(Guardian&& other) noexcept;
  Guardian& operator=(Guardian&&) = delete;
  Guardian(const Guardian&) = delete;
  // Without Done(): closes the pipe, so that the guardian erases what it was
  // told of, and waits for it to finish.
  ~Guardian();

  // Tells the guardian of the mount directory `dir` before it is made.
  [[nodiscard]] Status Watch(const std::string& dir, Kind kind);
  // `dir` was not made after all: the guardian leaves it alone.
  void Forget(const std::string& dir);
  // Watch and Forget as the Announce of Mount; the guardian must outlive it.
  Announce Announcer();
  // A descriptor that turns readable (at its end) once the guardian has
  // ended, for as long as this object lives.
  int EndFd() const { return fd_.get(); }
  // The mount has been erased: the guardian exits without touching it.
  // Waits for it to end.
  void Done();

  pid_t Pid() const { return pid_; }

 private:
  Guardian(pid_t pid, fs::Fd fd) : pid_(pid), fd_(std::move(fd)) {}
  Status Send(char kind, std::string_view dir);
  void CloseAndWait();

  pid_t pid_ = -1;
  fs::Fd fd_;  // vaulton's end of the socket
};

}  // namespace vaulton::tmpfs
