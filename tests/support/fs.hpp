// Header-only file-system helpers for the tests: a temporary folder, whole-file
// reads and writes, and running a piece of a test without root's privileges.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace vaulton::testing {

// A fresh folder in `base` (the system's temporary folder unless given),
// mode 0755 so that an unprivileged child can reach it, removed with
// everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& base = std::filesystem::temp_directory_path().string()) {
    std::string tmpl = base + "/vaulton-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp in " + base);
    ::chmod(tmpl.c_str(), 0755);
    path_ = tmpl;
  }
  ~TempDir() {
    // Restore search rights that a test may have taken away before removing
    // (tests make read-only files and folders).
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    ::chmod(path_.c_str(), 0755);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A fresh folder named `prefix` and six random characters inside `parent`
// (a TempDir, which removes it), for tests that need a folder named as the
// code under test names its own. "" when it could not be made.
inline std::string MakeUniqueDir(const std::string& parent, const std::string& prefix) {
  std::string tmpl = parent + "/" + prefix + "XXXXXX";
  return ::mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Whether the file system holding `path` has at least `bytes` free, so that
// tests writing several GiB skip rather than fill a small disk.
inline bool HasFreeSpace(const std::string& path, uint64_t bytes) {
  struct statvfs vfs;
  if (statvfs(path.c_str(), &vfs) != 0) return false;
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize >= bytes;
}

// Whether `path` names anything (lstat succeeds).
inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Names in a folder, sorted, without "." and "..".
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Runs `fn` as the unprivileged user "nobody" in a forked child when the test
// runs as root (root passes every permission check), otherwise in-process.
// Gives fn's result, or nullopt only when privileges could not be dropped
// (the caller may skip then). Everything else that keeps the child from
// handing back its result (a crash, an abort, a sanitizer's report, an
// exception, a failed EXPECT inside `fn`) fails the calling test, and what is
// given back then says what happened, so a caller that compares it fails too.
//
// The child speaks first on the pipe only once it has dropped its
// privileges: one byte kDropped, then one record: kind, length, text.
namespace unprivileged {
inline constexpr char kDropped = 'D';
inline constexpr char kResult = 'R';     // fn's result
inline constexpr char kFailed = 'F';     // the gtest failures fn recorded
inline constexpr char kException = 'X';  // what fn threw
inline constexpr int kCouldNotDrop = 3;  // exit status: nothing was run

inline bool WriteAll(int fd, const std::string& data) {
  const char* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

inline std::string Record(char kind, const std::string& text) {
  const uint64_t size = text.size();
  std::string r(1, kind);
  r.append(reinterpret_cast<const char*>(&size), sizeof size);
  return r + text;
}

// The failures among `parts`, one line each.
inline std::string Failures(const ::testing::TestPartResultArray& parts) {
  std::string out;
  for (int i = 0; i < parts.size(); ++i) {
    const ::testing::TestPartResult& part = parts.GetTestPartResult(i);
    if (!part.failed()) continue;
    out += std::string(part.file_name() != nullptr ? part.file_name() : "?") + ":" +
           std::to_string(part.line_number()) + ": " + part.message() + "\n";
  }
  return out;
}

// How a child ended, in words.
inline std::string Ending(int status) {
  if (WIFSIGNALED(status)) return "was ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
                                  ::strsignal(WTERMSIG(status)) + ")";
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  return "ended with wait status " + std::to_string(status);
}

}  // namespace unprivileged

inline std::optional<std::string> RunUnprivileged(const std::function<std::string()>& fn) {
  namespace u = unprivileged;
  if (::geteuid() != 0) return fn();
  auto failed = [](const std::string& what) -> std::optional<std::string> {
    ADD_FAILURE() << "the part run without privileges " << what;
    return "[the part run without privileges " + what + "]";
  };
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return failed("could not start: pipe failed");
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return failed("could not start: fork failed");
  }
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(u::kCouldNotDrop);
    if (!u::WriteAll(fds[1], std::string(1, u::kDropped))) ::_exit(4);
    std::string record;
    try {
      // What fn's EXPECTs record here would die with the child: caught and
      // handed to the parent instead.
      ::testing::TestPartResultArray parts;
      std::string out;
      {
        // Both: a reporter of this thread (one the test had set) comes first.
        ::testing::ScopedFakeTestPartResultReporter all(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &parts);
        ::testing::ScopedFakeTestPartResultReporter here(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &parts);
        out = fn();
      }
      const std::string failures = u::Failures(parts);
      record = failures.empty() ? u::Record(u::kResult, out) : u::Record(u::kFailed, failures);
    } catch (const std::exception& e) {
      record = u::Record(u::kException, e.what());
    } catch (...) {
      record = u::Record(u::kException, "an exception of unknown type");
    }
    ::_exit(u::WriteAll(fds[1], record) ? 0 : 4);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t r = ::read(fds[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got.empty()) {
    // Nothing was run: the only end that may skip.
    if (WIFEXITED(status) && WEXITSTATUS(status) == u::kCouldNotDrop) return std::nullopt;
    return failed(u::Ending(status) + " before it dropped its privileges");
  }
  // got[0] is kDropped: the body ran. Its record, if it is whole.
  constexpr size_t kHead = 1 + 1 + sizeof(uint64_t);
  uint64_t size = 0;
  if (got.size() >= kHead) std::memcpy(&size, got.data() + 2, sizeof size);
  const bool whole = got.size() >= kHead && got.size() - kHead == size;
  if (!whole || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return failed(u::Ending(status) + " before it gave back its result");
  }
  const std::string text = got.substr(kHead);
  switch (got[1]) {
    case u::kResult:
      return text;
    case u::kFailed:
      return failed("failed:\n" + text);
    default:
      return failed("threw: " + text);
  }
}

}  // namespace vaulton::testing
