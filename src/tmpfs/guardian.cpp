#include "tmpfs/guardian.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/signalfd.h>
#endif

#include "base/path.hpp"
#include "tmpfs/mount.hpp"

namespace vaulton::tmpfs {
namespace {

// The messages on the channel, each ended by a NUL byte: a mount directory
// about to be made ('M' or 'D' and its path), one that was not made after all
// ('F' and its path), or the end of a normal run ('X').
constexpr char kMountRecord = 'M';
constexpr char kDirectoryRecord = 'D';
constexpr char kForgetRecord = 'F';
constexpr char kDoneRecord = 'X';

// The signals the guardian lets pass it by: it lives in a session of its own,
// so only someone who means it can reach it with them anyway.
constexpr int kIgnored[] = {SIGINT, SIGHUP, SIGQUIT, SIGPIPE};

void IgnoreStraySignals() {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int sig : kIgnored) ::sigaction(sig, &ignore, nullptr);
}

// A descriptor numbered above standard input, output and error, so that the
// child can put /dev/null on those without losing it.
Result<fs::Fd> AboveStdio(fs::Fd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  fs::Fd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!moved.ok()) return Fail(SysError("dup", errno));
  return moved;
}

// The child between fork and exec. vaulton has threads by now, so only
// async-signal-safe calls happen here; everything was prepared before fork.
// `null` is /dev/null (above standard error, closed at exec), or -1.
[[noreturn]] void ExecGuardian(const char* exe, char* const argv[], int channel, int report, int null, int maxFd) {
  ::setsid();  // out of the terminal's reach before any signal is let through
  // Nothing of vaulton's own signal handling is passed on: an ignored signal
  // would stay ignored across exec (SIGXFSZ, say, would turn a file size
  // limit into short writes).
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // KILL, STOP and libc's own refuse
  IgnoreStraySignals();
  // Everything unblocked but SIGTERM, which the guardian takes from a
  // signalfd: blocked across exec, one sent early waits for it.
  sigset_t keep;
  sigemptyset(&keep);
  sigaddset(&keep, SIGTERM);
  ::sigprocmask(SIG_SETMASK, &keep, nullptr);

  if (null >= 0) {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) ::dup2(null, fd);
  }
  // No descriptor of vaulton's but the channel survives the exec (the report
  // pipe closes there, telling the parent the exec succeeded).
  if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = STDERR_FILENO + 1; fd < maxFd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::fcntl(channel, F_SETFD, 0);
  char* const empty_env[] = {nullptr};
  // Stays a raw call: after fork nothing that allocates may run, and the
  // program's own path is all it names.
  ::execve(exe, argv, empty_env);
  int e = errno;
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

}  // namespace

int RunGuardian(const char* fd_arg) {
  std::string_view text = fd_arg;
  int channel = -1;
  auto parsed = std::from_chars(text.data(), text.data() + text.size(), channel);
  if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() || channel < 0) return 2;
  // Pin no folder of vaulton's.
  if (auto root = fs::Dir::OpenGiven("/")) (void)!::fchdir(root->fd());
  IgnoreStraySignals();

  // SIGTERM stays blocked and is read from a signalfd, in ordinary code.
  // Without one it is only held off: the end of the channel still erases.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &term, nullptr);
  fs::Fd sigfd;
#if defined(__linux__)
  sigfd = fs::Fd(::signalfd(-1, &term, SFD_CLOEXEC));
