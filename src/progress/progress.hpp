// The progress display, drawn on standard error: for encrypt and decrypt
// batches a 30-column bar, the count, and the current file's name; for long
// work (a batch, a single file, a folder, an extraction, a pipe) the bytes
// read so far, the total when known, the rate and the time left, on the same
// line after the bar, or alone where there is no batch. The byte part shows
// once the work has lasted about a second and is redrawn a few times a
// second by a thread of its own. It is all drawn only where standard error
// is a terminal (or CLICOLOR_FORCE says to draw as on one), and coloured as
// the error stream is.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guard.hpp"
#include "base/name.hpp"

namespace vaulton::progress {

class Bar {
 public:
  static Bar New(int total, std::string_view description);
  // A bar over files of these sizes, which also shows the bytes of the batch.
  static Bar New(const std::vector<uint64_t>& sizes, std::string_view description);
  // Shows the file about to be worked on and advances by one step.
  void Update(const Name& path);
  // Erases the display's line.
  void Finish();
  int Total() const { return total_; }

  // The bytes of one redraw of the bar (starting with "\r"), without the
  // byte part.
  std::string Render() const;

 private:
  void draw() const;

  int total_ = 0;
  int current_ = 0;
  std::string description_;
  // With files: the bytes of the files before each one (one more entry
  // than files, the last the batch's total).
  std::vector<uint64_t> before_;
};

// Long work outside a batch that reads `total` bytes of input (0 when not
// known): while it lives, the byte part is shown alone. Its end erases the
// line. Work whose output goes to standard output shows nothing while that
// is a terminal, so the two never mix on the screen.
class Live {
 public:
  explicit Live(uint64_t total, bool writesStandardOutput = false);
  ~Live();
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;

 private:
  // A signal that ends the run meanwhile leaves no line behind either.
  guard::Cleanup erase_;
};

// Runs `work` under a Live display: the line is gone when it returns, before
// its outcome is printed.
template <class F>
auto Shown(uint64_t total, F&& work, bool writesStandardOutput = false) {
  Live live(total, writesStandardOutput);
  return std::forward<F>(work)();
}

// The size of a regular file (0 for anything else, or when it cannot be
// examined).
uint64_t SizeOf(const std::string& path);
// What is left to read from `fd` when it is a regular file; 0 otherwise.
uint64_t InputSize(int fd);

// Work that reads its input more than once: from here on, the byte part
// counts this pass alone, from 0 up to `total` (0 when not known), and names
// it first ("checking  12.3 MiB / 1.0 GiB ..."). Nothing happens when no
// display runs.
void Pass(std::string_view name, uint64_t total);

// Erases the display's line so that a message printed while it runs stands
// on a line of its own; redraws wait a moment, and the next Update draws the
// bar again. Nothing happens when no display runs.
void ClearLine();

// The base name cut to at most 20 code points ("..." after 17).
std::string truncate(std::string_view name);

// A size as people read it: "512 B", "1.2 MiB".
std::string HumanSize(uint64_t bytes);

// The byte part: "12.3 MiB / 1.0 GiB  85.0 MiB/s  0:07 left"; without a
// total "12.3 MiB  85.0 MiB/s"; the rate and the time left only once a rate
// is known (bytes per second above 0).
std::string RenderBytes(uint64_t done, uint64_t total, double bytesPerSecond);

}  // namespace vaulton::progress
