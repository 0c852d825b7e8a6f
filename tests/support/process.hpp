// Runs the built vaulton binary as a child process for process-level tests:
// standard input from a string (or a pseudo-terminal), standard output and
// error captured, environment and working directory chosen by the test.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fs.hpp"

namespace vaulton::testing {

struct RunResult {
  int status = -1;     // exit status, or -1 when killed by a signal
  int signal = 0;      // the signal that ended it, if any
  std::string out;     // standard output
  std::string err;     // standard error (with a pty: everything the terminal showed)
  // With a pty: whether the terminal still echoed input once the child had
  // ended (a program that turned echo off must have turned it back on).
  std::optional<bool> pty_echo_after;
  // The child's peak resident memory in KiB (ru_maxrss), once it has ended.
  long peak_kib = 0;
};

struct RunOptions {
  std::optional<std::string> stdin_data;  // piped input; nullopt: /dev/null
  bool pty = false;                       // standard input/output/error on a pseudo-terminal
  std::vector<std::string> pty_input;     // lines typed at the terminal, one after each prompt read
  // Added to (or replacing in) the test's environment. By default the child
  // writes as on a terminal (CLICOLOR_FORCE=1, NO_COLOR unset), so that the
  // line writers' exact bytes can be compared; unset_env takes names out.
  std::map<std::string, std::string> env;
  std::vector<std::string> unset_env;
  bool keep_vaulton_key = false;          // by default VAULTON_KEY is removed from the environment
  std::string cwd;                        // working directory; empty: the test's own
  std::chrono::milliseconds timeout{120000};
  // With a pty: standard input from stdin_data (the terminal stays the
  // controlling one), and standard output on the terminal too (its bytes
  // then show in `err`) when pty_stdout is set.
  bool pty_stdout = false;
  // Standard input read from this file, standard output written to this
  // file (for data too large to hold), instead of the pipes.
  std::string stdin_path;
  std::string stdout_path;
  // Without a pty: run in a session of its own, with no controlling terminal.
  bool no_terminal = false;
  // The child's address-space limit (RLIMIT_AS) in bytes, if any.
  std::optional<unsigned long> address_space_limit;
  // Called once the child has started (with its pid), e.g. to send it signals.
  std::function<void(pid_t)> on_start;
};

// Runs VAULTON_BIN with `args`.
RunResult RunVaulton(const std::vector<std::string>& args, const RunOptions& opts = {});
// Runs another program the same way; argv[0] is its full path.
RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& opts = {});

// In a forked child before exec: every signal back to its default action and
// none blocked, so the run starts the same whatever started the tests (a
// signal ignored there would stay ignored in the binary).
void DefaultSignals();

// Holds the binary still at one of its test points (VAULTON_TEST_STOP) on
// a FIFO of the test's own, in a folder of its own.
class StopPoint {
 public:
  explicit StopPoint(std::string point);
  // "VAULTON_TEST_STOP=<point>:<fifo>"; Set() puts it into RunOptions.
  std::string Env() const;
  void Set(RunOptions& opts) const;
  // Holds the run of `opts` there: once it is reached, `change` is called
  // with the run's process ID, then the run goes on.
  void HoldIn(RunOptions& opts, std::function<void(pid_t)> change);
  // Waits until the binary has reached the point; what it reported there,
  // nullopt when it did not get there in time (a failure of the test).
  std::optional<std::string> Reached();
  // Lets it go on, once it waits for that.
  void Release();

 private:
  TempDir dir_;
  std::string fifo_;
  std::string point_;
};

// The visible text of a line writer's output: escape sequences removed.
std::string StripAnsi(const std::string& s);

}  // namespace vaulton::testing