#endif

  std::vector<std::pair<std::string, Kind>> watched;
  std::string pending;
  for (;;) {
    pollfd fds[2] = {{channel, POLLIN, 0}, {sigfd.get(), POLLIN, 0}};
    if (::poll(fds, sigfd.ok() ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents == 0) break;  // only the signalfd woke it: SIGTERM, erase now
    char buf[4096];
    ssize_t n = ::read(channel, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // vaulton is gone without saying "done"
    pending.append(buf, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\0')) != std::string::npos; pending.erase(0, end + 1)) {
      std::string_view record(pending.data(), end);
      if (record.empty()) continue;
      if (record[0] == kDoneRecord) return 0;
      if (record[0] == kMountRecord) watched.emplace_back(record.substr(1), Kind::kMount);
      if (record[0] == kDirectoryRecord) watched.emplace_back(record.substr(1), Kind::kDirectory);
      if (record[0] == kForgetRecord) std::erase_if(watched, [&](const auto& w) { return w.first == record.substr(1); });
    }
  }
  for (const auto& [dir, kind] : watched) (void)Erase(dir, kind);
  return 0;
}

Result<Guardian> Guardian::Start(const std::string& exe) {
  auto fail = [](Error e) { return Fail(Wrap("failed to start guardian", e)); };
  // A socket pair rather than a pipe only so that a write to a guardian that
  // is gone fails with EPIPE instead of raising SIGPIPE.
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return fail(SysError("socketpair", errno));
  fs::Fd ours(ends[0]);
  fs::Fd their_end(ends[1]);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(SysError("pipe", errno));
  fs::Fd report_read(report[0]);
  fs::Fd report_write(report[1]);
  auto theirs = AboveStdio(std::move(their_end));
  if (!theirs) return fail(theirs.error());
  auto report_end = AboveStdio(std::move(report_write));
  if (!report_end) return fail(report_end.error());
  // The child's standard input, output and error; without /dev/null they
  // are left as they are.
  fs::Fd null;
  if (auto opened = fs::OpenSystemPath("/dev/null", O_RDWR)) {
    if (auto above = AboveStdio(std::move(*opened))) null = std::move(*above);
  }

  // Everything the child needs, made before fork.
  const std::string fd_arg = std::to_string(theirs->get());
  const std::string flag(kGuardianFlag);
  std::string name = "vaulton";
  std::vector<char*> argv = {name.data(), const_cast<char*>(flag.c_str()), const_cast<char*>(fd_arg.c_str()),
                             nullptr};
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const int max_fd = open_max > 0 && open_max < (1 << 20) ? static_cast<int>(open_max) : 1 << 16;

  pid_t pid = ::fork();
  if (pid == 0) ExecGuardian(exe.c_str(), argv.data(), theirs->get(), report_end->get(), null.get(), max_fd);
  int fork_errno = errno;
  // The child's ends are the child's alone: the report pipe reaches its end
  // once the exec has closed them there.
  *theirs = fs::Fd();
  *report_end = fs::Fd();
  null = fs::Fd();
  if (pid < 0) return fail(SysError("fork", fork_errno));
  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  report_read = fs::Fd();
  Guardian g(pid, std::move(ours));
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    g.CloseAndWait();
    return fail(SysError("exec", exe, exec_errno));
  }
  return g;
}

Guardian::Guardian(Guardian&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), fd_(std::move(other.fd_)) {}

Guardian::~Guardian() { CloseAndWait(); }

Status Guardian::Send(char kind, std::string_view dir) {
  std::string record(1, kind);
  record += dir;
  record += '\0';
  for (std::string_view left = record; !left.empty();) {
    ssize_t n = ::send(fd_.get(), left.data(), left.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Wrap("failed to reach guardian", SysError("send", errno)));
    left.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status Guardian::Watch(const std::string& dir, Kind kind) {
  return Send(kind == Kind::kMount ? kMountRecord : kDirectoryRecord, dir);
}

void Guardian::Forget(const std::string& dir) { (void)Send(kForgetRecord, dir); }

Announce Guardian::Announcer() {
  return {[this](const std::string& dir, Kind kind) { return Watch(dir, kind); },
          [this](const std::string& dir) { Forget(dir); }};
}

void Guardian::Done() {
  static constexpr char kDone[] = {kDoneRecord, '\0'};
  if (fd_.ok()) (void)::send(fd_.get(), kDone, sizeof kDone, MSG_NOSIGNAL);
  CloseAndWait();
}

void Guardian::CloseAndWait() {
  fd_ = fs::Fd();  // the guardian's cue to end
  if (pid_ > 0) {
    pid_t pid = std::exchange(pid_, -1);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace vaulton::tmpfs
