// Shared helpers of the process-level tests of the file commands (encrypt,
// decrypt, reveal): containers are expensive to make (key derivation), so a
// test makes few and copies them where it can.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace vaulton::testing {

inline constexpr const char* kPassword = "correct horse battery";

// Runs vaulton with the password given as a flag, in `dir`.
inline RunResult RunIn(const std::string& dir, std::vector<std::string> args, RunOptions opts = {}) {
  opts.cwd = dir;
  return RunVaulton(args, opts);
}

// What stays visible of standard error or output once the progress display
// has redrawn and erased its line: escape sequences removed, and of each line
// only what follows its last carriage return (a terminal's "\r\n" counts as
// a plain line end).
inline std::string Text(const std::string& s) {
  std::string plain = StripAnsi(s), out;
  size_t start = 0;
  while (start < plain.size()) {
    size_t end = plain.find('\n', start);
    const bool has_end = end != std::string::npos;
    if (!has_end) end = plain.size();
    std::string line = plain.substr(start, end - start);
    if (has_end && !line.empty() && line.back() == '\r') line.pop_back();
    const size_t cr = line.rfind('\r');
    if (cr != std::string::npos) line = line.substr(cr + 1);
    out += line;
    if (has_end) out += '\n';
    start = end + 1;
  }
  return out;
}

inline bool Contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

inline size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size())) ++n;
  return n;
}

inline unsigned Mode(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline void Copy(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to);
}

// Content of `n` bytes that differs from byte to byte.
inline std::string Pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// Names in `dir` that are left-over temporary files of atomic writes.
inline std::vector<std::string> TempFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& n : ListDir(dir)) {
    if (n.starts_with(".vaulton-tmp-")) out.push_back(n);
  }
  return out;
}

// Whether the file system of `dir` gives unnamed files, so that outputs are
// written without any temporary name.
inline bool UnnamedFilesIn(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The outputs that a child of this test process is writing in `dir` and
// that have no final name yet: unnamed files, and ".vaulton-tmp-" files
// (where the file system has no unnamed files) open for writing. Each is
// given as a /proc path that reaches the file, so its size can be read.
inline std::vector<std::string> UnfinishedOutputs(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const std::string folder = fs::canonical(dir, ec).string() + "/";
  std::vector<std::string> out;
  if (ec) return out;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    pid_t pid = 0;
    while (children >> pid) {
      const std::string proc = "/proc/" + std::to_string(pid);
      std::error_code fd_ec;
      for (const auto& fd : fs::directory_iterator(proc + "/fd", fd_ec)) {
        std::error_code link_ec;
        const std::string target = fs::read_symlink(fd.path(), link_ec).string();
        if (link_ec || !target.starts_with(folder)) continue;
        const std::string name = target.substr(folder.size());
        const bool unnamed = name.starts_with("#") && name.ends_with(" (deleted)");
        if (name.find('/') != std::string::npos || (!unnamed && !name.starts_with(".vaulton-tmp-"))) continue;
        std::ifstream info(proc + "/fdinfo/" + fd.path().filename().string());
        std::string key;
        unsigned flags = O_WRONLY;
        while (info >> key && key != "flags:") {
        }
        info >> std::oct >> flags;
        if ((flags & O_ACCMODE) != O_RDONLY) out.push_back(fd.path().string());
      }
    }
  }
  return out;
}

// Where outputs take their named fallback: /proc is what names an unnamed
// file, and without it every output is written as a ".vaulton-tmp-*" file
// and renamed. `argv` (a full path first) is run in a mount namespace of its
// own with an empty file system over /proc. Needs root and unshare(1), and
// a build without the sanitizers, whose runtime reads /proc/self/maps as the
// binary starts.
inline bool CanHideProc() {
#ifdef VAULTON_SANITIZED
  return false;
#else
  return ::geteuid() == 0 && ::access("/usr/bin/unshare", X_OK) == 0;
#endif
}
inline std::vector<std::string> WithoutProc(const std::vector<std::string>& argv) {
  std::vector<std::string> out = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                  "mount -t tmpfs -o size=4k,mode=0555 no-proc /proc && exec \"$0\" \"$@\""};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// Makes a container of `content` stored under `name` (pbkdf2, the test
// password) and gives its bytes; the working files are removed.
inline std::string MakeContainer(const std::string& name, const std::string& content) {
  TempDir d;
  WriteFile(d / name, content);
  RunResult r = RunIn(d.path(), {"encrypt", "--kdf", "pbkdf2", "--password", kPassword, name});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> names = ListDir(d.path());
  EXPECT_EQ(names.size(), 1u);
  return names.empty() ? std::string() : ReadFile(d / names[0]);
}

}  // namespace vaulton::testing
