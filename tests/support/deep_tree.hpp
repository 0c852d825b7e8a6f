// A folder chain deeper than a process may hold descriptors open (and whose
// full path is longer than PATH_MAX), made through descriptors only.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace vaulton::testing {

// The name of every level of a deep tree.
inline constexpr const char* kDeepLevel = "a-folder-level-name";

// Makes `levels` nested folders named kDeepLevel inside the folder `root`,
// with a file "leaf" holding `leaf` at the bottom. False on any failure.
inline bool MakeDeepTree(const std::string& root, int levels, const std::string& leaf) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; fd >= 0 && i < levels; ++i) {
    int next = -1;
    if (::mkdirat(fd, kDeepLevel, 0755) == 0) next = ::openat(fd, kDeepLevel, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return false;
  int file = ::openat(fd, "leaf", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ::close(fd);
  if (file < 0) return false;
  bool ok = ::write(file, leaf.data(), leaf.size()) == static_cast<ssize_t>(leaf.size());
  return ::close(file) == 0 && ok;
}

// The content of "leaf" at the bottom of a deep tree of exactly `levels`
// levels inside `root`, or "" when the tree is not that.
inline std::string ReadDeepLeaf(const std::string& root, int levels) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; fd >= 0 && i < levels; ++i) {
    int next = ::openat(fd, kDeepLevel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return "";
  int file = ::openat(fd, "leaf", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  ::close(fd);
  std::string out;
  char buf[65536];
  ssize_t n;
  while (file >= 0 && (n = ::read(file, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  if (file >= 0) ::close(file);
  return out;
}

// Lowers the descriptor limit of the calling process (a forked child) to `n`.
inline bool LimitDescriptors(rlim_t n) {
  struct rlimit lim = {n, n};
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

}  // namespace vaulton::testing
