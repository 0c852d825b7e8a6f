#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "support/process.hpp"

namespace vaulton::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The console prompt, through the binary on a pseudo-terminal. The commands
// used stop before any key derivation: decrypting a too-small container, or
// the prompt's own failures.
TEST(ConsolePrompt, NoEchoConfirmationAndFailures) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> typed;
    std::string err;        // expected in the terminal's output
    bool confirms;          // "Confirm password: " shown
  } cases[] = {
      {"decrypt asks once", {"string", "decrypt", "-s", "--text", "QQ=="}, {"typed-secret"},
       "Decryption failed: encrypted file is too small or corrupted", false},
      {"mismatch", {"string", "encrypt", "-s", "--text", "hi"}, {"typed-secret", "other-secret"},
       "passwords do not match", true},
      {"empty entry", {"string", "encrypt", "-s", "--text", "hi"}, {""}, "password cannot be empty", false},
      {"end of input", {"string", "decrypt", "-s", "--text", "QQ=="}, {"\x04"},
       "failed to read password: end of input", false},
      // The prompt comes before the --kdf value is checked.
      {"kdf checked after prompt", {"string", "encrypt", "-s", "--text", "hi", "--kdf", "md5"}, {"typed-secret", "typed-secret"},
       "unknown KDF algorithm: md5 (available: argon2id, pbkdf2)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RunOptions opts;
    opts.pty = true;
    opts.pty_input = c.typed;
    auto r = testing::RunVaulton(c.args, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::StartsWith("Enter password: "));
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_EQ(r.err.find("Confirm password: ") != std::string::npos, c.confirms);
    EXPECT_THAT(r.err, Not(HasSubstr("typed-secret")));  // never echoed
    EXPECT_EQ(r.pty_echo_after, std::optional<bool>(true));
  }
}

// Ctrl+C and Ctrl+\ at the prompt: echo is back on the terminal, and the
// process ends by the signal.
TEST(ConsolePrompt, InterruptOrQuitRestoresEchoAndEndsBySignal) {
  for (auto [key, sig] : {std::pair{"\x03", SIGINT}, std::pair{"\x1c", SIGQUIT}}) {
    SCOPED_TRACE(strsignal(sig));
    testing::RunOptions opts;
    opts.pty = true;
    opts.pty_input = {key};
    auto r = testing::RunVaulton({"string", "decrypt", "-s", "--text", "QQ=="}, opts);
    EXPECT_EQ(r.signal, sig);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.pty_echo_after, std::optional<bool>(true));
  }
}

