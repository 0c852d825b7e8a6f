// A file system of a test's own, mounted by mount(8) at a folder of the
// test and unmounted (detached) when it goes out of scope. Needs root.
#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace vaulton::testing {

class TestMount {
 public:
  // Runs `mount_argv` (the full path of mount and its arguments) with `dir`
  // added as the mount point, creating it first.
  TestMount(const std::string& dir, std::vector<std::string> mount_argv) : dir_(dir) {
    std::filesystem::create_directories(dir);
    mount_argv.push_back(dir);
    RunResult r = RunProgram(mount_argv);
    mounted_ = r.status == 0;
    error_ = r.err;
  }
  ~TestMount() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace vaulton::testing
