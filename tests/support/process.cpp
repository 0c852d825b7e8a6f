/*
 * Runs a program as a child process with a chosen environment, streams, limits and, if asked, a
 * pseudo-terminal, and gathers its output, its end and its peak memory. RunVaulton puts the
 * binary's path before the arguments and hands over to RunProgram, which forks, sets up the child,
 * and then feeds and drains it from one poll loop until it ends or its time is up. StopPoint holds
 * a child at a named point through a FIFO: the environment carries the point and the path, Reached
 * waits for the child's line, and Release lets it go on. HoldIn joins these through on_start,
 * which RunProgram calls in the parent before its poll loop.
 */
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace vaulton::testing {
namespace {

// Colour as on a terminal, whatever the streams are: the tests compare the
// line writers' exact bytes, both from the binary and from handlers run in
// this process. Set before any test runs, so the line writers of this
// process decide on it too, and inherited by every child. The byte part of
// the live line, which shows after a second of work, never shows unless a
// test asks for it, so a slow machine changes no output.
[[maybe_unused]] const bool kWritesAsOnATerminal = [] {
  ::setenv("CLICOLOR_FORCE", "1", 1);
  ::setenv("VAULTON_TEST_PROGRESS_DELAY_MS", "86400000", 1);
  ::unsetenv("NO_COLOR");
  return true;
}();

// Later steps win: the inherited variables, then the forced colour, then opts.env, then
// opts.unset_env. A name in both opts.env and opts.unset_env is therefore absent, and a test can
// still set NO_COLOR or VAULTON_KEY itself through opts.env.
std::vector<std::string> BuildEnv(const RunOptions& opts) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Split at the first '=', since a value may hold more: "A=b=c" gives A the value "b=c".
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  if (!opts.keep_vaulton_key) env.erase("VAULTON_KEY");
  env.erase("NO_COLOR");
  env.insert_or_assign("CLICOLOR_FORCE", std::string("1"));
  for (auto& [k, v] : opts.env) env[k] = v;
  for (const std::string& k : opts.unset_env) env.erase(k);
  std::vector<std::string> out;
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

RunResult RunVaulton(const std::vector<std::string>& args, const RunOptions& opts) {
  std::vector<std::string> argv = {VAULTON_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, opts);
}

RunResult RunProgram(const std::vector<std::string>& argv_in, const RunOptions& opts) {
  // A child that exits before reading all its input must not take the test
  // down with SIGPIPE; the write then just fails.
  signal(SIGPIPE, SIG_IGN);
  // execve wants writable char pointers. They point into argv_s and env_s, so neither may change
  // or go away before the child has called execve.
  std::vector<std::string> argv_s = argv_in;
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = BuildEnv(opts);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  // -1 marks an end that was never opened; the closes and the poll set below test for it.
  int in_pipe[2] = {-1, -1}, out_pipe[2], err_pipe[2];
  int master = -1;
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe");
  if (opts.stdin_data && pipe(in_pipe) != 0) throw std::runtime_error("pipe");

  pid_t pid;
  if (opts.pty) {
    pid = forkpty(&master, nullptr, nullptr, nullptr);
  } else {
    pid = fork();
  }
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    if (!opts.pty) {
      if (opts.stdin_data) {
        dup2(in_pipe[0], 0);
      } else {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
      }
      dup2(out_pipe[1], 1);
      dup2(err_pipe[1], 2);
      // A new session has no controlling terminal, so the program cannot reach the tester's
      // through /dev/tty.
      if (opts.no_terminal) setsid();
    } else {
      // Standard input and error stay on the terminal; standard output is
      // captured separately so data and prompts can be told apart.
      if (opts.stdin_data) dup2(in_pipe[0], 0);
      if (!opts.pty_stdout) dup2(out_pipe[1], 1);
    }
    // Done after the redirections above, so a path wins over stdin_data, /dev/null or the
    // terminal. Status 127 stands for a failed setup step as well as a failed execve.
    if (!opts.stdin_path.empty()) {
      int fd = open(opts.stdin_path.c_str(), O_RDONLY);
      if (fd < 0 || dup2(fd, 0) < 0) _exit(127);
    }
    if (!opts.stdout_path.empty()) {
      int fd = open(opts.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || dup2(fd, 1) < 0) _exit(127);
    }
    if (opts.address_space_limit) {
      rlimit lim{*opts.address_space_limit, *opts.address_space_limit};
      if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(127);
    }
    // Also closes the child's spare copies of the pipe ends. If it kept the write end of its own
    // input pipe, it would never read end of file there.
    for (int fd = 3; fd < 256; ++fd) close(fd);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(127);
    // Ignored signals and the blocked mask survive execve, so without this the program would start
    // with the SIGPIPE setting made above.
    DefaultSignals();
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent's copies of the write ends must go, or the reads below would never report end of
  // file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (in_pipe[0] >= 0) close(in_pipe[0]);

  std::string to_write = opts.stdin_data.value_or("");
  size_t written = 0;
  int in_fd = in_pipe[1];
  // A blocking write could stall on a full pipe while the child stalls on output nobody is
  // reading.
  if (in_fd >= 0) SetNonBlocking(in_fd);
  SetNonBlocking(out_pipe[0]);
  SetNonBlocking(err_pipe[0]);
  if (master >= 0) SetNonBlocking(master);

  if (opts.on_start) opts.on_start(pid);

  RunResult r;
  size_t next_line = 0;
  std::string pty_seen;
  // The clock starts only now, so time spent in on_start does not count towards the timeout.
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  // With a pty the child's standard error is the terminal, so what arrives on master goes to r.err
  // and the error pipe is not watched.
  bool out_open = true, err_open = !opts.pty, master_open = master >= 0;
  int status = 0;
  bool exited = false;
  struct rusage usage {};
  while (true) {
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out_pipe[0], POLLIN, 0});
    if (err_open) fds.push_back({err_pipe[0], POLLIN, 0});
    if (master_open) fds.push_back({master, POLLIN, 0});
    if (in_fd >= 0) fds.push_back({in_fd, POLLOUT, 0});
    if (fds.empty() || (exited && !out_open && !err_open)) break;
    // The 20 ms cap lets the exit check and the deadline run even when no stream has anything to
    // say.
    poll(fds.data(), fds.size(), 20);
    char buf[65536];
    for (auto& p : fds) {
      if (p.fd == in_fd && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
        ssize_t n = write(in_fd, to_write.data() + written, to_write.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        // On a real error, such as the child having closed its input, the rest is given up by
        // counting it as written. Empty input closes the pipe at the first chance in the same way.
        if (n < 0 && errno != EAGAIN) written = to_write.size();
        if (written >= to_write.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(p.fd, buf, sizeof buf);
      if (n > 0) {
        if (p.fd == out_pipe[0]) r.out.append(buf, static_cast<size_t>(n));
        else if (p.fd == err_pipe[0]) r.err.append(buf, static_cast<size_t>(n));
        else {
          r.err.append(buf, static_cast<size_t>(n));
          pty_seen.append(buf, static_cast<size_t>(n));
        }
      } else if (n == 0 || (n < 0 && errno != EAGAIN)) {
        // Once the child's side of a terminal is closed, Linux fails the read with EIO instead of
        // returning 0, so errors other than EAGAIN count as the end too.
        if (p.fd == out_pipe[0]) out_open = false;
        else if (p.fd == err_pipe[0]) err_open = false;
        else master_open = false;
      }
    }
    // Type the next line whenever a new prompt (": ") has appeared.
    if (master_open && next_line < opts.pty_input.size()) {
      // Counted afresh over all the terminal text, so a prompt split between two reads is still
      // found. With one line typed, the second waits until two prompts have been seen.
      size_t prompts = 0, pos = 0;
      while ((pos = pty_seen.find(": ", pos)) != std::string::npos) { ++prompts; pos += 2; }
      if (prompts > next_line) {
        std::string line = opts.pty_input[next_line++] + "\r";
        (void)!write(master, line.data(), line.size());
      }
    }
    if (!exited) {
      // wait4 reaps the child, so it may succeed only once; the exited flag keeps the later calls
      // from waiting again.
      pid_t w = wait4(pid, &status, WNOHANG, &usage);
      if (w == pid) exited = true;
    }
    if (exited && master_open) {
      // Drain what is left on the terminal, then stop.
      while (true) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        r.err.append(buf, static_cast<size_t>(n));
      }
      master_open = false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      if (!exited) wait4(pid, &status, 0, &usage);
      exited = true;
      r.err += "\n[test harness: timed out]\n";
      break;
    }
  }
  if (!exited) wait4(pid, &status, 0, &usage);
  // On Linux ru_maxrss is already in KiB.
  r.peak_kib = usage.ru_maxrss;
  close(out_pipe[0]);
  close(err_pipe[0]);
  if (in_fd >= 0) close(in_fd);
  if (master >= 0) {
    // Read before master is closed; it shows whether a program that turned echo off has put it
    // back.
    termios mode;
    if (tcgetattr(master, &mode) == 0) r.pty_echo_after = (mode.c_lflag & ECHO) != 0;
    close(master);
  }
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

// Drops sequences that start with ESC and '[': "\033[1mhi\033[0m" becomes "hi". An ESC followed by
// anything else is kept.
std::string StripAnsi(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\033' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && !(s[j] >= '@' && s[j] <= '~')) ++j;
      // j is at the final byte, which the loop's ++i then steps over. An unfinished sequence puts
      // j at the end of the string, so the rest is dropped.
      i = j;
      continue;
    }
    out += s[i];
  }
  return out;
}

void DefaultSignals() {
  for (int sig = 1; sig < NSIG; ++sig) {
    // The system does not let these two be changed.
    if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

StopPoint::StopPoint(std::string point) : fifo_(dir_ / "stop"), point_(std::move(point)) {
  if (::mkfifo(fifo_.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << fifo_ << ": " << std::strerror(errno);
}

// Replaces any on_start already in opts. The callback holds this, so the StopPoint must outlive
// the run. If the point is not reached, neither change nor Release is called.
void StopPoint::HoldIn(RunOptions& opts, std::function<void(pid_t)> change) {
  Set(opts);
  opts.on_start = [this, change = std::move(change)](pid_t pid) {
    if (!Reached()) return;
    change(pid);
    Release();
  };
}

std::string StopPoint::Env() const { return "VAULTON_TEST_STOP=" + point_ + ":" + fifo_; }

void StopPoint::Set(RunOptions& opts) const { opts.env["VAULTON_TEST_STOP"] = point_ + ":" + fifo_; }

std::optional<std::string> StopPoint::Reached() {
  // With O_NONBLOCK, opening the read end succeeds before there is a writer; the poll loop then
  // waits for a whole line, up to 60 seconds.
  int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!got.ends_with("\n") && std::chrono::steady_clock::now() < deadline) {
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!got.ends_with("\n")) {
    ADD_FAILURE() << "the binary never reached " << point_;
    return std::nullopt;
  }
  // The newline only marks the line as complete; the caller gets the text before it.
  got.pop_back();
  return got;
}

void StopPoint::Release() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    // This open fails with ENXIO until some process has the FIFO open for reading, so success
    // means the child is there. Nothing is written: opening and closing is the whole signal.
    // Reached has closed its own read end by then, which would otherwise count as that reader.
    int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    if (errno != ENXIO || std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the binary never waited to go on at " << point_;
      return;
    }
    ::usleep(5000);  // it is about to open its end
  }
}

}  // namespace vaulton::testing
