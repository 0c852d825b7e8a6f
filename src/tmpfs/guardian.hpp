// The guardian: a small process that erases the RAM mount when vaulton is
// gone, whatever ended it (SIGKILL included).
//
// vaulton starts it (fork and exec of its own binary with kGuardianFlag)
// before the mount exists. It runs in a session of its own and holds the read
// end of a pipe whose write end only vaulton holds. vaulton tells it of each
// mount directory as soon as the directory exists, before mounting on it or
// writing into it. When the pipe reaches its end without "done" (vaulton is
// gone), or when it gets SIGTERM ("erase now"), the guardian runs the unmount
// step's erase on every directory it was told of, then exits. After a normal
// end vaulton erases the mount itself and then says "done".
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"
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

  // Tells the guardian of the mount directory `dir`; an Announce for Mount.
  [[nodiscard]] Status Watch(const std::string& dir, Kind kind);
  // The mount has been erased: the guardian exits without touching it.
  // Waits for it to end.
  void Done();

  pid_t Pid() const { return pid_; }

 private:
  Guardian(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  void CloseAndWait();

  pid_t pid_ = -1;
  int fd_ = -1;  // the write end of the pipe
};

}  // namespace vaulton::tmpfs
