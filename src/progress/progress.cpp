#include "progress/progress.hpp"

#include <unistd.h>

#include <algorithm>

#include "base/io.hpp"
#include "base/path.hpp"
#include "format/format.hpp"

namespace vaulton::progress {
namespace {

constexpr int kBarWidth = 30;
constexpr size_t kMaxNameChars = 20;
constexpr size_t kKeptNameChars = 17;

constexpr std::string_view kGreen = "\033[32m";
constexpr std::string_view kCyan = "\033[36m";
constexpr std::string_view kReset = "\033[0m";
// Back to the start of the line and erase it.
constexpr std::string_view kClearLine = "\r\033[K";

// Byte offsets where each code point starts. A byte that cannot start a
// UTF-8 sequence counts as one character of its own, so a cut never falls
// inside a well-formed character.
size_t CharLength(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

std::string Coloured(std::string_view colour, std::string_view text) {
  if (!format::Current().colourErr) return std::string(text);
  std::string s(colour);
  s += text;
  s += kReset;
  return s;
}

// The line is drawn only on a terminal (or where forced); elsewhere, such as
// a log file, it would only pile up redraws.
void Draw(std::string_view bytes) {
  if (format::Current().liveErr) (void)io::WriteAll(STDERR_FILENO, bytes, "progress");
}

}  // namespace

std::string truncate(std::string_view name) {
  size_t chars = 0;
  size_t cut = 0;  // byte offset after the 17th character
  for (size_t i = 0; i < name.size(); i += CharLength(name, i)) {
    ++chars;
    if (chars == kKeptNameChars) cut = i + CharLength(name, i);
  }
  if (chars <= kMaxNameChars) return std::string(name);
  return std::string(name.substr(0, cut)) + "...";
}

Bar Bar::New(int total, std::string_view description) {
  Bar b;
  b.total_ = total;
  b.description_ = std::string(description);
  b.draw();
  return b;
}

void Bar::Update(const Name& p) {
  description_ = truncate(Name(path::Base(p.raw())).shown());
  ++current_;
  draw();
}

void Bar::UpdateSimple() {
  ++current_;
  draw();
}

void Bar::Finish() { ClearLine(); }

void ClearLine() { Draw(kClearLine); }

std::string Bar::Render() const {
  int done = std::clamp(current_, 0, std::max(total_, 0));
  std::string line(kClearLine);
  line += '[';
  if (total_ <= 0 || done >= total_) {
    line += Coloured(kGreen, std::string(kBarWidth, '='));
  } else {
    int filled = done * kBarWidth / total_;
    line += Coloured(kGreen, std::string(static_cast<size_t>(filled), '=') + ">");
    line += std::string(static_cast<size_t>(kBarWidth - filled - 1), ' ');
  }
  line += "] ";
  line += std::to_string(current_) + "/" + std::to_string(total_);
  line += ' ';
  line += Coloured(kCyan, description_);
  return line;
}

void Bar::draw() const { Draw(Render()); }

}  // namespace vaulton::progress
