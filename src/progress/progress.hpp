// The progress display of encrypt and decrypt batches, drawn on standard
// error: a 30-column bar, the count, and the current file's name. It is drawn
// only where standard error is a terminal (or CLICOLOR_FORCE says to draw
// as on one), and coloured as the error stream is.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/name.hpp"

namespace vaulton::progress {

class Bar {
 public:
  static Bar New(int total, std::string_view description);
  // Shows the file about to be worked on and advances by one step.
  void Update(const Name& path);
  void UpdateSimple();
  // Erases the display's line.
  void Finish();
  int Total() const { return total_; }

  // The bytes of one redraw of the display line (starting with "\r").
  std::string Render() const;

 private:
  void draw() const;

  int total_ = 0;
  int current_ = 0;
  std::string description_;
};

// Erases the display's line so that a warning printed during a batch stands
// on a line of its own; the next Update draws the display again.
void ClearLine();

// The base name cut to at most 20 code points ("..." after 17).
std::string truncate(std::string_view name);

}  // namespace vaulton::progress
