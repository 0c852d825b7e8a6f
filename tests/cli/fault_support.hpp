// Helpers of the fault tests (processes killed, signalled, or racing with
// files that change under them): waiting for a moment, whole-tree
// snapshots, a seed that a failure message can show, and a tally of what
// the checks covered.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "file_cmds.hpp"

namespace vaulton::testing {

// Polls `cond` every millisecond until it holds or `limit` has passed.
inline bool PollUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Every entry under `dir`, by path relative to it, with its content (folders
// as "/", links as "-> target"). Empty when `dir` does not exist.
inline std::map<std::string, std::string> TreeOf(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "/";
    } else {
      out[rel] = ReadFile(it->path().string());
    }
  }
  return out;
}

// The first seed of a sweep: VAULTON_SWEEP_SEED when set (to replay a
// failure), otherwise a fresh one; the failure messages show it.
inline uint32_t SweepSeed() {
  if (const char* s = std::getenv("VAULTON_SWEEP_SEED")) return static_cast<uint32_t>(std::strtoul(s, nullptr, 10));
  return std::random_device{}();
}

// Figures of one sweep, printed as one line at its end.
struct Tally {
  int trials = 0;
  int originals = 0;  // originals (or outputs standing for them) compared byte for byte
  void Report(const std::string& what, uint32_t seed) const {
    ::testing::Test::RecordProperty(what + " trials", trials);
    ::testing::Test::RecordProperty(what + " originals checked", originals);
    fmt::print(stderr, "[ sweep ] {}: {} trials, {} originals checked (first seed {})\n", what, trials, originals,
               seed);
  }
};

// A run of the binary in `dir` that is sent `sig` once `ready` holds (polled
// every millisecond for at most `limit`; the signal goes anyway then).
inline RunResult RunAndSignal(const std::string& dir, const std::vector<std::string>& args, int sig,
                              const std::function<bool()>& ready, RunOptions opts = {},
                              std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  opts.on_start = [&](pid_t pid) {
    PollUntil(ready, limit);
    kill(pid, sig);
  };
  return RunIn(dir, args, opts);
}

// A `ready` that holds `delay` after its first call.
inline std::function<bool()> After(std::chrono::microseconds delay) {
  auto start = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  return [delay, start] {
    if (!*start) *start = std::chrono::steady_clock::now();
    return std::chrono::steady_clock::now() - **start >= delay;
  };
}

}  // namespace vaulton::testing