// vaulton in the foreground process group of a pseudo-terminal of its own,
// as a shell with job control runs it: a session whose leader (vaulton's
// parent, so the group is not orphaned and stop signals take effect) puts
// vaulton in a group of its own and gives it the terminal.
class JobOnTerminal {
 public:
  explicit JobOnTerminal(const std::vector<std::string>& args) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    slave_ = ptsname(master_);
    const std::string slave = slave_;
    std::vector<std::string> argv_s = {VAULTON_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return;
    leader_ = fork();
    if (leader_ == 0) {
      setsid();
      const int tty = open(slave.c_str(), O_RDWR);
      if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(120);
      const pid_t job = fork();
      if (job == 0) {
        testing::DefaultSignals();
        setpgid(0, 0);
        signal(SIGTTOU, SIG_IGN);  // the leader's group has the terminal until this call
        tcsetpgrp(tty, getpid());
        signal(SIGTTOU, SIG_DFL);
        for (int fd = 0; fd <= 2; ++fd) dup2(tty, fd);
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        unsetenv("VAULTON_KEY");
        execv(argv[0], argv.data());
        _exit(127);
      }
      setpgid(job, job);
      (void)!write(report[1], &job, sizeof job);
      int status = 0;
      while (waitpid(job, &status, 0) < 0 && errno == EINTR) {
      }
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status));
    }
    close(report[1]);
    if (read(report[0], &job_, sizeof job_) != sizeof job_) job_ = -1;
    close(report[0]);
  }
  ~JobOnTerminal() {
    if (job_ > 0) kill(job_, SIGKILL);
    if (leader_ > 0) waitpid(leader_, nullptr, 0);
    if (master_ >= 0) close(master_);
  }
  JobOnTerminal(const JobOnTerminal&) = delete;
  JobOnTerminal& operator=(const JobOnTerminal&) = delete;

  bool ok() const { return job_ > 0; }
  pid_t job() const { return job_; }
  const std::string& shown() const { return shown_; }

  // Reads what the terminal shows until `cond` holds (60 s at most).
  bool Until(const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      pollfd p = {master_, POLLIN, 0};
      if (poll(&p, 1, 10) > 0) {
        char buf[1024];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) shown_.append(buf, static_cast<size_t>(n));
      }
    }
    return true;
  }
  size_t Prompts() const {
    size_t n = 0;
    for (size_t at = 0; (at = shown_.find("password: ", at)) != std::string::npos; at += 10) ++n;
    return n;
  }
  bool Echo() const {
    termios mode;
    return tcgetattr(master_, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
  }
  // The job's state letter in /proc ('T' when stopped).
  char State() const {
    std::ifstream in("/proc/" + std::to_string(job_) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() ? all[close + 2] : '?';
  }
  void Type(const std::string& s) { (void)!write(master_, s.data(), s.size()); }
  // What is still waiting in the terminal's input queue for whoever reads
  // it next (a shell, once the job is over).
  std::string Pending() const {
    const int fd = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "(cannot open " + slave_ + ")";
    termios raw;
    tcgetattr(fd, &raw);
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &raw);  // a line not yet ended becomes readable
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(fd);
    return got;
  }
  // The leader's exit status: the job's, or 100 + the signal that ended it.
  int Wait() {
    int status = 0;
    waitpid(std::exchange(leader_, -1), &status, 0);
    job_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  int master_ = -1;
  std::string slave_;
  pid_t leader_ = -1;
  pid_t job_ = -1;
  std::string shown_;
};

// Ctrl+Z at the prompt: the terminal gets its echo back while the job is
// stopped; once continued, echo is off again, what was typed before the
// stop is dropped and the prompt asks again.
TEST(ConsolePrompt, StoppedAtThePromptRestoresEchoAndAsksAgainWhenContinued) {
  JobOnTerminal t({"string", "encrypt", "-s", "--kdf", "pbkdf2", "--text", "hi"});
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.Until([&] { return t.Prompts() == 1 && !t.Echo(); })) << t.shown();
  t.Type("half-typed");
  kill(t.job(), SIGTSTP);
  ASSERT_TRUE(t.Until([&] { return t.State() == 'T'; }));
  EXPECT_TRUE(t.Echo());
  kill(t.job(), SIGCONT);
  ASSERT_TRUE(t.Until([&] { return t.Prompts() == 2 && !t.Echo(); })) << t.shown();
  t.Type("typed-secret\r");
  ASSERT_TRUE(t.Until([&] { return t.shown().find("Confirm password: ") != std::string::npos; })) << t.shown();
  t.Type("typed-secret\r");
  EXPECT_EQ(t.Wait(), 0) << t.shown();
  EXPECT_TRUE(t.Echo());
  EXPECT_EQ(t.shown().find("typed-secret"), std::string::npos);
  EXPECT_EQ(t.shown().find("half-typed"), std::string::npos);
}

// A password half typed when the prompt is ended or stopped from outside
// (kill, not a key): what was typed goes with the prompt, so the shell never
// reads it as a command.
TEST(ConsolePrompt, HalfTypedPasswordIsDroppedWhenEndedOrStoppedFromOutside) {
  for (int sig : {SIGTERM, SIGTSTP}) {
    SCOPED_TRACE(strsignal(sig));
    JobOnTerminal t({"string", "encrypt", "-s", "--kdf", "pbkdf2", "--text", "hi"});
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.Until([&] { return t.Prompts() == 1 && !t.Echo(); })) << t.shown();
    t.Type("half-typed");
    kill(t.job(), sig);
    ASSERT_TRUE(t.Until([&] { return sig == SIGTSTP ? t.State() == 'T' : t.Echo(); }));
    EXPECT_EQ(t.Pending(), "");
  }
}

}  // namespace
}  // namespace vaulton::cli
